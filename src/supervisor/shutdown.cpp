#include "supervisor/shutdown.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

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

// As the first process of a pid namespace, our exit has the kernel kill
// whatever is left in it, without a word. Left to itself it gets a
// SIGTERM first and this long to end.
static const long LEFTOVER_GRACE_NS = 2L * 1000 * 1000 * 1000;

// True once no child is left; reaps every one that has ended.
static bool no_child_left() {
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0 || (pid == -1 && errno == EINTR)) {
            continue;
        }
        return pid == -1 && errno == ECHILD;
    }
}

// Every process of the namespace descends from us, so once we have no
// child the namespace is empty. SIGCHLD is blocked for our whole life, so
// an end between the sweep and the wait is still waiting for us there.
static void end_leftovers() {
    if (no_child_left() || (kill(-1, SIGTERM) == -1 && errno == ESRCH)) {
        return;
    }
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    long deadline = clock_ns() + LEFTOVER_GRACE_NS;
    while (!no_child_left()) {
        long left = deadline - clock_ns();
        if (left <= 0) {
            kill(-1, SIGKILL);
            while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            return;
        }
        timespec timeout{left / 1000000000L, left % 1000000000L};
        (void)sigtimedwait(&child_ended, nullptr, &timeout);
    }
}

void shutdown_and_exit(supervisor_state *state, const run_settings *settings, int status) {
    kill_command(state);
    if (state->first_process) {
        end_leftovers();
    }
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
    if (state->started) {
        pidfile_remove(state->child_handle);
        pidfile_remove(state->supervisor_handle);
    } else {
        // A pidfile that was there before the failed start keeps its bytes.
        pidfile_discard(state->child_handle);
        pidfile_discard(state->supervisor_handle);
    }
    state->child_handle = nullptr;
    state->supervisor_handle = nullptr;
    std::exit(status);
}
