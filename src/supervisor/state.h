// The state the supervisor's parts share: one record owned by the entry
// point, for the life of the process. Each part is handed only the pieces
// it works on; only the start-up and the shutdown see the whole.
#pragma once

#include <sys/types.h>

#include "platform/pidfile.h"
#include "platform/signal_state.h"
#include "platform/user_context.h"
#include "relay/file_sink.h"
#include "relay/relay.h"
#include "relay/stream_sink.h"
#include "relay/syslog_sink.h"
#include "supervisor/host_notify.h"
#include "supervisor/launch.h"
#include "supervisor/readiness.h"

// The sinks' own records; the relay's table points at those in use.
struct sink_records {
    syslog_sink syslog;
    file_sink file;
    stream_sink out;
};

struct held_pidfiles {
    pidfh *child = nullptr;      // -p
    pidfh *supervisor = nullptr; // -P
    pid_t other_pid = 0;         // holder of a refused pidfile
};

// The command of the current run, as the loop knows it.
struct command_run {
    // Until it is reaped, else -1. Once it has ended it stays unreaped
    // (`ended`) until its leftovers are gone, so that its group's id cannot
    // be taken by another process while the group is still signalled.
    pid_t pid = -1;
    bool ended = false;
    int wait_status = 0; // of the last one that ended
    int pipe_fd = -1;    // the read end of its stream
};

struct supervisor_state {
    sink_records sinks;
    struct relay relay; // its sink table holds the sinks opened
    held_pidfiles pidfiles;
    command_run command;
    int signal_fd = -1;           // the supervisor's signals, read in its one wait
    bool started = false;         // the command has been executed: its output is kept
    bool reported = false;        // the start's success was told: the pidfiles are ours
    readiness ready;              // -N: where the command says it is ready
    host_notify host;             // -F: the host told of the service's readiness and stop
    bool first_process = false;   // pid 1 of its namespace: orphans come to us
    signal_state invoker_signals; // what the invoker gave us, for the command
    user_context user;
    launch_plan plan;
};
