// The supervision loop, one wait per turn. Each turn works out what it is
// waiting for, waits for it once in ppoll, then acts on what came in.
// - A signal is a readable signalfd: SIGTERM, SIGCHLD and SIGHUP (and in
//   the foreground SIGINT and those passed on) are blocked for the
//   supervisor's whole life, so they queue until the loop reads them, and
//   no handler ever runs between a check and a wait.
// - A line is a readable pipe. Under a flood the pipe is always readable;
//   a turn then reads on for a few milliseconds at most, timed with the
//   coarse clock (no system call), so that the signalfd is looked at again
//   soon whatever the sinks cost.
// - A sink that cannot take more is a descriptor watched for POLLOUT.
// - A deadline is the wait's timeout: the restart delay, the logger's
//   patience, the stop's grace for sinks, the release of the buffer's
//   pages after a burst. The nearest one is the timeout.
// Every step returns what happened; only supervise() returns an ending,
// and the caller shuts down.
#include "supervisor/supervise.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/clock.h"
#include "platform/detach.h"
#include "supervisor/diagnostics.h"
#include "supervisor/run_end.h"
#include "supervisor/shutdown.h"
#include "supervisor/signals.h"
#include "supervisor/spawn.h"

static const long SECOND_NS = 1000000000L;
// After a stop's command has ended, what sinks that block get in all.
static const long STOP_GRACE_NS = 2 * SECOND_NS;
// How long one turn may go on reading a pipe that stays full before the
// signals are looked at again.
static const long READING_PER_TURN_NS = 50L * 1000 * 1000;

static const long NO_DEADLINE = -1;

struct loop_state {
    bool pipe_open = false;     // the current child's stream has not ended
    bool pipe_readable = false; // worth a read without waiting first
    int stops = 0;              // SIGTERMs taken
    bool delaying = false;      // the run is over; a restart is due at `restart_at`
    long restart_at = 0;
    // Once a stop's command has been reaped, only what the pipe held then
    // is relayed (a grandchild may write for ever), and sinks that block
    // get until `stop_deadline`.
    bool draining = false;
    size_t drain_left = 0;
    long stop_deadline = 0;
};

// What a step tells the top of the loop.
struct ending {
    bool ended = false;
    int status = 0;
};

static ending end_with(int status) {
    return ending{true, status};
}

// What one turn waits for: the signals always, first; then whichever of
// the pipe and the sinks matter now, packed, so that the wait names only
// what it waits for. The sinks' descriptors, as many as the relay names,
// come last.
enum watch_role { WATCH_SIGNALS, WATCH_PIPE, WATCH_ROLES };

struct turn_plan {
    pollfd watch[WATCH_ROLES + RELAY_SINKS_MAX];
    nfds_t count = 0;
    int slot[WATCH_ROLES] = {-1, -1}; // where each role sits in `watch`, or -1
    long deadline = NO_DEADLINE;      // monotonic ns; NO_DEADLINE waits without one
    bool at_once = false;             // work is waiting: only look, do not wait
};

static void watch_for(turn_plan *plan, watch_role role, int fd, short events) {
    if (fd == -1) {
        return;
    }
    plan->slot[role] = static_cast<int>(plan->count);
    plan->watch[plan->count++] = pollfd{fd, events, 0};
}

static void nearer(long *deadline, long candidate) {
    if (candidate != NO_DEADLINE && (*deadline == NO_DEADLINE || candidate < *deadline)) {
        *deadline = candidate;
    }
}

static int command_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return EXIT_SIGNAL_BASE + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

static bool can_read(const loop_state *loop) {
    return loop->pipe_open && !loop->delaying && (!loop->draining || loop->drain_left > 0);
}

static size_t pipe_holds(int fd) {
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) == -1 || held < 0) {
        return 0;
    }
    return static_cast<size_t>(held);
}

// The stop's command has ended: from here on the end is bounded.
static void begin_drain(supervisor_state *state, loop_state *loop, long now) {
    loop->draining = true;
    loop->drain_left = loop->pipe_open ? pipe_holds(state->pipe_fds[0]) : 0;
    loop->stop_deadline = now + STOP_GRACE_NS;
    loop->pipe_readable = loop->pipe_open;
}

static void reap(supervisor_state *state, loop_state *loop, long now) {
    bool reaped_any = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == -1 && errno == EINTR) {
            continue;
        }
        if (pid <= 0) {
            // No child left is the normal end of the sweep, but a SIGCHLD
            // that finds none at all is worth a word; except as the first
            // process, where orphans' ends and ours share one SIGCHLD.
            if (pid == -1 && (errno != ECHILD || (!reaped_any && !state->first_process))) {
                diag_warn("waitpid");
            }
            return;
        }
        reaped_any = true;
        if (pid == state->child_pid) {
            state->child_pid = -1;
            state->child_status = status;
            // It never names a process that has ended.
            pidfile_clear(state->child_handle);
            // What it wrote last may be in the pipe still.
            loop->pipe_readable = loop->pipe_open;
            if (loop->stops > 0) {
                begin_drain(state, loop, now);
            }
        }
    }
}

static ending take_stops(supervisor_state *state, loop_state *loop, const signals_seen *seen,
                         long now) {
    if (seen->stops == 0) {
        return ending{};
    }
    bool first = loop->stops == 0;
    loop->stops += seen->stops;
    if (first && loop->delaying) {
        return end_with(EXIT_STOPPED);
    }
    if (first && state->child_pid > 0) {
        kill(state->child_pid, seen->stop_signal);
        // A stopped command could not act on it otherwise.
        kill(state->child_pid, SIGCONT);
    } else if (first) {
        begin_drain(state, loop, now);
    }
    if (loop->stops >= 2) {
        // Asked twice: the command does not get to outlive this.
        kill_command(state);
        return end_with(EXIT_SUPERVISOR_FAILED);
    }
    return ending{};
}

// Signals meant for the command alone (-F): each once, as it came.
static void pass_on(const supervisor_state *state, const sigset_t *forward) {
    if (state->child_pid <= 0) {
        return;
    }
    for (int signo = 1; signo < NSIG; signo++) {
        if (sigismember(forward, signo) == 1) {
            kill(state->child_pid, signo);
        }
    }
}

static ending take_signals(supervisor_state *state, const run_settings *settings, loop_state *loop,
                           long now) {
    signals_seen seen;
    if (signals_read(state->signal_fd, &seen) == -1) {
        diag_warn("signalfd");
        return end_with(EXIT_SUPERVISOR_FAILED);
    }
    if (seen.child_exited) {
        reap(state, loop, now);
    }
    if (seen.hangup && !settings->reopen_on_hup) {
        sigaddset(&seen.forward, SIGHUP);
    } else if (seen.hangup && relay_reopen(&state->relay) == -1) {
        diag_warn("open");
    }
    pass_on(state, &seen.forward);
    return take_stops(state, loop, &seen, now);
}

static void report_sink_failures(const relay_report *report) {
    for (size_t i = 0; i < report->failed_sinks; i++) {
        for (size_t n = 0; n < report->failures[i].count; n++) {
            errno = report->failures[i].error;
            diag_warn("write");
        }
    }
}

static void take_report(const relay_report *report, loop_state *loop) {
    report_sink_failures(report);
    switch (report->event) {
    case RELAY_MORE:
    case RELAY_BLOCKED:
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
    }
}

// Messages the logger missed and never heard of are told here instead.
static void tell_unsaid(supervisor_state *state) {
    char text[160];
    size_t len;
    while ((len = relay_take_unsaid(&state->relay, text, sizeof text)) > 0) {
        diag_warnx("%.*s", static_cast<int>(len), text);
    }
}

// How the command's run ended, and what follows: "; stopping" unless a
// restart does.
static void tell_run_end(const supervisor_state *state, const run_settings *settings,
                         const loop_state *loop) {
    char line[128];
    format_run_end(line, sizeof line, state->child_status,
                   loop->stops > 0 ? 0 : settings->restart_delay);
    diag_notice("%s", line);
}

// The stop's grace is over and a sink still holds pieces: they are
// dropped, with what was still due from the pipe.
static ending give_up_on_sinks(supervisor_state *state, const run_settings *settings,
                               loop_state *loop, long now) {
    if (!loop->draining || now < loop->stop_deadline || !relay_pending(&state->relay)) {
        return ending{};
    }
    tell_run_end(state, settings, loop);
    size_t bytes = 0;
    const char *sink = relay_abandon(&state->relay, &bytes);
    diag_warnx("dropped %zu bytes for %s", bytes + loop->drain_left,
               sink != nullptr ? sink : "no sink");
    return end_with(EXIT_SUPERVISOR_FAILED);
}

static void relay_pipe(supervisor_state *state, loop_state *loop, long now) {
    long stop_reading_at = clock_ns(CLOCK_MONOTONIC_COARSE) + READING_PER_TURN_NS;
    while (loop->pipe_readable && can_read(loop) && !relay_pending(&state->relay)) {
        size_t limit = loop->draining ? loop->drain_left : SIZE_MAX;
        relay_report report = relay_read(&state->relay, state->pipe_fds[0], limit, now);
        if (loop->draining) {
            loop->drain_left -= report.bytes;
        }
        take_report(&report, loop);
        if (clock_ns(CLOCK_MONOTONIC_COARSE) >= stop_reading_at) {
            break;
        }
    }
    if (loop->draining && loop->pipe_open && loop->drain_left == 0 &&
        !relay_pending(&state->relay)) {
        // What the pipe held is in; the unfinished line that a grandchild's
        // open pipe would otherwise hold back goes out as the last piece.
        relay_report report = relay_finish(&state->relay, now);
        take_report(&report, loop);
        loop->pipe_open = false;
    }
}

static void start_run(loop_state *loop) {
    loop->pipe_open = true;
    loop->pipe_readable = true;
    loop->delaying = false;
}

// The run is over once the command has been reaped and its stream has
// ended (on a stop, been drained) and handed out.
static ending end_of_run(supervisor_state *state, const run_settings *settings, loop_state *loop,
                         long now) {
    if (loop->delaying || state->child_pid != -1 || loop->pipe_open ||
        relay_pending(&state->relay)) {
        return ending{};
    }
    tell_run_end(state, settings, loop);
    if (loop->stops > 0 || settings->restart_delay == 0) {
        tell_unsaid(state);
        return end_with(loop->stops > 0 ? EXIT_STOPPED : command_status(state->child_status));
    }
    close(state->pipe_fds[0]);
    state->pipe_fds[0] = -1;
    relay_new_stream(&state->relay);
    loop->delaying = true;
    loop->restart_at = now + settings->restart_delay * SECOND_NS;
    return ending{};
}

static void restart_when_due(supervisor_state *state, const run_settings *settings,
                             loop_state *loop, long now) {
    if (!loop->delaying || now < loop->restart_at) {
        return;
    }
    if (spawn_next_child(state, settings)) {
        start_run(loop);
    } else {
        loop->restart_at = now + settings->restart_delay * SECOND_NS;
    }
}

static turn_plan plan_turn(supervisor_state *state, const loop_state *loop) {
    turn_plan plan;
    watch_for(&plan, WATCH_SIGNALS, state->signal_fd, POLLIN);
    bool pending = relay_pending(&state->relay);
    if (pending && loop->draining) {
        nearer(&plan.deadline, loop->stop_deadline);
    }
    if (!pending && can_read(loop)) {
        if (loop->pipe_readable) {
            plan.at_once = true;
        } else {
            watch_for(&plan, WATCH_PIPE, state->pipe_fds[0], POLLIN);
        }
    }
    // The sinks that wait for room, and what the relay has due by itself.
    plan.count += relay_watch(&state->relay, plan.watch + plan.count, RELAY_SINKS_MAX);
    nearer(&plan.deadline, relay_deadline(&state->relay));
    if (loop->delaying) {
        nearer(&plan.deadline, loop->restart_at);
    }
    return plan;
}

static int wait_once(turn_plan *plan, long now) {
    timespec timeout{0, 0};
    timespec *limit = &timeout;
    if (!plan->at_once) {
        if (plan->deadline == NO_DEADLINE) {
            limit = nullptr;
        } else if (plan->deadline > now) {
            long left = plan->deadline - now;
            timeout = timespec{left / SECOND_NS, left % SECOND_NS};
        }
    }
    return ppoll(plan->watch, plan->count, limit, nullptr);
}

static bool ready(const turn_plan *plan, watch_role role) {
    return plan->slot[role] != -1 && plan->watch[plan->slot[role]].revents != 0;
}

static ending take_turn(supervisor_state *state, const run_settings *settings, loop_state *loop,
                        const turn_plan *plan, long now) {
    if (ready(plan, WATCH_SIGNALS)) {
        ending end = take_signals(state, settings, loop, now);
        if (end.ended) {
            return end;
        }
    }
    relay_report report = relay_step(&state->relay, now);
    take_report(&report, loop);
    if (ready(plan, WATCH_PIPE)) {
        loop->pipe_readable = true;
    }
    ending end = give_up_on_sinks(state, settings, loop, now);
    if (end.ended) {
        return end;
    }
    relay_pipe(state, loop, now);
    end = end_of_run(state, settings, loop, now);
    if (end.ended) {
        return end;
    }
    restart_when_due(state, settings, loop, now);
    return ending{};
}

int supervise(supervisor_state *state, const run_settings *settings) {
    int status = 0;
    if (!spawn_first_child(state, settings, &status)) {
        return status;
    }
    daemon_ready();
    state->started = true;
    loop_state loop;
    start_run(&loop);
    for (;;) {
        turn_plan plan = plan_turn(state, &loop);
        if (wait_once(&plan, clock_ns()) == -1 && errno != EINTR) {
            diag_warn("ppoll");
            return EXIT_SUPERVISOR_FAILED;
        }
        ending end = take_turn(state, settings, &loop, &plan, clock_ns());
        if (end.ended) {
            return end.status;
        }
    }
}
