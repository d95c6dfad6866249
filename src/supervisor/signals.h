// The supervisor's signals. SIGTERM asks for a stop, SIGCHLD for a reap,
// SIGHUP for a reopen of the output file with -H, and is passed on to the
// command without it (unless the invoker ignored it). In the foreground
// (-F), where a terminal or a host's process group sends them too, SIGINT
// stops like SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2 and SIGWINCH are passed on
// to the command, and SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT are the
// terminal's job control, which the command's group follows. They are blocked from before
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

// A non-blocking, close-on-exec signalfd for the signals signals_hold
// held. Returns it, or -1 with errno set.
int signals_open();

// What came in since the last look.
struct signals_seen {
    int stops = 0;              // SIGTERMs, and SIGINTs in the foreground
    int stop_signal = 0;        // the first of them: what the command is sent
    int second_stop_signal = 0; // the second of them, if any
    bool child_exited = false;  // some child may be reapable
    bool hangup = false;        // SIGHUP: a reopen with -H, else passed on (-F)
    sigset_t forward;           // to pass on to the command, each once
    sigset_t suspend;           // SIGTSTP, SIGTTIN, SIGTTOU (-F)
    bool continued = false;     // SIGCONT (-F)
    signals_seen() {
        sigemptyset(&forward);
        sigemptyset(&suspend);
    }
};

// Reads every signal waiting on `fd` into *seen (adding to what it holds).
// Returns 0, or -1 with errno set on a failed read.
int signals_read(int fd, signals_seen *seen);
