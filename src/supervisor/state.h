// The state the supervisor's parts share: one record owned by the entry
// point, and the flags that signal handlers write.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "platform/pidfile.h"
#include "relay/output_params.h"
#include "supervisor/flags.h"

struct supervisor_state {
    struct output_params output_params;
    pidfh *child_handle = nullptr;      // -p
    pidfh *supervisor_handle = nullptr; // -P
    pid_t other_pid = 0;                // holder of a refused pidfile
    int pipe_fds[2] = {-1, -1};         // read end, write end, to the current child
    sigset_t mask_term;
    sigset_t mask_chld;
    sigset_t mask_wait;
    sigset_t mask_orig;
    // Blocked while the relay works on one read; the wait for the pipe lets
    // them in atomically through mask_listen, so no SIGTERM or SIGHUP can
    // slip in between the flag checks and a blocking read.
    sigset_t mask_relay;
    sigset_t mask_listen;
};
