// The relay: one read of the child's pipe, and its pieces handed to the
// sinks. It knows nothing of the supervisor: it returns what happened and
// the caller decides what to warn about, when to wait, and when to stop.
// It never blocks: the pipe and the sinks that could stall are
// non-blocking, and the caller waits for the descriptor it is told.
#pragma once

#include <cstddef>
#include <cstdint>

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
    RELAY_BLOCKED,     // a sink is full: wait until relay_wait_fds are writable, then relay_resume
};

// The sinks, by name, for what the caller tells of them.
enum relay_sink_id {
    RELAY_SINK_NONE,
    RELAY_SINK_SYSLOG,
    RELAY_SINK_FILE,
    RELAY_SINK_STDOUT,
};

struct relay_report {
    relay_event event = RELAY_MORE;
    int error = 0;            // RELAY_READ_FAILED
    int wait_fd = -1;         // RELAY_BLOCKED: the first sink that waits
    size_t bytes = 0;         // bytes this read took from the pipe
    size_t file_failures = 0; // pieces the file could not take, one warning each
    int file_error = 0;
    int stdout_error = 0; // standard output just started failing (0: no news)
};

struct relay {
    line_buffer buffer;
    relay_sinks *sinks = nullptr;
    // Each sink's progress through the ready pieces: one that is blocked
    // holds the others back only once they have had every ready piece.
    size_t syslog_offset = 0;
    size_t file_offset = 0; // the file's progress, while a character device is blocked
    size_t stdout_done = 0;
    bool syslog_waiting = false;
    bool stream_waiting = false; // the file (a character device) or standard output
    // A logger that has taken nothing for too long is skipped: its pieces
    // are dropped and counted until it reads again.
    bool syslog_skipped = false;
    size_t syslog_dropped = 0;
    bool ended = false; // end of stream read; the rest is among the pending pieces
};

void relay_init(relay *state, relay_sinks *sinks, char *storage, size_t capacity);

// One read from `fd` (non-blocking) of at most `limit` bytes, then its
// pieces to the sinks. Must not be called while relay_pending.
relay_report relay_read(relay *state, int fd, size_t limit = SIZE_MAX);

// Goes on handing out pieces after RELAY_BLOCKED. Returns RELAY_MORE (or
// RELAY_END after the stream's end) once every sink has had them.
relay_report relay_resume(relay *state);

// Hands out what is left of an unfinished line as the stream's last piece,
// as the end of stream would, for a stream given up while still open.
relay_report relay_finish(relay *state);

// Whether ready pieces are still to reach some sink: after RELAY_BLOCKED,
// until relay_resume has handed them all out.
bool relay_pending(const relay *state);

// The descriptors of the sinks that wait to take more, syslog's first:
// fills `fds` (room for two) and returns how many.
size_t relay_wait_fds(const relay *state, int *fds);

// Whether syslog is among the sinks that wait.
bool relay_syslog_waiting(const relay *state);

// From now on, syslog's pieces are dropped and counted instead of waited
// for, and the pieces it was holding back go on to the other sinks.
relay_report relay_skip_syslog(relay *state);

// The logger reads again: syslog gets pieces again. Returns how many
// messages were dropped while it was skipped.
size_t relay_syslog_back(relay *state);

// Gives up on every piece still held, for a caller that cannot wait any
// longer. Returns the sink that was waiting (syslog first) and, in *bytes,
// what it never got: its share of the ready pieces and the unfinished
// rest.
relay_sink_id relay_abandon(relay *state, size_t *bytes);

// Forgets the stream's end, for the next child's pipe. The unfinished
// rest of a failed read stays and begins the next child's first piece.
void relay_new_stream(relay *state);
