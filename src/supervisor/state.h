// The state the supervisor's parts share: one record owned by the entry
// point, and the flags that signal handlers write.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "platform/pidfile.h"
#include "platform/user_context.h"
#include "relay/relay.h"
#include "supervisor/flags.h"
#include "supervisor/launch.h"

struct supervisor_state {
    relay_sinks sinks;
    struct relay relay;
    pidfh *child_handle = nullptr;      // -p
    pidfh *supervisor_handle = nullptr; // -P
    pid_t other_pid = 0;                // holder of a refused pidfile
    int pipe_fds[2] = {-1, -1};         // read end, write end, to the current child
    pid_t child_pid = -1;               // the current child until it is reaped, else -1
    int child_status = 0;               // wait status of the last child reaped
    sigset_t mask_orig;                 // what the invoker gave us
    sigset_t mask_wait;                 // mask_orig, minus the signals we handle
    user_context user;
    launch_plan plan;
};
