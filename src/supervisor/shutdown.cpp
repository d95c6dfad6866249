#include "supervisor/shutdown.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor/leftovers.h"

static void close_if_open(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

// Past the loop nothing waits for the command's end as an event: the
// shutdown waits for it here.
static void kill_command(command_run *command) {
    if (command->pid <= 0) {
        return;
    }
    kill(command->pid, SIGKILL);
    int status = 0;
    while (waitpid(command->pid, &status, 0) == -1 && errno == EINTR) {
    }
    command->pid = -1;
    command->wait_status = status;
}

// The loop has seen the leftovers of every run out; what is still there
// now (after a failure, or what was stuck) is killed, without a wait: it
// must not outlive us. As the first process of a pid namespace everything
// in it descends from us.
static void kill_what_is_left(const command_run *command, bool first_process) {
    if (first_process) {
        kill(-1, SIGKILL);
    } else {
        (void)leftovers_signal(command, SIGKILL, false);
    }
}

void shutdown_and_exit(supervisor_state *state, const run_settings *, int status) {
    kill_what_is_left(&state->command, state->first_process);
    kill_command(&state->command);
    if (state->started) {
        relay_close_sinks(&state->relay);
    } else {
        // A failed start leaves nothing behind, not even an empty log.
        relay_discard_sinks(&state->relay);
    }
    close_if_open(&state->command.pipe_fd);
    close_if_open(&state->signal_fd);
    readiness_close(&state->ready);
    host_notify_close(&state->host);
    if (state->reported) {
        pidfile_remove(state->pidfiles.child);
        pidfile_remove(state->pidfiles.supervisor);
    } else {
        // A pidfile that was there before the failed start keeps its bytes.
        pidfile_discard(state->pidfiles.child);
        pidfile_discard(state->pidfiles.supervisor);
    }
    state->pidfiles.child = nullptr;
    state->pidfiles.supervisor = nullptr;
    std::exit(status);
}
