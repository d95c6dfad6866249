// From parsed settings to one of the two modes: everything that can be
// refused is opened before detaching, so the invoker sees its status.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Never returns: ends in the command, in the supervisor, or in an exit.
[[noreturn]] void start_up(supervisor_state *state, const run_settings *settings);
