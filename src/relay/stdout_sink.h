// The supervisor's own standard output, the sink of last resort: each read's
// pieces go out with write(2), through a descriptor that does not block
// where the system allows one, so a reader that stalls cannot hold the
// supervisor.
#pragma once

#include <cstddef>

#include "relay/syslog_sink.h"

struct stdout_sink {
    int fd = -1;        // our own description of standard output, or 1
    bool failing = false; // the last write failed; set until one succeeds
};

// Takes standard output for the sink: a pipe, FIFO or terminal is opened
// anew with O_NONBLOCK, so that the flag is ours alone and no other process
// sharing the description sees it. Where that cannot be done (a regular
// file, or the reopen fails), descriptor 1 is used as it is. Returns 0.
int stdout_sink_open(stdout_sink *sink);

// Writes bytes [*done, len) and advances *done. SINK_BLOCKED: wait until
// `fd` is writable and call again. SINK_DONE once all are written, or when
// the write failed (then *error is set, `failing` is true, the rest is
// dropped, and the return is SINK_DONE with *error != 0).
sink_status stdout_sink_write(stdout_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error);

void stdout_sink_close(stdout_sink *sink);
