#include "supervisor/spawn.h"

#include <cerrno>
#include <csignal>
#include <err.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/detach.h"
#include "platform/proc_title.h"
#include "supervisor/diagnostics.h"
#include "supervisor/shutdown.h"

// A deep pipe lets a burst go in while we write the last one out. Where
// the system refuses the size, the default pipe does.
static const int PIPE_WANTED = 1024 * 1024;

static int make_pipe(supervisor_state *state) {
    if (pipe2(state->pipe_fds, O_CLOEXEC) == -1) {
        return -1;
    }
    // Our end only: the command's writes must block as on any pipe.
    if (fcntl(state->pipe_fds[0], F_SETFL, O_NONBLOCK) == -1) {
        int saved = errno;
        close(state->pipe_fds[0]);
        close(state->pipe_fds[1]);
        state->pipe_fds[0] = state->pipe_fds[1] = -1;
        errno = saved;
        return -1;
    }
    (void)fcntl(state->pipe_fds[0], F_SETPIPE_SZ, PIPE_WANTED);
    return 0;
}

static void close_write_end(supervisor_state *state) {
    close(state->pipe_fds[1]);
    state->pipe_fds[1] = -1;
}

static void show_child(const run_settings *settings, pid_t pid) {
    setproctitle("%s[%d]", settings->title, static_cast<int>(pid));
}

// Reads the child's report until its exec closes the channel. Returns the
// bytes read: 0 when the command is running.
static size_t read_report(int fd, char *report, size_t size) {
    size_t held = 0;
    while (held < size - 1) {
        ssize_t got = read(fd, report + held, size - 1 - held);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        held += static_cast<size_t>(got);
    }
    report[held] = '\0';
    return held;
}

static void reap_now(supervisor_state *state, pid_t pid) {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    state->child_pid = -1;
}

void spawn_first_child(supervisor_state *state, const run_settings *settings) {
    if (make_pipe(state) == -1) {
        fail_start(state, settings, EXIT_USAGE, true, "pipe");
    }
    // One channel both ways: the child waits on it for the go-ahead, and
    // reports on it why its command could not start; its exec closes it.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == -1) {
        fail_start(state, settings, EXIT_USAGE, true, "socketpair");
    }
    pid_t pid = fork();
    if (pid == -1) {
        fail_start(state, settings, EXIT_USAGE, true, "fork");
    }
    if (pid == 0) {
        close(channel[0]);
        launch_links links;
        links.pipe_read = state->pipe_fds[0];
        links.pipe_write = state->pipe_fds[1];
        links.report_fd = channel[1];
        links.go_fd = state->child_handle != nullptr ? channel[1] : -1;
        exec_command(&state->plan, &links);
    }
    close(channel[1]);
    close_write_end(state);
    state->child_pid = pid;
    // Written before the command may start, so that a pidfile that cannot
    // be written stops the start instead of leaving a command nobody can
    // find.
    if (state->child_handle != nullptr) {
        if (pidfile_write_pid(state->child_handle, pid) == -1) {
            int saved = errno;
            kill(pid, SIGKILL);
            reap_now(state, pid);
            errno = saved;
            fail_start(state, settings, EXIT_PIDFILE_OPEN, true, "pidfile ``%s''",
                       settings->child_pidfile);
        }
        char go = 1;
        (void)!write(channel[0], &go, 1);
    }
    char report[1200];
    size_t len = read_report(channel[0], report, sizeof report);
    close(channel[0]);
    if (len > 0) {
        reap_now(state, pid);
        pidfile_clear(state->child_handle);
        int status = static_cast<unsigned char>(report[0]);
        daemon_fail(status, report + 1);
        shutdown_and_exit(state, settings, status);
    }
    show_child(settings, pid);
    daemon_ready();
}

bool spawn_next_child(supervisor_state *state, const run_settings *settings) {
    if (make_pipe(state) == -1) {
        diag_warn("pipe");
        return false;
    }
    pid_t pid = fork();
    if (pid == -1) {
        diag_warn("fork");
        close(state->pipe_fds[0]);
        close(state->pipe_fds[1]);
        state->pipe_fds[0] = state->pipe_fds[1] = -1;
        return false;
    }
    if (pid == 0) {
        launch_links links;
        links.pipe_read = state->pipe_fds[0];
        links.pipe_write = state->pipe_fds[1];
        links.print_failure = true;
        exec_command(&state->plan, &links);
    }
    close_write_end(state);
    state->child_pid = pid;
    if (state->child_handle != nullptr && pidfile_write_pid(state->child_handle, pid) == -1) {
        diag_warn("pidfile ``%s''", settings->child_pidfile);
    }
    show_child(settings, pid);
    return true;
}
