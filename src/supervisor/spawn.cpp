#include "supervisor/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/detach.h"
#include "platform/proc_title.h"
#include "platform/start_report.h"
#include "supervisor/diagnostics.h"
#include "supervisor/shutdown.h"
#include "supervisor/start_failure.h"

// A deep pipe lets a burst go in while we write the last one out. Where
// the system refuses the size, the default pipe does.
static const int PIPE_WANTED = 1024 * 1024;

static void close_pipe(supervisor_state *state) {
    close(state->pipe_fds[0]);
    close(state->pipe_fds[1]);
    state->pipe_fds[0] = state->pipe_fds[1] = -1;
}

static int make_pipe(supervisor_state *state) {
    if (pipe2(state->pipe_fds, O_CLOEXEC) == -1) {
        return -1;
    }
    // Our end only: the command's writes must block as on any pipe.
    if (fcntl(state->pipe_fds[0], F_SETFL, O_NONBLOCK) == -1) {
        int saved = errno;
        close_pipe(state);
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

// The child makes the same call before its exec; after the exec the
// kernel refuses ours, which is then no longer needed.
static void give_own_group(const run_settings *settings, pid_t pid) {
    if (settings->foreground) {
        (void)setpgid(pid, pid);
    }
}

static int reap_now(supervisor_state *state, pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    state->child_pid = -1;
    return status;
}

// A child that said nothing before its channel closed was killed, or gave
// up, before its exec: the invoker is told what the kernel knows.
static void report_silent_end(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        report_start_failure(EXIT_USAGE, false,
                             "start-up failed: the command was killed by signal %d before it "
                             "started",
                             WTERMSIG(wait_status));
    } else {
        report_start_failure(EXIT_USAGE, false,
                             "start-up failed: the command ended before it started");
    }
}

bool spawn_first_child(supervisor_state *state, const run_settings *settings, int *status) {
    *status = EXIT_USAGE;
    if (make_pipe(state) == -1) {
        report_start_failure(EXIT_USAGE, true, "pipe");
        return false;
    }
    // One channel both ways: the child waits on it for the go-ahead, and
    // reports on it how its exec went.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == -1) {
        report_start_failure(EXIT_USAGE, true, "socketpair");
        return false;
    }
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == -1) {
        report_start_failure(EXIT_USAGE, true, "fork");
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    if (pid == 0) {
        close(channel[0]);
        launch_links links;
        links.pipe_read = state->pipe_fds[0];
        links.pipe_write = state->pipe_fds[1];
        links.report_fd = channel[1];
        links.go_fd = state->child_handle != nullptr ? channel[1] : -1;
        links.supervisor = supervisor;
        links.own_group = settings->foreground;
        exec_command(&state->plan, &links);
    }
    give_own_group(settings, pid);
    close(channel[1]);
    close_write_end(state);
    state->child_pid = pid;
    // Written before the command may start, so that a pidfile that cannot
    // be written stops the start instead of leaving a command nobody can
    // find.
    if (state->child_handle != nullptr) {
        if (pidfile_write_pid(state->child_handle, pid) == -1) {
            int saved = errno;
            kill_command(state);
            close(channel[0]);
            errno = saved;
            report_start_failure(EXIT_PIDFILE_OPEN, true, "pidfile ``%s''",
                                 settings->child_pidfile);
            *status = EXIT_PIDFILE_OPEN;
            return false;
        }
        char go = 1;
        (void)!write(channel[0], &go, 1);
    }
    start_report report;
    start_report_read(channel[0], &report);
    close(channel[0]);
    if (!report.received || report.status != 0) {
        int wait_status = reap_now(state, pid);
        pidfile_clear(state->child_handle);
        if (report.received) {
            daemon_fail(report.status, report.message);
            *status = report.status;
        } else {
            report_silent_end(wait_status);
        }
        return false;
    }
    show_child(settings, pid);
    return true;
}

bool spawn_next_child(supervisor_state *state, const run_settings *settings) {
    if (make_pipe(state) == -1) {
        diag_warn("pipe");
        return false;
    }
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == -1) {
        diag_warn("fork");
        close_pipe(state);
        return false;
    }
    if (pid == 0) {
        launch_links links;
        links.pipe_read = state->pipe_fds[0];
        links.pipe_write = state->pipe_fds[1];
        links.print_failure = true;
        links.supervisor = supervisor;
        links.own_group = settings->foreground;
        exec_command(&state->plan, &links);
    }
    give_own_group(settings, pid);
    close_write_end(state);
    state->child_pid = pid;
    if (state->child_handle != nullptr && pidfile_write_pid(state->child_handle, pid) == -1) {
        diag_warn("pidfile ``%s''", settings->child_pidfile);
    }
    show_child(settings, pid);
    return true;
}
