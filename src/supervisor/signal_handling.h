// The supervisor's signals: SIGTERM stops it (and is passed on to the
// child), SIGCHLD tells it to reap, SIGHUP asks for the output file to be
// reopened. Handlers only set the flags of flags.h.
#pragma once

#include <csignal>

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Blocks the supervisor's signals for good, builds the mask its one wait
// lets them in with, installs the handlers and ignores SIGPIPE. On a
// failure it warns and shuts down.
void install_signal_handling(supervisor_state *state, const run_settings *settings);

// In a forked child before its command: the dispositions the invoker gave
// us, put back. Async-signal-safe.
void restore_signal_dispositions();

void on_sigterm(int signo);
void on_sigchld(int signo);
void on_sighup(int signo);
