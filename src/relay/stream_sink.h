// One of the supervisor's own standard streams as a sink: standard output,
// the sink of last resort for the relayed lines, and standard error, for
// the supervisor's own messages. Bytes go out with write(2), through a
// descriptor that does not block where the system allows one, so a reader
// that stalls cannot hold the supervisor.
#pragma once

#include <cstddef>

#include "relay/outgoing.h"
#include "relay/sink.h"

struct stream_sink {
    int fd = -1;           // our own description of the stream, or the stream itself
    bool use_send = false; // the stream is a socket: send() with MSG_DONTWAIT, not write()
    bool failing = false;  // the last write failed; set until one succeeds
    bool dropped = false;  // no way to write it without blocking: every byte is dropped
    outgoing way;          // stamps, on the way out
};

// Takes the standard stream `target` (STDOUT_FILENO, STDERR_FILENO) for
// the sink, so that no write to it ever blocks: a pipe, FIFO or terminal
// (any character device) is opened anew through /proc with O_NONBLOCK, so
// that the flag is ours alone and no other process sharing the description
// sees it; a pipe or FIFO whose reader is gone too. A socket is written on
// `target` itself with send(MSG_DONTWAIT), which blocks for no one; a
// regular file, which does not block, as it is. Returns 0, or -1 with errno
// set when a pipe, FIFO or terminal cannot be opened anew (no /proc): the
// sink is then `dropped`, and the caller warns once.
int stream_sink_open(stream_sink *sink, int target);

// Stamps each line relayed from now on (-d). Returns 0, or -1 with errno
// set.
int stream_sink_stamp_lines(stream_sink *sink);

// Writes bytes [*done, len) and advances *done. SINK_BLOCKED: wait until
// `fd` is writable and call again with the same bytes and *done. SINK_DONE
// once all are written, or when the write failed: then the rest is
// dropped, *done is len, `failing` is true, and *error holds the errno only
// if the sink was not failing before (0 otherwise), so that the caller warns
// once when the sink starts failing. A write that succeeds clears `failing`.
// A dropped sink takes every byte and writes none.
sink_status stream_sink_write(stream_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error);

// Standard output's row for the relay's sink table; its `self` is a
// stream_sink. Closing it closes the sink's own description; the standard
// stream stays open.
extern const sink_kind stream_sink_kind;
