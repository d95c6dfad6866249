// The relay: one read of the child's pipe, and its pieces handed to the
// sinks. It knows nothing of the supervisor: it returns what happened and
// the caller decides what to warn about, when to wait, and when to stop.
// It never blocks: the pipe and the sinks that could stall are
// non-blocking, and the caller waits for the descriptor it is told.
#pragma once

#include <cstddef>

#include "relay/file_sink.h"
#include "relay/line_buffer.h"
#include "relay/stdout_sink.h"
#include "relay/syslog_sink.h"

struct relay_sinks {
    bool use_syslog = false;
    syslog_sink syslog;
    file_sink file;
    // Only when neither syslog nor a file takes the pieces and the standard
    // streams were kept; a lost file does not bring it back.
    bool use_stdout = false;
    stdout_sink out;
};

enum relay_event {
    RELAY_MORE,        // bytes were read and handed out; read again
    RELAY_DRY,         // the pipe is empty for now
    RELAY_END,         // end of stream; everything has been handed out
    RELAY_READ_FAILED, // the read failed with `error`; the stream counts as ended
    RELAY_BLOCKED,     // a sink is full: wait until `wait_fd` is writable, then relay_resume
};

struct relay_report {
    relay_event event = RELAY_MORE;
    int error = 0;            // RELAY_READ_FAILED
    int wait_fd = -1;         // RELAY_BLOCKED
    size_t file_failures = 0; // pieces the file could not take, one warning each
    int file_error = 0;
    int stdout_error = 0; // standard output just started failing (0: no news)
};

struct relay {
    line_buffer buffer;
    relay_sinks *sinks = nullptr;
    // Progress through the ready pieces while a sink is blocked.
    size_t syslog_offset = 0;
    bool file_done = false;
    size_t file_offset = 0; // the file's progress, while a character device is blocked
    size_t stdout_done = 0;
    bool ended = false; // end of stream read; the rest is among the pending pieces
};

void relay_init(relay *state, relay_sinks *sinks, char *storage, size_t capacity);

// One read from `fd` (non-blocking), then its pieces to the sinks. Must not
// be called while relay_pending.
relay_report relay_read(relay *state, int fd);

// Goes on handing out pieces after RELAY_BLOCKED. Returns RELAY_MORE (or
// RELAY_END after the stream's end) once every sink has had them.
relay_report relay_resume(relay *state);

// Hands out what is left of an unfinished line as the stream's last piece,
// as the end of stream would, for a stream given up while still open.
relay_report relay_finish(relay *state);

// Whether ready pieces are still to reach some sink: after RELAY_BLOCKED,
// until relay_resume has handed them all out.
bool relay_pending(const relay *state);

// Forgets the stream's end, for the next child's pipe. The unfinished
// rest of a failed read stays and begins the next child's first piece.
void relay_new_stream(relay *state);
