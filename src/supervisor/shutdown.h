// The one way the supervisor ends: every resource released in one place,
// then the exit status the caller chose.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

[[noreturn]] void shutdown_and_exit(supervisor_state *state, const run_settings *settings,
                                    int status);

// A start that failed after detaching: the invoker, still waiting, prints
// `what` (with the text of errno when `with_errno`) and exits with `status`;
// then the shutdown.
[[noreturn]] void fail_start(supervisor_state *state, const run_settings *settings, int status,
                             bool with_errno, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
