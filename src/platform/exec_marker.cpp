#include "platform/exec_marker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// No file name an exec could take is likely to begin with a control byte.
static const char MARKER[] = "\x01ravlet-exec";

void exec_marker_set() {
    (void)prctl(PR_SET_NAME, MARKER, 0, 0, 0);
}

static int wait_status_of(const siginfo_t *info) {
    switch (info->si_code) {
    case CLD_EXITED:
        return (info->si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info->si_status & 0x7f) | 0x80;
    default:
        return info->si_status & 0x7f;
    }
}

// 1: still the marker; 0: another name; -1: unreadable.
static int bears_marker(pid_t child) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(child));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    char comm[32];
    ssize_t got;
    do {
        got = read(fd, comm, sizeof comm - 1);
    } while (got == -1 && errno == EINTR);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    size_t len = static_cast<size_t>(got);
    if (comm[len - 1] == '\n') {
        len--;
    }
    return len == sizeof MARKER - 1 && std::memcmp(comm, MARKER, len) == 0 ? 1 : 0;
}

exec_outcome exec_marker_check(pid_t child, int *wait_status) {
    siginfo_t info{};
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got == -1 && errno == EINTR);
    if (got == 0 && info.si_pid == 0) {
        return EXEC_RUNNING;
    }
    *wait_status = got == 0 ? wait_status_of(&info) : 0;
    switch (bears_marker(child)) {
    case 1:
        return EXEC_NEVER;
    case 0:
        return EXEC_DONE;
    default:
        return EXEC_UNKNOWN;
    }
}
