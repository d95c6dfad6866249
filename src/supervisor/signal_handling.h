// The supervisor's signals: SIGTERM stops it (and is passed on to the
// child), SIGCHLD reaps, SIGHUP asks for the output file to be reopened.
// Handlers only set the flags of flags.h.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Builds the signal sets, blocks SIGTERM, installs the handlers. On a
// failure it warns and shuts down.
void install_signal_handling(supervisor_state *state, const run_settings *settings);

// In a forked child before its command: the dispositions the supervisor
// inherited, put back. Async-signal-safe.
void restore_signal_dispositions();

void on_sigterm(int signo);
void on_sigchld(int signo);
void on_sighup(int signo);
