#include "platform/exec_marker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/wait_status.h"

// No file name an exec could take is likely to begin with a control byte.
static const char MARKER[] = "\x01ravlet-exec";

void exec_marker_set() {
    (void)prctl(PR_SET_NAME, MARKER, 0, 0, 0);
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

// The channel's end of file comes from the kernel's closing of the
// child's descriptors: at an exec, before the exec renames the process;
// at a death, before the process becomes waitable. Both follow within
// moments, so until one of them shows, this looks again.
static const int SETTLE_TRIES = 2000;
static const long SETTLE_PAUSE_NS = 1000L * 1000;

exec_outcome exec_marker_check(pid_t child, int *wait_status) {
    for (int tries = 0;; tries++) {
        siginfo_t info{};
        int got;
        do {
            got = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (got == -1 && errno == EINTR);
        bool ended = got == -1 || info.si_pid != 0;
        int marked = bears_marker(child);
        if (!ended && marked != 1) {
            return EXEC_RUNNING;
        }
        if (ended) {
            *wait_status = got == 0 ? wait_status_of(&info) : 0;
            if (marked == 1) {
                return EXEC_NEVER;
            }
            return marked == 0 ? EXEC_DONE : EXEC_UNKNOWN;
        }
        if (tries == SETTLE_TRIES) {
            // Neither has shown for seconds: it lives, so it must have
            // got past the point where its exec closed the channel.
            return EXEC_RUNNING;
        }
        timespec pause{0, SETTLE_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
}
