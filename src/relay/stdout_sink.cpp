// Temporary: replaced by the full standard-output sink.
#include "relay/stdout_sink.h"

#include <cerrno>
#include <unistd.h>

int stdout_sink_open(stdout_sink *sink) {
    sink->fd = 1;
    return 0;
}

sink_status stdout_sink_write(stdout_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error) {
    while (*done < len) {
        ssize_t put = write(sink->fd, bytes + *done, len - *done);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return SINK_BLOCKED;
            }
            if (!sink->failing) {
                *error = errno;
            }
            sink->failing = true;
            return SINK_DONE;
        }
        *done += static_cast<size_t>(put);
    }
    sink->failing = false;
    return SINK_DONE;
}

void stdout_sink_close(stdout_sink *) {
}
