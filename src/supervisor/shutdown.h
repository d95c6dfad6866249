// The one way the supervisor ends: every resource released in one place,
// then the exit status the caller chose.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// A command still running, and whatever is left of its run, is killed
// first, and the command reaped: nothing of the run outlives its
// supervisor.
[[noreturn]] void shutdown_and_exit(supervisor_state *state, const run_settings *settings,
                                    int status);
