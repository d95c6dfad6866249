// The supervisor's own standard output, the sink of last resort: each read's
// pieces go out with write(2), through a descriptor that does not block
// where the system allows one, so a reader that stalls cannot hold the
// supervisor.
#pragma once

#include <cstddef>

#include "relay/syslog_sink.h"

struct stdout_sink {
    int fd = -1;           // our own description of standard output, or 1
    bool use_send = false; // fd 1 is a socket: send() with MSG_DONTWAIT, not write()
    bool failing = false;  // the last write failed; set until one succeeds
};

// Takes standard output for the sink: a pipe, FIFO or terminal (any
// character device) is opened
// anew through /proc with O_NONBLOCK, so that the flag is ours alone and no
// other process sharing the description sees it. A socket is written on
// descriptor 1 with send(MSG_DONTWAIT), which blocks for no one. A regular
// file, or a reopen that fails, leaves descriptor 1 as it is (blocking).
// Returns 0.
int stdout_sink_open(stdout_sink *sink);

// The same for another descriptor of the standard streams, `target`
// (standard error, for the supervisor's own messages).
int stdout_sink_take(stdout_sink *sink, int target);

// Writes bytes [*done, len) and advances *done. SINK_BLOCKED: wait until
// `fd` is writable and call again with the same bytes and *done. SINK_DONE
// once all are written, or when the write failed: then the rest is
// dropped, *done is len, `failing` is true, and *error holds the errno only
// if the sink was not failing before (0 otherwise), so that the caller warns
// once when the sink starts failing. A write that succeeds clears `failing`.
sink_status stdout_sink_write(stdout_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error);

// Closes the sink's own descriptor; the standard stream stays open.
void stdout_sink_close(stdout_sink *sink);
