#include "supervisor/signals.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <unistd.h>

// In the foreground, what only the command is meant to act on.
static const int PASSED_ON[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

// Without -H and -F, SIGHUP keeps exactly what the invoker gave: blocked
// or not, ignored or fatal.
static sigset_t held_signals(const run_settings *settings) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (settings->reopen_on_hup || settings->foreground) {
        sigaddset(&set, SIGHUP);
    }
    if (settings->foreground) {
        sigaddset(&set, SIGINT);
        for (int signo : PASSED_ON) {
            sigaddset(&set, signo);
        }
    }
    return set;
}

int signals_hold(const run_settings *settings, signal_state *invoker) {
    sigset_t set = held_signals(settings);
    static const int ignored[] = {SIGPIPE, SIGXFSZ};
    return signal_state_save_and_set(&set, ignored, sizeof ignored / sizeof ignored[0], invoker);
}

int signals_open(const run_settings *settings) {
    sigset_t set = held_signals(settings);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

static void count_stop(signals_seen *seen, int signo) {
    if (seen->stops++ == 0) {
        seen->stop_signal = signo;
    }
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
            int signo = static_cast<int>(info[i].ssi_signo);
            switch (signo) {
            case SIGTERM:
            case SIGINT:
                count_stop(seen, signo);
                break;
            case SIGCHLD:
                seen->child_exited = true;
                break;
            case SIGHUP:
                seen->hangup = true;
                break;
            default:
                sigaddset(&seen->forward, signo);
                break;
            }
        }
    }
}
