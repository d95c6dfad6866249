#include "supervisor/signals.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <unistd.h>

// Without -H, SIGHUP keeps exactly what the invoker gave: blocked or not,
// ignored or fatal.
static sigset_t taken_over(const run_settings *settings) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (settings->reopen_on_hup) {
        sigaddset(&set, SIGHUP);
    }
    return set;
}

int signals_take_over(const run_settings *settings, signal_state *invoker) {
    sigset_t set = taken_over(settings);
    static const int ignored[] = {SIGPIPE, SIGXFSZ};
    return signal_state_take(&set, ignored, sizeof ignored / sizeof ignored[0], invoker);
}

int signals_open(const run_settings *settings) {
    sigset_t set = taken_over(settings);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int signals_read(int fd, signals_seen *seen) {
    for (;;) {
        signalfd_siginfo info[8];
        ssize_t got = read(fd, info, sizeof info);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            return errno == EAGAIN ? 0 : -1;
        }
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof info[0]; i++) {
            switch (info[i].ssi_signo) {
            case SIGTERM:
                seen->stops++;
                break;
            case SIGCHLD:
                seen->child_exited = true;
                break;
            case SIGHUP:
                seen->reopen = true;
                break;
            default:
                break;
            }
        }
    }
}
