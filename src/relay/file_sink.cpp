#include "relay/file_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "relay/outgoing.h"
#include "relay/stream_write.h"

// Each extra round is a file removed between our two opens (a rotation
// at that moment); a name that keeps changing that often is given up on.
static const int OPEN_ROUNDS = 16;

// Closing a descriptor that is given up on: it is released even when close
// reports an error, and no byte could be saved by knowing; errno is kept
// for the caller.
static void close_quietly(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Creates the file, or opens the one in place; *created tells which.
// O_NOFOLLOW (held_path_open adds it): whoever can write the log directory
// must not be able to point root at another file. O_NONBLOCK: a FIFO
// planted at the path fails the open (ENXIO) or opens at once to be
// refused, instead of waiting for a reader; it also keeps a leased file
// from blocking.
static int open_or_create(const held_path *where, bool *created) {
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK;
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        int fd = held_path_open(where, flags | O_CREAT | O_EXCL, 0600);
        if (fd != -1 || errno != EEXIST) {
            *created = true;
            return fd;
        }
        fd = held_path_open(where, flags, 0);
        if (fd != -1 || errno != ENOENT) {
            *created = false;
            return fd;
        }
    }
    errno = EAGAIN;
    return -1;
}

// A file found in place must be one that only the invoker could have put
// there: in a sticky directory another user can leave a file open to all,
// then read what root writes into it and add lines of their own. A second
// name may be a link to a file that is no log at all. A character device
// is allowed for /dev/null and consoles, which belong to root. Anything
// else (a FIFO that had a reader, a block device) is refused with EINVAL:
// Linux has no errno meaning "wrong type of file", and ENXIO would read as
// if nothing were at the path.
static int check_found(const struct stat *st) {
    if (!S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    bool owner_ok = st->st_uid == geteuid() || (S_ISCHR(st->st_mode) && st->st_uid == 0);
    if (!owner_ok) {
        errno = EPERM;
        return -1;
    }
    if (st->st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    return 0;
}

// Returns the descriptor, or -1 with errno set and nothing created; *st
// describes the file opened.
static int open_checked(const held_path *where, bool *stream, bool *created, struct stat *st) {
    int fd = open_or_create(where, created);
    if (fd == -1) {
        return -1;
    }
    if (fstat(fd, st) == -1) {
        // A file of ours must not stay behind for a start that failed.
        int saved = errno;
        if (*created) {
            held_path_remove_new_file(where);
        }
        close(fd);
        errno = saved;
        return -1;
    }
    if (!*created && check_found(st) == -1) {
        close_quietly(fd);
        return -1;
    }
    *stream = S_ISCHR(st->st_mode);
    // The description is ours alone, so a device may keep O_NONBLOCK
    // without another process seeing it.
    if (*stream) {
        return fd;
    }
    int flags = fcntl(fd, F_GETFL);
    // Exactly 0600 for a file we create, whatever the umask took from it.
    if ((*created && fchmod(fd, 0600) == -1) || flags == -1 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int saved = errno;
        if (*created) {
            held_path_remove_file(where, st);
        }
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int file_sink_start(file_sink *sink, const char *path) {
    held_path where;
    if (held_path_resolve(&where, path) == -1) {
        return -1;
    }
    bool stream = false;
    bool created = false;
    struct stat st {};
    int fd = open_checked(&where, &stream, &created, &st);
    if (fd == -1) {
        held_path_release(&where);
        return -1;
    }
    sink->fd = fd;
    sink->where = where;
    sink->created = created;
    sink->created_file = st;
    sink->stream = stream;
    sink->state = FILE_OPEN;
    sink->torn = false;
    sink->mid_line = false;
    return 0;
}

int file_sink_reopen(file_sink *sink) {
    if (sink->state == FILE_NONE) {
        return 0;
    }
    bool created = false;
    struct stat st {};
    int fd = open_checked(&sink->where, &sink->stream, &created, &st);
    if (sink->fd != -1) {
        close_quietly(sink->fd);
    }
    sink->fd = fd;
    // The start's file is out of our hands once it has been reopened.
    sink->created = false;
    // The new file starts clean, whatever the old one ended in.
    sink->torn = false;
    sink->mid_line = false;
    if (fd == -1) {
        sink->state = FILE_LOST;
        return -1;
    }
    sink->state = FILE_OPEN;
    return 0;
}

void file_sink_discard(file_sink *sink) {
    if (sink->created && sink->state == FILE_OPEN) {
        held_path_remove_file(&sink->where, &sink->created_file);
    }
    file_sink_close(sink);
}

void file_sink_close(file_sink *sink) {
    if (sink->fd != -1) {
        close_quietly(sink->fd);
    }
    held_path_release(&sink->where);
    sink->fd = -1;
    sink->state = FILE_NONE;
    sink->created = false;
    sink->torn = false;
    sink->mid_line = false;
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

// The file keeps whole lines, so the unit a failed write costs is a line:
// within a run of pieces, a line's bytes end after its newline, or at the
// end of the run for a line whose first pieces come now and whose rest
// comes later (after a full piece, or the stream's unfinished rest).
static size_t line_length(const char *from, size_t left) {
    const void *newline = std::memchr(from, '\n', left);
    if (newline == nullptr) {
        return left;
    }
    return static_cast<size_t>(static_cast<const char *>(newline) - from) + 1;
}

static size_t count_lines(const char *bytes, size_t len) {
    size_t count = 0;
    for (size_t at = 0; at < len; at += line_length(bytes + at, len - at)) {
        ++count;
    }
    return count;
}

// Where the last line that lies whole within the first `put` bytes ends.
static size_t whole_lines_before(const char *bytes, size_t len, size_t put) {
    size_t at = 0;
    while (at < len) {
        size_t next = line_length(bytes + at, len - at);
        if (at + next > put) {
            break;
        }
        at += next;
    }
    return at;
}

// A line went in whole: the file ends inside it when it had no newline.
static void note_written(file_sink *sink, const char *line, size_t len) {
    sink->mid_line = line[len - 1] != '\n';
}

// A line was dropped: were the file inside a line, its next bytes would
// glue onto that line's beginning.
static void note_lost(file_sink *sink) {
    if (sink->mid_line) {
        sink->torn = true;
    }
}

enum line_end {
    LINE_CUT,       // what went in of it was cut back out
    LINE_COMPLETED, // the rest went in after all
    LINE_TORN,      // a fragment of it stays in the file
};

// The first `put` bytes of a line of `len` went in, and the rest did not:
// cut those bytes back out. The size is read only now, after the failure,
// so that a write that succeeds costs nothing more than the write; as the
// file's one writer, the supervisor knows those bytes are the file's last.
// A file with the append-only attribute refuses the cut; then the rest of
// the line is tried once more, and if it does not go in either, the
// fragment is ended before anything more goes in. errno is that of the
// failed write unless the line completed.
static line_end settle_line(file_sink *sink, const char *line, size_t len, size_t put) {
    int saved = errno;
    struct stat st {};
    auto cut = static_cast<off_t>(put);
    if (fstat(sink->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= cut &&
        ftruncate(sink->fd, st.st_size - cut) == 0) {
        errno = saved;
        return LINE_CUT;
    }
    size_t rest = len - put;
    if (write_fully(sink->fd, line + put, rest) == rest) {
        note_written(sink, line, len);
        return LINE_COMPLETED;
    }
    // Bytes that went in now cannot be cut either: they join the fragment.
    sink->torn = true;
    return LINE_TORN;
}

// A fragment, or a line that will never be finished, gets its newline
// first, so that the next line starts a line of its own.
static bool end_fragment(file_sink *sink) {
    if (!sink->torn) {
        return true;
    }
    if (write_fully(sink->fd, "\n", 1) == 1) {
        sink->torn = false;
        sink->mid_line = false;
        return true;
    }
    return false;
}

// Puts one line in whole, or leaves none of it (or, where the file cannot
// be cut, an ended fragment).
static bool write_line(file_sink *sink, const char *line, size_t len) {
    if (!end_fragment(sink)) {
        return false;
    }
    size_t put = write_fully(sink->fd, line, len);
    if (put == len) {
        note_written(sink, line, len);
        return true;
    }
    return put != 0 && settle_line(sink, line, len, put) == LINE_COMPLETED;
}

// A regular file: one write carries every line. When it fails or comes up
// short, the whole lines that made it in are kept and the one the failure
// hit is settled; from there on, each line gets a write of its own, so
// that each that fails is counted and the next is tried: space may have
// come back in the meantime, or a shorter line may still fit.
static size_t write_file(file_sink *sink, const char *bytes, size_t len, int *error) {
    if (!end_fragment(sink)) {
        *error = errno;
        note_lost(sink);
        return count_lines(bytes, len);
    }
    size_t put = write_fully(sink->fd, bytes, len);
    if (put == len) {
        note_written(sink, bytes, len);
        return 0;
    }
    size_t at = whole_lines_before(bytes, len, put);
    if (at > 0) {
        note_written(sink, bytes, at);
    }
    size_t failed = 0;
    if (put > at) {
        // A line that was cut back out gets its own write below.
        size_t line = line_length(bytes + at, len - at);
        line_end end = settle_line(sink, bytes + at, line, put - at);
        if (end == LINE_TORN) {
            *error = errno;
            ++failed;
        }
        if (end != LINE_CUT) {
            at += line;
        }
    }
    while (at < len) {
        size_t line = line_length(bytes + at, len - at);
        if (!write_line(sink, bytes + at, line)) {
            *error = errno;
            note_lost(sink);
            ++failed;
        }
        at += line;
    }
    return failed;
}

// A character device: written without blocking, from where it stopped. A
// failure drops the rest, counted from the start of the line it hit on.
static sink_status write_stream(file_sink *sink, const char *bytes, size_t len, size_t *done,
                                sink_failure *failed) {
    int result = 0;
    if (sink->torn) {
        size_t newline = 0;
        result = stream_write(sink->fd, false, "\n", 1, &newline);
        if (result == EAGAIN) {
            return SINK_BLOCKED;
        }
        if (result == 0) {
            sink->torn = false;
            sink->mid_line = false;
        }
    }
    size_t before = *done;
    if (result == 0) {
        result = stream_write(sink->fd, false, bytes, len, done);
        if (result == EAGAIN) {
            return SINK_BLOCKED;
        }
    }
    if (result == 0) {
        note_written(sink, bytes, len);
        return SINK_DONE;
    }
    failed->error = result;
    size_t at = whole_lines_before(bytes, len, *done);
    if (*done > at) {
        sink->torn = true;
    } else {
        if (at > before) {
            note_written(sink, bytes, at);
        }
        note_lost(sink);
    }
    failed->count = count_lines(bytes + at, len - at);
    *done = len;
    return SINK_DONE;
}

sink_status file_sink_write(file_sink *sink, const pieces *run, size_t *done,
                            sink_failure *failed) {
    if (sink->state != FILE_OPEN || *done >= run->len) {
        *done = run->len;
        return SINK_DONE;
    }
    if (sink->stream) {
        return write_stream(sink, run->data, run->len, done, failed);
    }
    failed->count = write_file(sink, run->data + *done, run->len - *done, &failed->error);
    *done = run->len;
    return SINK_DONE;
}

// The file's row of the relay's sink table.

static sink_status write_run(void *self, const pieces *run, size_t *done, sink_failure *failed) {
    return file_sink_write(static_cast<file_sink *>(self), run, done, failed);
}

static sink_status write_pieces(void *self, const pieces *ready, size_t *offset,
                                sink_failure *failed) {
    return outgoing_write(self, write_run, ready, offset, failed);
}

// Only a character device waits; a regular file's writes block instead.
static int wait_fd(const void *self) {
    const auto *sink = static_cast<const file_sink *>(self);
    return sink->stream ? sink->fd : -1;
}

static int reopen(void *self) {
    return file_sink_reopen(static_cast<file_sink *>(self));
}

static void close_file(void *self) {
    file_sink_close(static_cast<file_sink *>(self));
}

static void discard(void *self) {
    file_sink_discard(static_cast<file_sink *>(self));
}

const sink_kind file_sink_kind = {
    .name = "the output file",
    .write = write_pieces,
    .wait_fd = wait_fd,
    .reopen = reopen,
    .close = close_file,
    .discard = discard,
    .patience_ns = 0,
    .drop = nullptr,
    .dropped_notice = nullptr,
    .tell = nullptr,
};
