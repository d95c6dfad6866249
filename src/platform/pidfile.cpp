#include "platform/pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct pidfh {
    int fd;     // the locked file
    int dir_fd; // its directory, so removal works whatever the cwd is now
    char *name; // its name within that directory
    dev_t dev;
    ino_t ino;
};

// A holder writes its pid only after it has taken the lock (a child pidfile
// only after a fork), so a reader that finds the file empty waits this long
// for the pid to appear before it gives up.
static const long HOLDER_PID_WAIT_NS = 3L * 1000 * 1000 * 1000;
static const long HOLDER_PID_POLL_NS = 2L * 1000 * 1000;

static long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

static void pause_ns(long ns) {
    timespec delay{0, ns};
    while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
    }
}

// A pid counts only when the whole line is there: digits and a newline.
// Anything else is a file being written, or not a pidfile of ours.
static pid_t read_pid(int fd) {
    char text[32];
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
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

// The lock may have been taken on a file that its previous holder unlinked
// just before releasing it; only a lock on what `path` names now counts.
static bool still_named(int fd, const char *path, struct stat *st) {
    struct stat named {};
    if (fstat(fd, st) == -1 || lstat(path, &named) == -1) {
        return false;
    }
    return st->st_dev == named.st_dev && st->st_ino == named.st_ino;
}

static int open_parent_dir(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (slash == path) {
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    size_t len = static_cast<size_t>(slash - path);
    char *dir = strndup(path, len);
    if (dir == nullptr) {
        return -1;
    }
    int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int saved = errno;
    std::free(dir);
    errno = saved;
    return fd;
}

static pidfh *make_handle(int fd, const char *path, const struct stat *st) {
    const char *slash = std::strrchr(path, '/');
    pidfh *handle = static_cast<pidfh *>(std::malloc(sizeof(pidfh)));
    char *name = strdup(slash == nullptr ? path : slash + 1);
    int dir_fd = open_parent_dir(path);
    if (handle == nullptr || name == nullptr || dir_fd == -1) {
        int saved = errno;
        std::free(handle);
        std::free(name);
        if (dir_fd != -1) {
            close(dir_fd);
        }
        errno = saved;
        return nullptr;
    }
    *handle = pidfh{fd, dir_fd, name, st->st_dev, st->st_ino};
    return handle;
}

static void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid) {
    long deadline = now_ns() + HOLDER_PID_WAIT_NS;
    for (;;) {
        // O_NOFOLLOW: a link planted at the path must not steer us into
        // truncating whatever it points at.
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd == -1) {
            return nullptr;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat st {};
            if (!still_named(fd, path, &st)) {
                close(fd);
                if (now_ns() >= deadline) {
                    errno = EWOULDBLOCK;
                    return nullptr;
                }
                continue;
            }
            // Emptied only now that it is ours: a refused start leaves the
            // holder's file as it was.
            if (ftruncate(fd, 0) == -1) {
                close_keeping_errno(fd);
                return nullptr;
            }
            pidfh *handle = make_handle(fd, path, &st);
            if (handle == nullptr) {
                close_keeping_errno(fd);
            }
            return handle;
        }
        if (errno != EWOULDBLOCK) {
            close_keeping_errno(fd);
            return nullptr;
        }
        pid_t holder = read_pid(fd);
        close(fd);
        if (holder > 0) {
            *other_pid = holder;
            errno = EEXIST;
            return nullptr;
        }
        // Held, but no pid yet. Never name a pid that was not in the file:
        // past the deadline this is reported as the lock being busy.
        if (now_ns() >= deadline) {
            errno = EWOULDBLOCK;
            return nullptr;
        }
        pause_ns(HOLDER_PID_POLL_NS);
    }
}

int pidfile_write_pid(pidfh *handle, pid_t pid) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char text[32];
    int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    // Emptied first, so a reader sees nothing or a whole line, never a mix
    // of the old pid and the new one.
    if (ftruncate(handle->fd, 0) == -1) {
        return -1;
    }
    ssize_t put = pwrite(handle->fd, text, static_cast<size_t>(len), 0);
    if (put != len) {
        int saved = put >= 0 ? ENOSPC : errno;
        (void)!ftruncate(handle->fd, 0);
        errno = saved;
        return -1;
    }
    return 0;
}

int pidfile_write(pidfh *handle) {
    return pidfile_write_pid(handle, getpid());
}

int pidfile_clear(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    return ftruncate(handle->fd, 0);
}

int pidfile_fd(const pidfh *handle) {
    return handle == nullptr ? -1 : handle->fd;
}

int pidfile_remove(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    int result = 0;
    struct stat named {};
    // Unlink only the file we locked: another may stand at the name by now.
    if (fstatat(handle->dir_fd, handle->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == handle->dev && named.st_ino == handle->ino) {
        result = unlinkat(handle->dir_fd, handle->name, 0);
    }
    int saved = errno;
    // The lock goes with this close, after the name is gone.
    close(handle->fd);
    close(handle->dir_fd);
    std::free(handle->name);
    std::free(handle);
    errno = saved;
    return result;
}
