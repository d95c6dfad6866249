/*
 * Sends signals to the command's own pid, not its group, and ignores kill's result.
 */
#include "supervisor/stop.h"

#include <csignal>

void pass_signal(const command_run *command, int signo) {
    // With a pid of -1, kill would signal every process it may.
    if (command->pid > 0) {
        kill(command->pid, signo);
    }
}

void pass_stop(const command_run *command, int signo) {
    pass_signal(command, signo);
    pass_signal(command, SIGCONT);
}

void kill_command_now(const command_run *command) {
    pass_signal(command, SIGKILL);
}
