#include "supervisor/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/daemon.h"
#include "platform/exec_marker.h"
#include "platform/proc_title.h"
#include "platform/start_report.h"
#include "supervisor/diagnostics.h"
#include "supervisor/start_failure.h"

// A deep pipe lets a burst go in while we write the last one out. Where
// the system refuses the size, the default pipe does.
static const int PIPE_WANTED = 1024 * 1024;

// The read end is the command's stream, kept; the write end goes to the
// child and is closed here once it has been forked.
struct new_pipe {
    int read_end = -1;
    int write_end = -1;
};

static void close_pipe(new_pipe *p) {
    close(p->read_end);
    close(p->write_end);
    p->read_end = p->write_end = -1;
}

static int make_pipe(new_pipe *p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        return -1;
    }
    p->read_end = fds[0];
    p->write_end = fds[1];
    // Our end only: the command's writes must block as on any pipe.
    if (fcntl(p->read_end, F_SETFL, O_NONBLOCK) == -1) {
        int saved = errno;
        close_pipe(p);
        errno = saved;
        return -1;
    }
    (void)fcntl(p->read_end, F_SETPIPE_SZ, PIPE_WANTED);
    return 0;
}

// The child holds the write end now; ours would keep the stream open.
static void hand_over(new_pipe *p, command_run *command, pid_t pid) {
    close(p->write_end);
    command->pipe_fd = p->read_end;
    command->pid = pid;
}

static void show_child(const run_settings *settings, pid_t pid) {
    setproctitle("%s[%d]", settings->title, static_cast<int>(pid));
}

// The command leads a group of its own, so that its leftovers can be told
// apart from ours and a terminal's ^C reaches it once, through us. The
// child makes the same call before its exec; after the exec the kernel
// refuses ours, which is then no longer needed.
static void give_own_group(pid_t pid) {
    (void)setpgid(pid, pid);
}

// The start has failed: the child has ended or is about to, and the
// invoker's answer waits on its status.
static int reap_now(command_run *command) {
    int status = 0;
    while (waitpid(command->pid, &status, 0) == -1 && errno == EINTR) {
    }
    command->pid = -1;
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

// The channel has closed with no failure reported: the child has reached
// its exec, or died before it, which its name tells (platform/exec_marker).
// Only a failure that is sure is one: a child still running has exec'd.
static bool exec_reached(command_run *command, const start_report *report) {
    if (report->received) {
        return true;
    }
    if (report->read_error != 0) {
        // Whatever the child did, it does no more: the start is ours to end.
        kill(command->pid, SIGKILL);
        (void)reap_now(command);
        errno = report->read_error;
        report_start_failure(EXIT_USAGE, true, "read");
        return false;
    }
    int wait_status = 0;
    exec_outcome outcome = exec_marker_check(command->pid, &wait_status);
    if (outcome == EXEC_RUNNING || outcome == EXEC_DONE) {
        return true;
    }
    // Without /proc, a child killed by a signal is taken for one that did
    // not get to its exec: every other end before it is reported.
    if (outcome == EXEC_UNKNOWN && !WIFSIGNALED(wait_status)) {
        return true;
    }
    (void)reap_now(command);
    report_silent_end(wait_status);
    return false;
}

// The go-ahead, once the child pidfile names the child. Should it fail,
// the child waits for nothing: it reads end of stream and leaves.
static int send_go(int channel) {
    char go = 1;
    for (;;) {
        ssize_t put = write(channel, &go, 1);
        if (put == 1) {
            return 0;
        }
        if (put == -1 && errno != EINTR) {
            return -1;
        }
    }
}

// A start that cannot go on: the child is killed and reaped before the
// invoker is told, so that nothing of it runs on.
static void abandon_child(command_run *command, int channel, int error) {
    kill(command->pid, SIGKILL);
    (void)reap_now(command);
    close(channel);
    errno = error;
}

bool spawn_first_child(const launch_plan *plan, const run_settings *settings,
                       held_pidfiles *pidfiles, command_run *command, int *status) {
    *status = EXIT_USAGE;
    new_pipe p;
    if (make_pipe(&p) == -1) {
        report_start_failure(EXIT_USAGE, true, "pipe");
        return false;
    }
    // One channel both ways: the child waits on it for the go-ahead, and
    // reports on it how its exec went.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == -1) {
        report_start_failure(EXIT_USAGE, true, "socketpair");
        close_pipe(&p);
        return false;
    }
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == -1) {
        report_start_failure(EXIT_USAGE, true, "fork");
        close(channel[0]);
        close(channel[1]);
        close_pipe(&p);
        return false;
    }
    if (pid == 0) {
        close(channel[0]);
        launch_links links;
        links.pipe_read = p.read_end;
        links.pipe_write = p.write_end;
        links.report_fd = channel[1];
        links.go_fd = pidfiles->child != nullptr ? channel[1] : -1;
        links.supervisor = supervisor;
        links.own_group = true;
        exec_command(plan, &links);
    }
    give_own_group(pid);
    close(channel[1]);
    hand_over(&p, command, pid);
    // Written before the command may start, so that a pidfile that cannot
    // be written stops the start instead of leaving a command nobody can
    // find.
    if (pidfiles->child != nullptr) {
        if (pidfile_write_pid(pidfiles->child, pid) == -1) {
            abandon_child(command, channel[0], errno);
            report_start_failure(EXIT_PIDFILE_OPEN, true, "pidfile ``%s''",
                                 settings->child_pidfile);
            *status = EXIT_PIDFILE_OPEN;
            return false;
        }
        if (send_go(channel[0]) == -1) {
            abandon_child(command, channel[0], errno);
            pidfile_clear(pidfiles->child);
            report_start_failure(EXIT_USAGE, true, "write");
            return false;
        }
    }
    start_report report;
    start_report_read(channel[0], &report);
    close(channel[0]);
    if (!exec_reached(command, &report)) {
        pidfile_clear(pidfiles->child);
        return false;
    }
    if (report.received) {
        (void)reap_now(command);
        pidfile_clear(pidfiles->child);
        daemon_fail(report.status, report.message);
        *status = report.status;
        return false;
    }
    show_child(settings, pid);
    return true;
}

bool spawn_next_child(const launch_plan *plan, const run_settings *settings,
                      held_pidfiles *pidfiles, command_run *command) {
    new_pipe p;
    if (make_pipe(&p) == -1) {
        diag_warn("pipe");
        return false;
    }
    pid_t supervisor = getpid();
    pid_t pid = fork();
    if (pid == -1) {
        diag_warn("fork");
        close_pipe(&p);
        return false;
    }
    if (pid == 0) {
        launch_links links;
        links.pipe_read = p.read_end;
        links.pipe_write = p.write_end;
        links.print_failure = true;
        links.supervisor = supervisor;
        links.own_group = true;
        exec_command(plan, &links);
    }
    give_own_group(pid);
    hand_over(&p, command, pid);
    if (pidfiles->child != nullptr && pidfile_write_pid(pidfiles->child, pid) == -1) {
        diag_warn("pidfile ``%s''", settings->child_pidfile);
    }
    show_child(settings, pid);
    return true;
}
