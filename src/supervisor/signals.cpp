#include "supervisor/signals.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <unistd.h>

// In the foreground, what only the command is meant to act on.
static const int PASSED_ON[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};
// In the foreground, a terminal's job control, which the command's group
// must follow, since the terminal stops only ours.
static const int JOB_CONTROL[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

static sigset_t held;

// SIGHUP is passed on to the command, or with -H reopens the output file;
// one that the invoker ignored (nohup) stays ignored, as the command would
// have it.
static bool hangup_ignored() {
    struct sigaction old {};
    return sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

static sigset_t held_signals(const run_settings *settings) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCHLD);
    if (settings->reopen_on_hup || !hangup_ignored()) {
        sigaddset(&set, SIGHUP);
    }
    if (settings->foreground) {
        sigaddset(&set, SIGINT);
        for (int signo : PASSED_ON) {
            sigaddset(&set, signo);
        }
        for (int signo : JOB_CONTROL) {
            sigaddset(&set, signo);
        }
    }
    return set;
}

int signals_hold(const run_settings *settings, signal_state *invoker) {
    held = held_signals(settings);
    static const int ignored[] = {SIGPIPE, SIGXFSZ};
    return signal_state_save_and_set(&held, ignored, sizeof ignored / sizeof ignored[0], invoker);
}

int signals_open() {
    return signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
}

static void count_stop(signals_seen *seen, int signo) {
    if (seen->stops == 0) {
        seen->stop_signal = signo;
    } else if (seen->stops == 1) {
        seen->second_stop_signal = signo;
    }
    seen->stops++;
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
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
                sigaddset(&seen->suspend, signo);
                break;
            case SIGCONT:
                seen->continued = true;
                break;
            default:
                sigaddset(&seen->forward, signo);
                break;
            }
        }
    }
}
