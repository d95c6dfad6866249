#include "relay/stdout_sink.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/stream_write.h"

int stdout_sink_take(stdout_sink *sink, int target) {
    sink->fd = target;
    sink->use_send = false;
    sink->failing = false;
    struct stat st {};
    if (fstat(target, &st) == -1) {
        // Closed: each write fails, and the first failure is reported.
        return 0;
    }
    if (S_ISSOCK(st.st_mode)) {
        // A socket cannot be opened through /proc (ENXIO), but send() takes
        // a flag that makes this one call non-blocking, on the descriptor
        // itself.
        sink->use_send = true;
        return 0;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        // A regular file does not block; it keeps its own O_APPEND.
        return 0;
    }
    // A description of our own: setting O_NONBLOCK on the one we were given
    // would change it for the invoker's shell, the terminal's other
    // processes and whoever else shares it. O_NOCTTY, because the
    // supervisor leads its own session and must not take a terminal as its
    // controlling one. When a pipe's reader is gone this fails with ENXIO;
    // the descriptor as it is then fails each write with EPIPE and never
    // blocks.
    char own[32];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", target);
    int fd = open(own, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd != -1) {
        sink->fd = fd;
    }
    return 0;
}

int stdout_sink_open(stdout_sink *sink) {
    return stdout_sink_take(sink, STDOUT_FILENO);
}

sink_status stdout_sink_write(stdout_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error) {
    *error = 0;
    size_t before = *done;
    int result = stream_write(sink->fd, sink->use_send, bytes, len, done);
    if (*done > before) {
        sink->failing = false;
    }
    if (result == EAGAIN) {
        return SINK_BLOCKED;
    }
    if (result != 0) {
        // EPIPE (the reader is gone; SIGPIPE is ignored) or any other
        // error: the rest is dropped, and reported only when the sink
        // starts failing, not for each read after.
        if (!sink->failing) {
            *error = result;
        }
        sink->failing = true;
        *done = len;
    }
    return SINK_DONE;
}

void stdout_sink_close(stdout_sink *sink) {
    if (sink->fd > STDERR_FILENO) {
        close(sink->fd);
    }
    sink->fd = -1;
}
