#include "platform/pidfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

struct pidfh {
    int fd;     // the locked file
    int dir_fd; // its directory, so removal works whatever the cwd is now
    char *name; // its name within that directory
    dev_t dev;
    ino_t ino;
};

// Each extra round is a race lost to a holder that removed the file as it
// let go of it, or to a file removed between our two opens; a path that
// keeps changing under us that often is given up as busy.
static const int OPEN_ROUNDS = 16;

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

// EPERM still means there is such a process, only not one of ours.
static bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

struct flock_entry {
    int pid;
    unsigned int major;
    unsigned int minor;
    unsigned long inode;
};

// A lock as /proc/locks and /proc/PID/fdinfo/N print it:
//   "1: FLOCK  ADVISORY  WRITE 22663 fe:00:10954810 0 EOF"
// Only flock locks that are held count; a process still waiting for one is
// listed with "->" before the kind.
static bool parse_flock_entry(const char *text, flock_entry *entry) {
    char kind[16];
    int fields = std::sscanf(text, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &entry->pid,
                             &entry->major, &entry->minor, &entry->inode);
    return fields == 5 && std::strcmp(kind, "FLOCK") == 0;
}

static bool entry_is_file(const flock_entry *entry, const struct stat *st) {
    return entry->major == major(st->st_dev) && entry->minor == minor(st->st_dev) &&
           entry->inode == st->st_ino;
}

// The pid the kernel recorded when the lock was taken. That process may
// have handed the descriptor to a child and ended since (a detaching
// start-up does exactly that), and its pid may then belong to anyone:
// callers check that it still holds the lock before naming it.
static pid_t recorded_locker(const struct stat *st) {
    FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    char *line = nullptr;
    size_t size = 0;
    pid_t locker = 0;
    while (locker == 0 && getline(&line, &size, locks) != -1) {
        flock_entry entry{};
        if (parse_flock_entry(line, &entry) && entry_is_file(&entry, st) && entry.pid > 0) {
            locker = entry.pid;
        }
    }
    std::free(line);
    std::fclose(locks);
    return locker;
}

// Whether descriptor `fd_name` of `pid` carries a flock lock. The kernel
// lists, under each descriptor, the locks of its open file description,
// whichever process took them.
static bool descriptor_holds_flock(pid_t pid, const char *fd_name) {
    char path[sizeof "/proc//fdinfo/" + 16 + sizeof(dirent::d_name)];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%s", static_cast<int>(pid), fd_name);
    FILE *info = std::fopen(path, "re");
    if (info == nullptr) {
        return false;
    }
    char *line = nullptr;
    size_t size = 0;
    bool held = false;
    while (!held && getline(&line, &size, info) != -1) {
        flock_entry entry{};
        held = std::strncmp(line, "lock:", 5) == 0 && parse_flock_entry(line + 5, &entry);
    }
    std::free(line);
    std::fclose(info);
    return held;
}

// Whether `pid` has a descriptor on the file that carries the lock. Its
// descriptors can be examined only by the same user or by root; a process
// that cannot be examined is never named.
static bool holds_lock(pid_t pid, const struct stat *st) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *fds = opendir(path);
    if (fds == nullptr) {
        return false;
    }
    bool held = false;
    while (!held) {
        const dirent *entry = readdir(fds);
        if (entry == nullptr) {
            break;
        }
        struct stat target {};
        // Following the link stats the open file itself.
        if (entry->d_name[0] == '.' || fstatat(dirfd(fds), entry->d_name, &target, 0) == -1 ||
            target.st_dev != st->st_dev || target.st_ino != st->st_ino) {
            continue;
        }
        held = descriptor_holds_flock(pid, entry->d_name);
    }
    closedir(fds);
    return held;
}

static pid_t pid_of_name(const char *name) {
    if (*name < '1' || *name > '9') {
        return 0;
    }
    char *end = nullptr;
    long pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Every process, for when the recorded locker no longer holds the lock:
// the lock then lives on in a descendant that inherited the descriptor.
static pid_t search_holders(const struct stat *st, pid_t already_tried) {
    DIR *processes = opendir("/proc");
    if (processes == nullptr) {
        return 0;
    }
    pid_t holder = 0;
    while (holder == 0) {
        const dirent *entry = readdir(processes);
        if (entry == nullptr) {
            break;
        }
        pid_t pid = pid_of_name(entry->d_name);
        if (pid > 0 && pid != already_tried && holds_lock(pid, st)) {
            holder = pid;
        }
    }
    closedir(processes);
    return holder;
}

static pid_t lock_holder(const struct stat *st) {
    pid_t locker = recorded_locker(st);
    if (locker > 0 && holds_lock(locker, st)) {
        return locker;
    }
    return search_holders(st, locker);
}

// The process to name for a file that someone else holds. The pid written
// in the file comes first while it lives: a child pidfile names the command,
// although the supervisor holds the lock. A file that is empty (its holder
// has not written yet, or has emptied it) or holds junk or a dead pid names
// whoever holds the lock now, and nobody when that cannot be known: a pid
// that was neither written nor holds the file would be a wrong answer.
static pid_t holder_to_name(int fd, const struct stat *st) {
    pid_t written = read_pid(fd);
    if (written > 0 && process_exists(written)) {
        return written;
    }
    return lock_holder(st);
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
static int open_file(const char *path, mode_t mode, bool *created) {
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        // O_NOFOLLOW, and O_EXCL which never follows a link either: a link
        // planted at the path must not steer us into truncating whatever it
        // points at, nor into creating its target.
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd != -1 || errno != EEXIST) {
            *created = true;
            return fd;
        }
        // O_NONBLOCK: a FIFO planted at the path must not hold us up before
        // it is refused. It changes nothing for a regular file.
        fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd != -1 || errno != ENOENT) {
            *created = false;
            return fd;
        }
        // Removed between the two opens: its holder has just let it go.
    }
    errno = EWOULDBLOCK;
    return -1;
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

// Makes the locked file ours alone and empty. Only now that it is held:
// a refused start leaves the holder's file as it was.
static int take_over(int fd, mode_t mode, bool created) {
    if (!created && fchmod(fd, mode & 07777) == -1) {
        return -1;
    }
    return ftruncate(fd, 0);
}

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid) {
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        bool created = false;
        int fd = open_file(path, mode, &created);
        if (fd == -1) {
            return nullptr;
        }
        struct stat st {};
        if (fstat(fd, &st) == -1 || (!created && !fit_to_adopt(&st))) {
            close_keeping_errno(fd);
            return nullptr;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            if (errno == EWOULDBLOCK) {
                pid_t holder = holder_to_name(fd, &st);
                if (holder > 0) {
                    *other_pid = holder;
                    errno = EEXIST;
                } else {
                    errno = EWOULDBLOCK;
                }
            }
            close_keeping_errno(fd);
            return nullptr;
        }
        if (!still_named(fd, path, &st)) {
            close(fd);
            continue;
        }
        if (take_over(fd, mode, created) == -1) {
            close_keeping_errno(fd);
            return nullptr;
        }
        pidfh *handle = make_handle(fd, path, &st);
        if (handle == nullptr) {
            close_keeping_errno(fd);
        }
        return handle;
    }
    errno = EWOULDBLOCK;
    return nullptr;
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

int pidfile_abandon(pidfh *handle) {
    if (handle == nullptr) {
        return 0;
    }
    // Our share of the lock goes first: what is left is someone else's.
    close(handle->fd);
    int result = 0;
    int fd = openat(handle->dir_fd, handle->name,
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd != -1 && fstat(fd, &st) == 0 && st.st_dev == handle->dev && st.st_ino == handle->ino &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
        result = unlinkat(handle->dir_fd, handle->name, 0);
    }
    int saved = errno;
    if (fd != -1) {
        close(fd);
    }
    close(handle->dir_fd);
    std::free(handle->name);
    std::free(handle);
    errno = saved;
    return result;
}
