// The supervisor's signals. SIGTERM asks for a stop, SIGCHLD for a reap,
// SIGHUP (with -H) for a reopen of the output file. In the foreground
// (-F), where a terminal or a host's process group sends them too, SIGINT
// stops like SIGTERM, and SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH and SIGHUP
// (without -H) are passed on to the command. They are blocked from before
// the detach for the whole life of the process and read from a signalfd
// in the loop's one wait, so no handler ever runs; blocked, they reach us
// even as the first process of a pid namespace, where the kernel drops a
// signal that has no handler. SIGPIPE and SIGXFSZ are ignored: a reader
// that went away or a file at its size limit is a failed write to report,
// not a death.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "cli/run_settings.h"
#include "platform/signal_state.h"

// Holds the supervisor's signals from now on, for its whole life, saving
// what the invoker gave into *invoker. Called before anything is opened or
// forked. Returns 0, or -1 with errno set.
int signals_hold(const run_settings *settings, signal_state *invoker);

// A non-blocking, close-on-exec signalfd for the signals held.
// Returns it, or -1 with errno set.
int signals_open(const run_settings *settings);

// What came in since the last look.
struct signals_seen {
    int stops = 0;             // SIGTERMs, and SIGINTs in the foreground
    int stop_signal = 0;       // the first of them: what the command is sent
    bool child_exited = false; // some child may be reapable
    bool hangup = false;       // SIGHUP: a reopen with -H, else passed on (-F)
    sigset_t forward;          // to pass on to the command, each once
    signals_seen() {
        sigemptyset(&forward);
    }
};

// Reads every signal waiting on `fd` into *seen (adding to what it holds).
// Returns 0, or -1 with errno set on a failed read.
int signals_read(int fd, signals_seen *seen);
