#include "platform/process_parent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

pid_t process_parent(pid_t pid, const char *proc) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d/stat", proc, static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        if (errno == ENOENT) {
            errno = ESRCH;
        }
        return -1;
    }
    // "pid (name) S ppid ...": the name may hold anything, even ") ", so
    // the fields follow its last ')'. The whole line fits: the name is at
    // most 16 bytes.
    char stat[512];
    ssize_t got;
    do {
        got = read(fd, stat, sizeof stat - 1);
    } while (got == -1 && errno == EINTR);
    int saved = errno;
    close(fd);
    if (got <= 0) {
        errno = got == 0 ? ESRCH : saved;
        return -1;
    }
    stat[got] = '\0';
    const char *end = std::strrchr(stat, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') {
        errno = EINVAL;
        return -1;
    }
    long parent = 0;
    const char *digit = end + 4;
    if (*digit < '0' || *digit > '9') {
        errno = EINVAL;
        return -1;
    }
    for (; *digit >= '0' && *digit <= '9'; digit++) {
        parent = parent * 10 + (*digit - '0');
    }
    return static_cast<pid_t>(parent);
}

bool process_descends_from(pid_t pid, pid_t ancestor, const char *proc) {
    // A chain of parents ends at the namespace's first process; the bound
    // only keeps a /proc that lies from holding us.
    for (int hops = 0; hops < 65536 && pid > 0; hops++) {
        pid_t parent = process_parent(pid, proc);
        if (parent == ancestor) {
            return true;
        }
        if (parent <= 0 || parent == pid) {
            return false;
        }
        pid = parent;
    }
    return false;
}
