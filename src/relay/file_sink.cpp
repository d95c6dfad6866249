#include "relay/file_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/stream_write.h"

// Closing a descriptor that is given up on: it is released even when close
// reports an error, and no byte could be saved by knowing; errno is kept
// for the caller.
static void close_quietly(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

int file_sink_open(const char *path, bool *stream) {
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
        close_quietly(fd);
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
    if (stream != nullptr) {
        *stream = S_ISCHR(st.st_mode);
    }
    // The description is ours alone, so a device may keep O_NONBLOCK
    // without another process seeing it.
    if (S_ISCHR(st.st_mode)) {
        return fd;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close_quietly(fd);
        return -1;
    }
    return fd;
}

int file_sink_start(file_sink *sink, const char *path) {
    int fd = file_sink_open(path, &sink->stream);
    if (fd == -1) {
        return -1;
    }
    sink->fd = fd;
    sink->path = path;
    sink->state = FILE_OPEN;
    sink->torn = false;
    return 0;
}

int file_sink_reopen(file_sink *sink) {
    if (sink->state == FILE_NONE) {
        return 0;
    }
    int fd = file_sink_open(sink->path, &sink->stream);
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

// The relay hands over whole lines, of which only the last piece may lack
// its newline (one cut at the piece size, or the rest at end of stream),
// so a piece ends after a newline or at the end of the range.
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

enum piece_end {
    PIECE_CUT,       // what went in of it was cut back out
    PIECE_COMPLETED, // the rest went in after all
    PIECE_TORN,      // a fragment of it stays in the file
};

// The first `put` bytes of a piece of `len` went in, and the rest did not:
// cut those bytes back out. The size is read only now, after the failure,
// so that a write that succeeds costs nothing more than the write; as the
// file's one writer, the supervisor knows those bytes are the file's last.
// A character device cannot be cut, and a file with the append-only
// attribute refuses it; then the rest of the piece is tried once more, and
// if it does not go in either, the fragment is ended before anything more
// goes in. errno is that of the failed write unless the piece completed.
static piece_end settle_piece(file_sink *sink, const char *piece, size_t len, size_t put) {
    int saved = errno;
    struct stat st {};
    auto cut = static_cast<off_t>(put);
    if (fstat(sink->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= cut &&
        ftruncate(sink->fd, st.st_size - cut) == 0) {
        errno = saved;
        return PIECE_CUT;
    }
    size_t rest = len - put;
    if (write_fully(sink->fd, piece + put, rest) == rest) {
        return PIECE_COMPLETED;
    }
    // Bytes that went in now cannot be cut either: they join the fragment.
    sink->torn = true;
    return PIECE_TORN;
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

// Puts one piece in whole, or leaves none of it (or, where the file cannot
// be cut, an ended fragment).
static bool write_piece(file_sink *sink, const char *piece, size_t len) {
    if (!end_fragment(sink)) {
        return false;
    }
    size_t put = write_fully(sink->fd, piece, len);
    if (put == len) {
        return true;
    }
    return put != 0 && settle_piece(sink, piece, len, put) == PIECE_COMPLETED;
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
    // Keep the whole pieces that made it in and settle the one the failure
    // hit; from there on, each piece gets a write of its own, so that each
    // that fails is counted and the next is tried: space may have come back
    // in the meantime, or a smaller piece may still fit.
    size_t at = 0;
    while (at < len) {
        size_t next = piece_length(pieces + at, len - at);
        if (at + next > put) {
            break;
        }
        at += next;
    }
    size_t failed = 0;
    if (put > at) {
        // A piece that was cut back out gets its own write below.
        size_t piece = piece_length(pieces + at, len - at);
        piece_end end = settle_piece(sink, pieces + at, piece, put - at);
        if (end == PIECE_TORN) {
            *error = errno;
            ++failed;
        }
        if (end != PIECE_CUT) {
            at += piece;
        }
    }
    while (at < len) {
        size_t piece = piece_length(pieces + at, len - at);
        if (!write_piece(sink, pieces + at, piece)) {
            *error = errno;
            ++failed;
        }
        at += piece;
    }
    return failed;
}

sink_status file_sink_write_stream(file_sink *sink, const char *pieces, size_t len, size_t *done,
                                   size_t *failures, int *error) {
    *failures = 0;
    *error = 0;
    if (sink->state != FILE_OPEN) {
        *done = len;
        return SINK_DONE;
    }
    int result = stream_write(sink->fd, false, pieces, len, done);
    if (result == EAGAIN) {
        return SINK_BLOCKED;
    }
    if (result != 0) {
        *error = result;
        // Counted from the start of the piece the failure hit on.
        size_t at = 0;
        while (at < len) {
            size_t next = piece_length(pieces + at, len - at);
            if (at + next > *done) {
                break;
            }
            at += next;
        }
        *failures = count_pieces(pieces + at, len - at);
        *done = len;
    }
    return SINK_DONE;
}
