// The one way the supervisor normally ends: every resource released in one
// place, then exit status 1.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

[[noreturn]] void shutdown_and_exit(supervisor_state *state, const run_settings *settings);
