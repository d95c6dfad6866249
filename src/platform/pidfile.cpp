#include "platform/pidfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/held_path.h"
#include "platform/lock_holder.h"

struct pidfh {
    int fd;           // the locked file
    held_path where;  // its directory and name, as resolved at the open
    struct stat file; // what was locked, so that only it is ever removed; for a
                      // file found in place, also its mode and times as found
    mode_t mode;      // what a file found in place gets at its first change
    bool created;     // this open created the file
    bool changed;     // a file found in place has been changed since the open
    char *original;   // a file found in place: its bytes as found (malloc'd)
    size_t original_len;
};

// No pidfile of any program is this long. A longer file is no pidfile, and
// its bytes could not all be kept to put it back after a failed start.
static const off_t ORIGINAL_MAX = 4096;

// Each extra round is a race lost to a holder that removed the file as it
// let go of it, or to a file removed between our two opens; a path that
// keeps changing under us that often is given up as busy.
static const int OPEN_ROUNDS = 16;

pid_t pidfile_read_pid(int fd) {
    char text[32];
    ssize_t got;
    do {
        got = pread(fd, text, sizeof text - 1, 0);
    } while (got == -1 && errno == EINTR);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    char *end = nullptr;
    errno = 0;
    long pid = std::strtol(text, &end, 10);
    if (end == text || *end != '\n' || errno == ERANGE || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// EPERM still means there is such a process, only not one of ours.
static bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The process to name for a file that someone else holds. The pid written
// in the file comes first while it lives: a child pidfile names the command,
// although the supervisor holds the lock. A file that is empty (its holder
// has not written yet, or has emptied it) or holds junk or a dead pid names
// whoever holds the lock now, and nobody when that cannot be known: a pid
// that was neither written nor holds the file would be a wrong answer.
static pid_t holder_to_name(int fd, const struct stat *st) {
    pid_t written = pidfile_read_pid(fd);
    if (written > 0 && process_exists(written)) {
        return written;
    }
    return lock_holder(st);
}

// The lock may have been taken on a file that its previous holder unlinked
// just before releasing it; only a lock on what the name leads to now counts.
static bool still_named(int fd, const held_path *where, struct stat *st) {
    struct stat named {};
    if (fstat(fd, st) == -1 || held_path_stat(where, &named) == -1) {
        return false;
    }
    return st->st_dev == named.st_dev && st->st_ino == named.st_ino;
}

// A file found in place must be one that only we could have written: in a
// sticky /tmp another user can leave a file for us to adopt, then rewrite
// the pid that root will later kill, or hold it locked so that we name
// whatever pid they like. A second name is refused too: it may be a link to
// a file that is not a pidfile at all, which we would truncate.
static bool fit_to_adopt(const struct stat *st) {
    if (!S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (st->st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (st->st_nlink != 1) {
        errno = EMLINK;
        return false;
    }
    return true;
}

// Creates the file, or opens the one in place; *created tells which, since
// only a file found in place needs checking.
static int open_file(const held_path *where, mode_t mode, bool *created) {
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        // O_NOFOLLOW (added by held_path_open), and O_EXCL which never
        // follows a link either: a link planted at the path must not steer
        // us into truncating whatever it points at, nor into creating its
        // target.
        int fd = held_path_open(where, O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd != -1 || errno != EEXIST) {
            *created = true;
            return fd;
        }
        // O_NONBLOCK: a FIFO planted at the path must not hold us up before
        // it is refused. It changes nothing for a regular file.
        fd = held_path_open(where, O_RDWR | O_NONBLOCK, 0);
        if (fd != -1 || errno != ENOENT) {
            *created = false;
            return fd;
        }
        // Removed between the two opens: its holder has just let it go.
    }
    errno = EWOULDBLOCK;
    return -1;
}

static void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

static int read_whole(int fd, char *into, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t got = pread(fd, into + done, len - done, static_cast<off_t>(done));
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            return -1;
        }
        if (got == 0) {
            // Cut short by someone else while we hold the lock: not ours.
            errno = EAGAIN;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

// Only now that it is held. A new file gets exactly `mode`, whatever the
// umask took from it: one that its own creator cannot write would refuse
// the next start after a SIGKILL. A file found in place is left as it is
// until its first change, and its bytes are kept, so that a start that
// fails can put back what was there.
static int take_over(pidfh *handle, mode_t mode, bool created) {
    handle->mode = mode & 07777;
    handle->created = created;
    if (created) {
        return fchmod(handle->fd, handle->mode);
    }
    if (handle->file.st_size > ORIGINAL_MAX) {
        errno = EFBIG;
        return -1;
    }
    size_t len = static_cast<size_t>(handle->file.st_size);
    // One byte more than needed, so that an empty file still gets a buffer.
    handle->original = static_cast<char *>(std::malloc(len + 1));
    if (handle->original == nullptr) {
        return -1;
    }
    handle->original_len = len;
    return read_whole(handle->fd, handle->original, len);
}

// Before the first change to a file found in place: from here on, a start
// that fails puts it back.
static int first_change(pidfh *handle) {
    if (handle->created || handle->changed) {
        return 0;
    }
    handle->changed = true;
    return fchmod(handle->fd, handle->mode);
}

// A file this open created and could not make into a held pidfile is
// removed again: a refused start leaves nothing behind. One whose lock
// another process took first is theirs now, and stays.
static void give_up(int fd, const held_path *where, bool created, const struct stat *st) {
    int saved = errno;
    if (created && saved != EEXIST && saved != EWOULDBLOCK) {
        held_path_remove_file(where, st);
    }
    close(fd);
    errno = saved;
}

// Locks the file open on `fd`, or reports who holds it.
static int lock_file(int fd, const struct stat *st, pid_t *other_pid) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
    }
    if (errno == EWOULDBLOCK) {
        pid_t holder = holder_to_name(fd, st);
        if (holder > 0) {
            *other_pid = holder;
            errno = EEXIST;
        } else {
            errno = EWOULDBLOCK;
        }
    }
    return -1;
}

// The handle and the directory come first, before anything is created,
// so that nothing can fail between creating the file and holding it.
static pidfh *open_held(pidfh *handle, mode_t mode, pid_t *other_pid) {
    const held_path *where = &handle->where;
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        bool created = false;
        int fd = open_file(where, mode, &created);
        if (fd == -1) {
            return nullptr;
        }
        struct stat st {};
        if (fstat(fd, &st) == -1) {
            // A file of ours must not stay behind for a start that failed.
            if (created) {
                int saved = errno;
                held_path_remove_new_file(where);
                errno = saved;
            }
            close_keeping_errno(fd);
            return nullptr;
        }
        if ((!created && !fit_to_adopt(&st)) || lock_file(fd, &st, other_pid) == -1) {
            give_up(fd, where, created, &st);
            return nullptr;
        }
        if (!still_named(fd, where, &st)) {
            close(fd);
            continue;
        }
        handle->fd = fd;
        handle->file = st;
        if (take_over(handle, mode, created) == -1) {
            std::free(handle->original);
            handle->original = nullptr;
            handle->fd = -1;
            give_up(fd, where, created, &st);
            return nullptr;
        }
        return handle;
    }
    errno = EWOULDBLOCK;
    return nullptr;
}

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid) {
    pidfh *handle = static_cast<pidfh *>(std::malloc(sizeof(pidfh)));
    if (handle == nullptr) {
        return nullptr;
    }
    *handle = pidfh{-1, held_path{}, {}, 0, false, false, nullptr, 0};
    if (held_path_resolve(&handle->where, path) == -1 ||
        open_held(handle, mode, other_pid) == nullptr) {
        int saved = errno;
        held_path_release(&handle->where);
        std::free(handle);
        errno = saved;
        return nullptr;
    }
    return handle;
}

static int write_whole(int fd, const char *text, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t put = pwrite(fd, text + done, len - done, static_cast<off_t>(done));
        if (put == -1 && errno == EINTR) {
            continue;
        }
        if (put == -1) {
            return -1;
        }
        if (put == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

int pidfile_write_pid(pidfh *handle, pid_t pid) {
    if (handle == nullptr || pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    char text[32];
    int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    if (first_change(handle) == -1) {
        return -1;
    }
    // Emptied first, so a reader sees nothing or a whole line, never a mix
    // of the old pid and the new one.
    if (ftruncate(handle->fd, 0) == -1) {
        return -1;
    }
    if (write_whole(handle->fd, text, static_cast<size_t>(len)) == -1) {
        // The first digits of a pid are some other process's pid.
        int saved = errno;
        // The write's errno is the one to report, whatever this one does.
        [[maybe_unused]] int emptied = ftruncate(handle->fd, 0);
        errno = saved;
        return -1;
    }
    return 0;
}

int pidfile_clear(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (first_change(handle) == -1) {
        return -1;
    }
    return ftruncate(handle->fd, 0);
}

int pidfile_fd(const pidfh *handle) {
    return handle == nullptr ? -1 : handle->fd;
}

// Puts the bytes, the mode and the times that a file found in place had
// at the open back on `fd`, which is open on that file. Every step is
// tried; the first failure is the one reported.
static int put_back(const pidfh *handle, int fd) {
    int result = 0;
    int first_error = 0;
    auto note = [&](int step) {
        if (step == -1 && result == 0) {
            result = -1;
            first_error = errno;
        }
    };
    note(ftruncate(fd, 0));
    size_t done = 0;
    while (done < handle->original_len) {
        ssize_t put = pwrite(fd, handle->original + done, handle->original_len - done,
                             static_cast<off_t>(done));
        if (put == -1 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = EIO;
            }
            note(-1);
            break;
        }
        done += static_cast<size_t>(put);
    }
    note(fchmod(fd, handle->file.st_mode & 07777));
    const struct timespec times[2] = {handle->file.st_atim, handle->file.st_mtim};
    note(futimens(fd, times));
    errno = first_error;
    return result;
}

static void release(pidfh *handle) {
    held_path_release(&handle->where);
    std::free(handle->original);
    std::free(handle);
}

int pidfile_remove(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    // Unlink only the file we locked: another may stand at the name by now.
    int result = held_path_remove_file(&handle->where, &handle->file);
    int saved = errno;
    // The lock goes with this close, after the name is gone.
    close(handle->fd);
    release(handle);
    errno = saved;
    return result;
}

int pidfile_discard(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->created) {
        return pidfile_remove(handle);
    }
    // Put back while the lock is still ours: nobody else can have taken
    // the file over and written into it yet.
    int result = handle->changed ? put_back(handle, handle->fd) : 0;
    int saved = errno;
    close(handle->fd);
    release(handle);
    errno = saved;
    return result;
}

// Whether `fd` is open on the file that was locked, and not on another
// put at the name since.
static bool is_locked_file(int fd, const pidfh *handle) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == handle->file.st_dev &&
           st.st_ino == handle->file.st_ino;
}

int pidfile_abandon(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    // Our share of the lock goes first: what is left is someone else's.
    close(handle->fd);
    int result = 0;
    int fd = held_path_open(&handle->where, O_RDWR | O_NONBLOCK, 0);
    if (fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0 && is_locked_file(fd, handle)) {
        // Whether the process that went away changed the file is not known
        // here, so a file found in place is put back in any case.
        result = handle->created ? held_path_remove_file(&handle->where, &handle->file)
                                 : put_back(handle, fd);
    }
    int saved = errno;
    if (fd != -1) {
        close(fd);
    }
    release(handle);
    errno = saved;
    return result;
}
