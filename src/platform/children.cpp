/*
 * Opens the caller's own children list and scans it byte by byte. The number under way is kept
 * across reads, and is stored once a non-digit or the end of the file closes it.
 */
#include "platform/children.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// The list is text, "PID PID ...", read in chunks: a pid may straddle two.
ssize_t children_list(pid_t *pids, size_t room, const char *proc) {
    char path[64];
    int self = static_cast<int>(getpid());
    snprintf(path, sizeof path, "%s/%d/task/%d/children", proc, self, self);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    size_t count = 0;
    long value = -1;
    char chunk[512];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t i = 0; i < got; i++) {
            char c = chunk[i];
            if (c >= '0' && c <= '9') {
                // -1 means no digit yet. A chunk ending in "12" and a next one starting with "3 "
                // give 1, 12, then 123.
                value = (value == -1 ? 0 : value * 10) + (c - '0');
                continue;
            }
            if (value != -1) {
                if (count < room) {
                    pids[count] = static_cast<pid_t>(value);
                }
                // Counted even when not stored, so a result above room tells the caller that pids
                // is incomplete.
                count++;
                value = -1;
            }
        }
    }
    // A last pid with no separator after it is still pending.
    if (value != -1) {
        if (count < room) {
            pids[count] = static_cast<pid_t>(value);
        }
        count++;
    }
    close(fd);
    return static_cast<ssize_t>(count);
}
