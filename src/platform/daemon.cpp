#include "platform/daemon.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <unistd.h>

// The detached side's end of the channel the invoker waits on; the
// invoker's end until daemon_wait has read it.
static int report_fd = -1;
// In the invoker: the detached side, its child.
static pid_t detached = -1;

static int redirect_to_null() {
    int fd = open(_PATH_DEVNULL, O_RDWR);
    if (fd == -1) {
        return -1;
    }
    for (int target = 0; target <= 2; target++) {
        if (fd != target && dup2(fd, target) == -1) {
            return -1;
        }
    }
    if (fd > 2) {
        close(fd);
    }
    return 0;
}

daemon_side daemon_detach(int nochdir, int noclose) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        return DAEMON_FAILED;
    }
    pid_t pid = fork();
    switch (pid) {
    case -1: {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return DAEMON_FAILED;
    }
    case 0:
        break;
    default:
        close(fds[1]);
        report_fd = fds[0];
        detached = pid;
        return DAEMON_INVOKER;
    }
    close(fds[0]);
    report_fd = fds[1];
    if (setsid() == -1) {
        return DAEMON_FAILED;
    }
    return daemon_stay(nochdir, noclose);
}

daemon_side daemon_stay(int nochdir, int noclose) {
    if (!nochdir && chdir("/") == -1) {
        return DAEMON_FAILED;
    }
    if (!noclose && redirect_to_null() == -1) {
        return DAEMON_FAILED;
    }
    return DAEMON_DETACHED;
}

void daemon_wait(start_report *report) {
    start_report_read(report_fd, report);
    close(report_fd);
    report_fd = -1;
}

pid_t daemon_detached_pid() {
    return detached;
}

int daemon_report_fd() {
    return report_fd;
}

void daemon_fail(int status, const char *message) {
    size_t len = std::strlen(message);
    if (report_fd == -1) {
        (void)!write(STDERR_FILENO, message, len);
        return;
    }
    (void)start_report_write(report_fd, status, message, len);
    // Left open: the invoker returns at end of stream, which our exit
    // brings once the shutdown has removed what we created.
}

void daemon_ready() {
    if (report_fd != -1) {
        (void)start_report_write(report_fd, 0, "", 0);
        close(report_fd);
        report_fd = -1;
    }
}
