#include "supervisor/shutdown.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

#include "exit_status.h"

static void close_if_open(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

void shutdown_and_exit(supervisor_state *state, const run_settings *settings) {
    close_if_open(&state->output_params.output_fd);
    close_if_open(&state->pipe_fds[0]);
    close_if_open(&state->pipe_fds[1]);
    if (settings->use_syslog) {
        closelog();
    }
    pidfile_remove(state->child_handle);
    state->child_handle = nullptr;
    pidfile_remove(state->supervisor_handle);
    state->supervisor_handle = nullptr;
    // exit, not _exit: what the standard-output sink buffered goes out now.
    std::exit(EXIT_FAILURE_GENERAL);
}
