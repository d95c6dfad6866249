#include "platform/detach.h"

#include <cerrno>
#include <fcntl.h>
#include <paths.h>
#include <unistd.h>

// Write end of the pipe the invoker waits on; it sees end of stream once
// every copy is closed.
static int ready_fd = -1;

// The detached side writes one byte only when detaching failed after the
// fork; the invoker then reports that failure instead of success.
static const char DETACH_FAILED = 1;

// Waits for end of stream, so that a failed detached side has also cleaned
// up (removed its pidfiles) by the time the invoker returns.
[[noreturn]] static void wait_then_exit(int fd) {
    int status = 0;
    for (;;) {
        char byte = 0;
        ssize_t got = read(fd, &byte, 1);
        if (got == 1 && byte == DETACH_FAILED) {
            status = 1;
        }
        if (got == 0 || (got == -1 && errno != EINTR)) {
            _exit(status);
        }
    }
}

static int fail_detach() {
    int saved = errno;
    (void)!write(ready_fd, &DETACH_FAILED, 1);
    errno = saved;
    return -1;
}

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

int daemon_detach(int nochdir, int noclose) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        return -1;
    }
    switch (fork()) {
    case -1: {
        int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return -1;
    }
    case 0:
        break;
    default:
        close(fds[1]);
        wait_then_exit(fds[0]);
    }
    close(fds[0]);
    ready_fd = fds[1];
    if (setsid() == -1) {
        return fail_detach();
    }
    if (!nochdir && chdir("/") == -1) {
        return fail_detach();
    }
    if (!noclose && redirect_to_null() == -1) {
        return fail_detach();
    }
    return 0;
}

void daemon_ready() {
    if (ready_fd != -1) {
        close(ready_fd);
        ready_fd = -1;
    }
}
