#include "supervisor/supervise.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "supervisor/diagnostics.h"
#include "supervisor/run_end.h"
#include "supervisor/shutdown.h"
#include "supervisor/spawn.h"

// The relay's buffer: reads as large as a deep pipe delivers pay for
// themselves. Page-aligned, so its pages can be given back after a burst;
// never touched, it costs nothing.
static const size_t RELAY_CAPACITY = 256 * 1024;
alignas(4096) static char relay_storage[RELAY_CAPACITY];

// While the pipe is always readable the wait returns at once without
// taking a pending signal, so signals get a window of their own this often.
static const long SIGNAL_WINDOW_NS = 50L * 1000 * 1000;
// A burst's pages are given back once the pipe has been quiet this long.
static const long RELEASE_AFTER_NS = 200L * 1000 * 1000;

struct loop_state {
    bool pipe_open = false;     // the current child's stream has not ended
    bool pipe_readable = false; // worth a read without waiting first
    int blocked_fd = -1;        // a sink the relay waits to take more, or -1
    bool stopping = false;      // the first SIGTERM has been passed on
    bool delaying = false;      // the run is over; a restart is due at `restart_at`
    long restart_at = 0;
    long last_window = 0; // when signals last had a chance to come in
};

static long now_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

static timespec span(long ns) {
    if (ns < 0) {
        ns = 0;
    }
    return timespec{ns / 1000000000L, ns % 1000000000L};
}

static int command_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return EXIT_SIGNAL_BASE + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

static void reap(supervisor_state *state, loop_state *loop) {
    bool reaped_any = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == state->child_pid) {
                state->child_pid = -1;
                state->child_status = status;
                // It never names a process that has ended.
                pidfile_clear(state->child_handle);
                // What it wrote last may be in the pipe still.
                loop->pipe_readable = loop->pipe_open;
            }
            reaped_any = true;
            continue;
        }
        if (pid == -1 && errno == EINTR) {
            continue;
        }
        // No child left is the normal end of the sweep, but a SIGCHLD that
        // finds none at all is worth a word.
        if (pid == -1 && (errno != ECHILD || !reaped_any)) {
            diag_warn("waitpid");
        }
        return;
    }
}

// Everything the handlers flagged since the last wait.
static void take_signals(supervisor_state *state, const run_settings *settings, loop_state *loop) {
    if (stop_requested >= 2) {
        shutdown_and_exit(state, settings, EXIT_SUPERVISOR_FAILED);
    }
    if (child_exited) {
        child_exited = 0;
        reap(state, loop);
    }
    if (reopen_requested) {
        reopen_requested = 0;
        if (file_sink_reopen(&state->sinks.file) == -1) {
            diag_warn("open");
        }
    }
    if (stop_requested && !loop->stopping) {
        loop->stopping = true;
        // Whatever the pipe holds now is relayed before the end.
        loop->pipe_readable = loop->pipe_open;
        if (state->child_pid > 0) {
            kill(state->child_pid, SIGTERM);
            // A stopped command could not act on it otherwise.
            kill(state->child_pid, SIGCONT);
        }
    }
}

// The one place the supervisor's signals get in; the handlers just set
// flags. `fd` -1 waits for signals (and the timeout) alone. Returns the
// poll's result: 0 on timeout, -1 when a signal came in.
static int wait_for(supervisor_state *state, const run_settings *settings, loop_state *loop, int fd,
                    short events, const timespec *timeout) {
    pollfd watch{fd, events, 0};
    int ready = ppoll(fd == -1 ? nullptr : &watch, fd == -1 ? 0 : 1, timeout, &state->mask_wait);
    loop->last_window = now_ns(CLOCK_MONOTONIC_COARSE);
    if (ready == -1 && errno != EINTR) {
        diag_warn("ppoll");
        shutdown_and_exit(state, settings, EXIT_SUPERVISOR_FAILED);
    }
    return ready;
}

static void give_signals_a_window(supervisor_state *state, const run_settings *settings,
                                  loop_state *loop) {
    if (now_ns(CLOCK_MONOTONIC_COARSE) - loop->last_window < SIGNAL_WINDOW_NS) {
        return;
    }
    timespec zero{0, 0};
    wait_for(state, settings, loop, -1, 0, &zero);
}

static void report_sink_failures(const relay_report *report) {
    for (size_t i = 0; i < report->file_failures; i++) {
        errno = report->file_error;
        diag_warn("write");
    }
    if (report->stdout_error != 0) {
        errno = report->stdout_error;
        diag_warn("write");
    }
}

static void take_report(const relay_report *report, loop_state *loop) {
    report_sink_failures(report);
    switch (report->event) {
    case RELAY_MORE:
        break;
    case RELAY_DRY:
        loop->pipe_readable = false;
        break;
    case RELAY_END:
        loop->pipe_open = false;
        loop->pipe_readable = false;
        break;
    case RELAY_READ_FAILED:
        errno = report->error;
        diag_warn("read");
        loop->pipe_open = false;
        loop->pipe_readable = false;
        break;
    case RELAY_BLOCKED:
        loop->blocked_fd = report->wait_fd;
        break;
    }
}

static void start_run(loop_state *loop) {
    loop->pipe_open = true;
    loop->pipe_readable = true;
    loop->delaying = false;
}

// The run is over once the command has been reaped and its stream has
// ended (on a stop, been finished) and handed out.
static bool run_over(const supervisor_state *state, const loop_state *loop) {
    return state->child_pid == -1 && !relay_pending(&state->relay) && !loop->pipe_open;
}

static void end_run(supervisor_state *state, const run_settings *settings, loop_state *loop) {
    char line[128];
    format_run_end(line, sizeof line, state->child_status,
                   loop->stopping ? 0 : settings->restart_delay);
    diag_notice("%s", line);
    if (loop->stopping) {
        shutdown_and_exit(state, settings, EXIT_STOPPED);
    }
    if (settings->restart_delay == 0) {
        shutdown_and_exit(state, settings, command_status(state->child_status));
    }
    close(state->pipe_fds[0]);
    state->pipe_fds[0] = -1;
    loop->pipe_open = false;
    relay_new_stream(&state->relay);
    loop->delaying = true;
    loop->restart_at = now_ns(CLOCK_MONOTONIC) + settings->restart_delay * 1000000000L;
}

static void delay_step(supervisor_state *state, const run_settings *settings, loop_state *loop) {
    if (loop->stopping) {
        shutdown_and_exit(state, settings, EXIT_STOPPED);
    }
    long left = loop->restart_at - now_ns(CLOCK_MONOTONIC);
    if (left > 0) {
        timespec timeout = span(left);
        wait_for(state, settings, loop, -1, 0, &timeout);
        return;
    }
    if (spawn_next_child(state, settings)) {
        start_run(loop);
    } else {
        loop->restart_at = now_ns(CLOCK_MONOTONIC) + settings->restart_delay * 1000000000L;
    }
}

static void relay_step(supervisor_state *state, const run_settings *settings, loop_state *loop) {
    if (relay_pending(&state->relay)) {
        // A signal that comes in first is taken before the sink is tried.
        if (wait_for(state, settings, loop, loop->blocked_fd, POLLOUT, nullptr) > 0) {
            relay_report report = relay_resume(&state->relay);
            take_report(&report, loop);
        }
        return;
    }
    if (loop->pipe_open && loop->pipe_readable) {
        relay_report report = relay_read(&state->relay, state->pipe_fds[0]);
        take_report(&report, loop);
        give_signals_a_window(state, settings, loop);
        return;
    }
    if (loop->stopping && state->child_pid == -1 && loop->pipe_open) {
        // What the pipe held is in; a grandchild may keep it open for
        // ever, so the unfinished line it left goes out as the last piece.
        relay_report report = relay_finish(&state->relay);
        take_report(&report, loop);
        return;
    }
    if (run_over(state, loop)) {
        end_run(state, settings, loop);
        return;
    }
    if (!loop->pipe_open) {
        // The stream has ended; the reaping is still to come.
        wait_for(state, settings, loop, -1, 0, nullptr);
        return;
    }
    // After a burst, wait a little first, and give the buffer's pages back
    // if nothing more comes.
    line_buffer *buffer = &state->relay.buffer;
    bool burst = buffer->touched > buffer->held + 4096;
    timespec release_after = span(RELEASE_AFTER_NS);
    int ready = wait_for(state, settings, loop, state->pipe_fds[0], POLLIN,
                         burst ? &release_after : nullptr);
    if (ready > 0) {
        loop->pipe_readable = true;
    } else if (ready == 0) {
        line_buffer_release(buffer);
    }
}

void supervise(supervisor_state *state, const run_settings *settings) {
    relay_init(&state->relay, &state->sinks, relay_storage, RELAY_CAPACITY);
    spawn_first_child(state, settings);
    loop_state loop;
    start_run(&loop);
    loop.last_window = now_ns(CLOCK_MONOTONIC_COARSE);
    for (;;) {
        take_signals(state, settings, &loop);
        if (loop.delaying) {
            delay_step(state, settings, &loop);
        } else {
            relay_step(state, settings, &loop);
        }
    }
}
