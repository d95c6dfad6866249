// The supervisor's signals. SIGTERM asks for a stop, SIGCHLD for a reap,
// SIGHUP (with -H) for a reopen of the output file. They are blocked from
// before the detach for the whole life of the process and read from a
// signalfd in the loop's one wait, so no handler ever runs. SIGPIPE and
// SIGXFSZ are ignored: a reader that went away or a file at its size limit
// is a failed write to report, not a death.
#pragma once

#include <sys/types.h>

#include "cli/run_settings.h"
#include "platform/signal_state.h"

// Takes the supervisor's signals over, saving what the invoker gave into
// *invoker. Called before anything is opened or forked. Returns 0, or -1
// with errno set.
int signals_take_over(const run_settings *settings, signal_state *invoker);

// A non-blocking, close-on-exec signalfd for the signals taken over.
// Returns it, or -1 with errno set.
int signals_open(const run_settings *settings);

// What came in since the last look.
struct signals_seen {
    int stops = 0;             // SIGTERMs
    bool child_exited = false; // some child may be reapable
    bool reopen = false;       // SIGHUP with -H
};

// Reads every signal waiting on `fd` into *seen (adding to what it holds).
// Returns 0, or -1 with errno set on a failed read.
int signals_read(int fd, signals_seen *seen);
