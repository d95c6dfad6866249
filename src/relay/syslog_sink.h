// A small client of the system logger: one datagram per message on
// /dev/log, in the format the C library's syslog() sends, over a socket
// that never blocks, so that a stalled logger cannot hold the supervisor.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "relay/sink.h"

struct syslog_sink {
    int fd = -1;
    const char *path = "/dev/log";
    const char *tag = "ravlet";
    int facility = 24; // already shifted, as openlog takes it
    int priority = 5;  // a priority with facility bits of its own keeps them
    pid_t pid = 0;     // shown in each message; set at open, again after
                       // detaching; 0 asks getpid() at each message
};

// Connects now, sets `pid` to this process's, and loads the time zone.
// Returns 0, or -1 with errno set when the logger cannot be reached
// (ENOENT, ECONNREFUSED; EPROTOTYPE for a logger on a stream socket); the
// sink stays usable, and each message tries to connect again.
int syslog_sink_open(syslog_sink *sink);

// Sends one message: the piece up to its first zero byte, stamped with the
// time of this call. Without a connection, or when the logger has gone
// away (restarted), connects once and sends again; when no logger is
// there now (ENOENT, ECONNREFUSED), nothing is sent and the caller may
// try later (SINK_UNREACHABLE). A logger that cannot be reached for
// another reason (EPROTOTYPE, EACCES) drops the message (SINK_DONE), as a
// message the socket refuses (EMSGSIZE) is dropped. SINK_BLOCKED when the
// logger's queue is full. Never blocks, and allocates nothing.
sink_status syslog_sink_send(syslog_sink *sink, const char *piece, size_t len);

// The same, with `priority` in place of the sink's own; the sink's facility
// is added when `priority` has none. For the supervisor's own messages,
// which go beside the relayed lines at a severity of their own.
sink_status syslog_sink_send_as(syslog_sink *sink, int priority, const char *piece, size_t len);

void syslog_sink_close(syslog_sink *sink);

// Syslog's row for the relay's sink table; its `self` is a syslog_sink.
// Each piece is one message, but for a lone newline (piece_is_record). A
// logger that has taken nothing for a second, being stalled or absent, is
// skipped: its messages are dropped and counted, and once it takes
// datagrams again it first hears "syslog: N messages dropped while the
// system logger was not reading", at LOG_WARNING.
extern const sink_kind syslog_sink_kind;
