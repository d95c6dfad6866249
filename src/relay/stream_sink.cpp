#include "relay/stream_sink.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/outgoing.h"
#include "relay/stream_write.h"

// A description of `fd`'s file of our own, through /proc; -1 with errno
// set where there is no /proc.
static int open_own(int fd, int access) {
    char own[32];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    return open(own, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// A pipe or FIFO whose reader is gone refuses a write-only open (ENXIO).
// Opened for reading and writing it never does; a write-only description
// is then opened through that one, which has a reader for the moment, and
// the first one closed: holding a read end, our writes would fill the
// pipe for no reader at all instead of failing with EPIPE until one comes.
static int open_without_reader(int target) {
    int both = open_own(target, O_RDWR);
    if (both == -1) {
        return -1;
    }
    int writing = open_own(both, O_WRONLY);
    if (writing == -1) {
        // Still ours and non-blocking: a pipe nobody reads fills and then
        // holds the pieces, as a reader that stopped reading would.
        return both;
    }
    close(both);
    return writing;
}

int stream_sink_open(stream_sink *sink, int target) {
    sink->fd = target;
    sink->use_send = false;
    sink->failing = false;
    sink->dropped = false;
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
    // controlling one.
    int fd = open_own(target, O_WRONLY);
    if (fd == -1 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
        fd = open_without_reader(target);
    }
    if (fd == -1) {
        // The stream as it is would block the supervisor in a write as soon
        // as its reader stops reading; it is given up instead.
        sink->fd = -1;
        sink->dropped = true;
        return -1;
    }
    sink->fd = fd;
    return 0;
}

int stream_sink_stamp_lines(stream_sink *sink) {
    return outgoing_stamp_lines(&sink->way);
}

sink_status stream_sink_write(stream_sink *sink, const char *bytes, size_t len, size_t *done,
                              int *error) {
    *error = 0;
    if (sink->dropped) {
        *done = len;
        return SINK_DONE;
    }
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

// Standard output's row of the relay's sink table.

static sink_status write_run(void *self, const pieces *run, size_t *done, sink_failure *failed) {
    int error = 0;
    sink_status status =
        stream_sink_write(static_cast<stream_sink *>(self), run->data, run->len, done, &error);
    if (error != 0) {
        failed->count = 1;
        failed->error = error;
    }
    return status;
}

static const byte_stream out_stream = {
    .write = write_run,
    .rotate = nullptr,
    .file_size = nullptr,
};

static sink_status write_pieces(void *self, const pieces *ready, size_t *offset,
                                sink_failure *failed) {
    auto *sink = static_cast<stream_sink *>(self);
    return outgoing_write(&sink->way, &out_stream, sink, ready, offset, failed);
}

static int wait_fd(const void *self) {
    return static_cast<const stream_sink *>(self)->fd;
}

static void close_stream(void *self) {
    auto *sink = static_cast<stream_sink *>(self);
    if (sink->fd > STDERR_FILENO) {
        close(sink->fd);
    }
    sink->fd = -1;
    outgoing_release(&sink->way);
}

const sink_kind stream_sink_kind = {
    .name = "standard output",
    .write = write_pieces,
    .wait_fd = wait_fd,
    .reopen = nullptr,
    .close = close_stream,
    .discard = close_stream,
    .patience_ns = 0,
    .drop = nullptr,
    .dropped_notice = nullptr,
    .tell = nullptr,
};
