#include "platform/lock_holder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

int flock_listed(const char *locks_path, const struct stat *st, pid_t *locker) {
    FILE *locks = std::fopen(locks_path, "re");
    if (locks == nullptr) {
        return -1;
    }
    char *line = nullptr;
    size_t size = 0;
    int found = 0;
    *locker = 0;
    errno = 0;
    // Several shared locks may be listed; a pid of 0 is one outside our pid
    // namespace, and another entry may name one inside it.
    while (*locker <= 0 && getline(&line, &size, locks) != -1) {
        flock_entry entry{};
        if (parse_flock_entry(line, &entry) && entry_is_file(&entry, st)) {
            *locker = entry.pid > 0 ? entry.pid : 0;
            found = 1;
        }
    }
    // getline ends with errno untouched at the end of the list.
    if (found == 0 && std::ferror(locks)) {
        found = -1;
    }
    int saved = errno;
    std::free(line);
    std::fclose(locks);
    errno = saved;
    return found;
}

// The pid the kernel recorded when the lock was taken. That process may
// have handed the descriptor to a child and ended since (a detaching
// start-up does exactly that), and its pid may then belong to anyone:
// callers check that it still holds the lock before naming it.
static pid_t recorded_locker(const struct stat *st) {
    pid_t locker = 0;
    if (flock_listed("/proc/locks", st, &locker) != 1 || locker <= 0) {
        return 0;
    }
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

bool holds_lock(pid_t pid, const struct stat *st) {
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

pid_t lock_holder(const struct stat *st) {
    pid_t locker = recorded_locker(st);
    if (locker > 0 && holds_lock(locker, st)) {
        return locker;
    }
    return search_holders(st, locker);
}
