#include "supervisor/shutdown.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

static void close_if_open(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

void kill_command(supervisor_state *state) {
    if (state->child_pid <= 0) {
        return;
    }
    kill(state->child_pid, SIGKILL);
    int status = 0;
    while (waitpid(state->child_pid, &status, 0) == -1 && errno == EINTR) {
    }
    state->child_pid = -1;
    state->child_status = status;
}

void shutdown_and_exit(supervisor_state *state, const run_settings *settings, int status) {
    kill_command(state);
    if (state->started) {
        file_sink_close(&state->sinks.file);
    } else {
        // A failed start leaves nothing behind, not even an empty log.
        file_sink_discard(&state->sinks.file);
    }
    close_if_open(&state->pipe_fds[0]);
    close_if_open(&state->pipe_fds[1]);
    close_if_open(&state->signal_fd);
    if (settings->use_syslog) {
        syslog_sink_close(&state->sinks.syslog);
    }
    pidfile_remove(state->child_handle);
    state->child_handle = nullptr;
    pidfile_remove(state->supervisor_handle);
    state->supervisor_handle = nullptr;
    std::exit(status);
}
