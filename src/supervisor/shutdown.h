// The one way the supervisor ends: every resource released in one place,
// then the exit status the caller chose.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// A command still running is killed and reaped first: it never outlives
// its supervisor. As the first process of a pid namespace, whatever else
// is left there gets SIGTERM, then SIGKILL after 2 seconds, and is reaped.
[[noreturn]] void shutdown_and_exit(supervisor_state *state, const run_settings *settings,
                                    int status);
