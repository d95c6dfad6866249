// The state the supervisor's parts share: one record owned by the entry
// point, for the life of the process.
#pragma once

#include <sys/types.h>

#include "platform/pidfile.h"
#include "platform/signal_state.h"
#include "platform/user_context.h"
#include "relay/file_sink.h"
#include "relay/relay.h"
#include "relay/stream_sink.h"
#include "relay/syslog_sink.h"
#include "supervisor/launch.h"

// The sinks' own records; the relay's table points at those in use.
struct sink_records {
    syslog_sink syslog;
    file_sink file;
    stream_sink out;
};

struct supervisor_state {
    sink_records sinks;
    struct relay relay;                 // its sink table holds the sinks opened
    pidfh *child_handle = nullptr;      // -p
    pidfh *supervisor_handle = nullptr; // -P
    pid_t other_pid = 0;                // holder of a refused pidfile
    int pipe_fds[2] = {-1, -1};         // read end, write end, to the current child
    int signal_fd = -1;                 // the supervisor's signals, read in its one wait
    pid_t child_pid = -1;               // the current child until it is reaped, else -1
    int child_status = 0;               // wait status of the last child reaped
    bool started = false;               // the invoker has been told the start succeeded
    bool first_process = false;         // pid 1 of its namespace: orphans come to us
    signal_state invoker_signals;       // what the invoker gave us, for the command
    user_context user;
    launch_plan plan;
};
