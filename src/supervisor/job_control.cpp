#include "supervisor/job_control.h"

#include <csignal>
#include <fcntl.h>
#include <paths.h>
#include <termios.h>
#include <unistd.h>

static bool in_terminal_foreground() {
    int fd = open(_PATH_TTY, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd == -1) {
        return false;
    }
    bool foreground = tcgetpgrp(fd) == getpgrp();
    close(fd);
    return foreground;
}

static bool command_alive(const command_run *command) {
    return command->pid > 0 && !command->ended;
}

// SIGTSTP's default action, not SIGSTOP: the kernel does not stop a
// process group that no shell could continue, and SIGSTOP would. It is
// held blocked like every signal of ours, so it is let in for a moment.
static void stop_ourselves() {
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    // Continued, or the kernel discarded it: held again, as before.
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
}

void job_suspend(const command_run *command, int signo) {
    if (!in_terminal_foreground()) {
        if (command_alive(command)) {
            kill(command->pid, signo);
        }
        return;
    }
    if (command_alive(command)) {
        kill(-command->pid, signo);
    }
    stop_ourselves();
}

void job_continue(const command_run *command) {
    if (!command_alive(command)) {
        return;
    }
    kill(in_terminal_foreground() ? -command->pid : command->pid, SIGCONT);
}
