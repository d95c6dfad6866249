#include "relay/file_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int file_sink_open(const char *path) {
    // O_NOFOLLOW: whoever can write the log directory must not be able to
    // point root at another file. O_NONBLOCK: a FIFO planted at the path
    // fails the open (ENXIO) or opens at once to be refused below, instead
    // of waiting for a reader; it also keeps a leased file from blocking.
    int fd = open(
        path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd == -1) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // A character device is allowed for /dev/null and consoles. Anything
    // else (a FIFO that had a reader, a block device) is refused with
    // EINVAL: Linux has no errno meaning "wrong type of file", and ENXIO
    // would read as if nothing were at the path.
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int file_sink_start(file_sink *sink, const char *path) {
    int fd = file_sink_open(path);
    if (fd == -1) {
        return -1;
    }
    sink->fd = fd;
    sink->path = path;
    sink->state = FILE_OPEN;
    sink->torn = false;
    return 0;
}

// Closing a file the supervisor is done with: the descriptor is released
// even when close reports an error, and no byte could be saved by knowing.
static void close_quietly(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

int file_sink_reopen(file_sink *sink) {
    if (sink->state == FILE_NONE) {
        return 0;
    }
    int fd = file_sink_open(sink->path);
    if (sink->fd != -1) {
        close_quietly(sink->fd);
    }
    sink->fd = fd;
    // The new file starts clean, whatever the old one ended in.
    sink->torn = false;
    if (fd == -1) {
        sink->state = FILE_LOST;
        return -1;
    }
    sink->state = FILE_OPEN;
    return 0;
}

void file_sink_close(file_sink *sink) {
    if (sink->fd != -1) {
        close_quietly(sink->fd);
    }
    sink->fd = -1;
    sink->state = FILE_NONE;
    sink->torn = false;
}

// Returns how many bytes went in; when fewer than `len`, errno tells why.
static size_t write_fully(int fd, const char *bytes, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t put = write(fd, bytes + done, len - done);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            return done;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

// The pieces of one read are either complete lines or a single piece, so a
// piece ends after a newline or at the end of the range.
static size_t piece_length(const char *from, size_t left) {
    const void *newline = std::memchr(from, '\n', left);
    if (newline == nullptr) {
        return left;
    }
    return static_cast<size_t>(static_cast<const char *>(newline) - from) + 1;
}

static size_t count_pieces(const char *pieces, size_t len) {
    size_t count = 0;
    for (size_t at = 0; at < len; at += piece_length(pieces + at, len - at)) {
        ++count;
    }
    return count;
}

// The last `excess` bytes of the file are the start of a piece that did not
// go in whole: cut them back out. The size is read only now, after the
// failure, so that the writes that succeed cost nothing more than the
// write; as the file's one writer, the supervisor knows those bytes are the
// file's last. A character device cannot be cut, and a file with the
// append-only attribute refuses it: then the fragment stays, and is ended
// before anything more goes in.
static void cut_back(file_sink *sink, size_t excess) {
    if (excess == 0) {
        return;
    }
    int saved = errno;
    struct stat st {};
    auto cut = static_cast<off_t>(excess);
    if (fstat(sink->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= cut &&
        ftruncate(sink->fd, st.st_size - cut) == 0) {
        errno = saved;
        return;
    }
    sink->torn = true;
    errno = saved;
}

// A fragment that could not be cut out gets its newline first, so that the
// next piece starts a line of its own instead of gluing onto it.
static bool end_fragment(file_sink *sink) {
    if (!sink->torn) {
        return true;
    }
    if (write_fully(sink->fd, "\n", 1) == 1) {
        sink->torn = false;
        return true;
    }
    return false;
}

// Puts one piece in whole, or cuts back what went in of it.
static bool write_piece(file_sink *sink, const char *piece, size_t len) {
    if (!end_fragment(sink)) {
        return false;
    }
    size_t put = write_fully(sink->fd, piece, len);
    if (put == len) {
        return true;
    }
    cut_back(sink, put);
    return false;
}

size_t file_sink_write(file_sink *sink, const char *pieces, size_t len, int *error) {
    *error = 0;
    if (sink->state != FILE_OPEN || len == 0) {
        return 0;
    }
    if (!end_fragment(sink)) {
        *error = errno;
        return count_pieces(pieces, len);
    }
    size_t put = write_fully(sink->fd, pieces, len);
    if (put == len) {
        return 0;
    }
    // Keep the whole pieces that made it in and cut off the part of the one
    // the failure hit; from that piece on, each gets a write of its own, so
    // that each that fails is counted and the next is tried: space may have
    // come back in the meantime.
    size_t whole = 0;
    while (whole < len) {
        size_t next = piece_length(pieces + whole, len - whole);
        if (whole + next > put) {
            break;
        }
        whole += next;
    }
    cut_back(sink, put - whole);
    size_t failed = 0;
    for (size_t at = whole; at < len;) {
        size_t piece = piece_length(pieces + at, len - at);
        if (!write_piece(sink, pieces + at, piece)) {
            *error = errno;
            ++failed;
        }
        at += piece;
    }
    return failed;
}
