#include "platform/detach.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <unistd.h>

// Write end of the pipe the invoker waits on; it sees end of stream once
// every copy is closed.
static int ready_fd = -1;

// The detached side writes only when the start failed: one byte, the
// invoker's exit status, then the message for its standard error. End of
// stream with nothing written means success. The invoker waits for the end
// of stream in both cases, so that a failed side has also cleaned up
// (removed its pidfiles) by the time the invoker returns.
[[noreturn]] static void wait_then_exit(int fd) {
    char report[4096];
    size_t held = 0;
    for (;;) {
        char chunk[512];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // What does not fit is dropped; the end of stream is still awaited.
        size_t take = std::min(static_cast<size_t>(got), sizeof report - held);
        std::memcpy(report + held, chunk, take);
        held += take;
    }
    if (held == 0) {
        _exit(0);
    }
    (void)!write(STDERR_FILENO, report + 1, held - 1);
    _exit(static_cast<unsigned char>(report[0]));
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
        return -1;
    }
    if (!nochdir && chdir("/") == -1) {
        return -1;
    }
    if (!noclose && redirect_to_null() == -1) {
        return -1;
    }
    return 0;
}

int daemon_report_fd() {
    return ready_fd;
}

void daemon_fail(int status, const char *message) {
    if (ready_fd == -1) {
        (void)!write(STDERR_FILENO, message, std::strlen(message));
        return;
    }
    char report[4096];
    size_t len = std::strlen(message);
    if (len > sizeof report - 1) {
        len = sizeof report - 1;
    }
    report[0] = static_cast<char>(status);
    std::memcpy(report + 1, message, len);
    const char *at = report;
    size_t left = len + 1;
    while (left > 0) {
        ssize_t put = write(ready_fd, at, left);
        if (put == -1 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        at += put;
        left -= static_cast<size_t>(put);
    }
    // Left open: the invoker returns at end of stream, which our exit
    // brings once the shutdown has removed what we created.
}

void daemon_ready() {
    if (ready_fd != -1) {
        close(ready_fd);
        ready_fd = -1;
    }
}
