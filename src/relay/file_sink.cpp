// Temporary: replaced by the full file sink.
#include "relay/file_sink.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int file_sink_open(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd == -1) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == -1 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

int file_sink_start(file_sink *sink, const char *path) {
    sink->path = path;
    sink->fd = file_sink_open(path);
    if (sink->fd == -1) {
        sink->state = FILE_NONE;
        return -1;
    }
    sink->state = FILE_OPEN;
    return 0;
}

int file_sink_reopen(file_sink *sink) {
    if (sink->state == FILE_NONE) {
        return 0;
    }
    int fd = file_sink_open(sink->path);
    int saved = errno;
    if (sink->fd != -1) {
        close(sink->fd);
    }
    sink->fd = fd;
    sink->state = fd == -1 ? FILE_LOST : FILE_OPEN;
    errno = saved;
    return fd == -1 ? -1 : 0;
}

size_t file_sink_write(file_sink *sink, const char *pieces, size_t len, int *error) {
    if (sink->state != FILE_OPEN || len == 0) {
        return 0;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t put = write(sink->fd, pieces + done, len - done);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            *error = errno;
            return 1;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

void file_sink_close(file_sink *sink) {
    if (sink->fd != -1) {
        close(sink->fd);
        sink->fd = -1;
    }
}
