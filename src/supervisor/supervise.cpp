// The supervision loop, one wait per turn. Each turn works out what it is
// waiting for, waits for it once in ppoll, gathers what came in as events,
// and lets the run's phase decide what each one does (run_phase.h); the
// loop then only carries out the actions it is given.
// - A signal is a readable signalfd: SIGTERM, SIGCHLD and SIGHUP (and in
//   the foreground SIGINT and those passed on) are blocked for the
//   supervisor's whole life, so they queue until the loop reads them, and
//   no handler ever runs between a check and a wait.
// - A line is a readable pipe. Under a flood the pipe is always readable;
//   a turn then reads on for a few milliseconds at most, so that the
//   signalfd is looked at again soon whatever the sinks cost.
// - A sink that cannot take more is a descriptor watched for POLLOUT.
// - With -N, a message of the command's is a readable readiness socket.
// - A deadline is the wait's timeout: the restart delay, the stop's grace
//   for sinks, the deadline for READY=1, and the relay's own. The nearest
//   one is the timeout.
// Nothing in a turn waits for another process or for time: a kill is an
// action, and the reap comes back as an event.
#include "supervisor/supervise.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "exit_status.h"
#include "platform/clock.h"
#include "platform/daemon.h"
#include "supervisor/diagnostics.h"
#include "supervisor/host_notify.h"
#include "supervisor/job_control.h"
#include "supervisor/leftovers.h"
#include "supervisor/readiness.h"
#include "supervisor/reap.h"
#include "supervisor/run_end.h"
#include "supervisor/run_phase.h"
#include "supervisor/signals.h"
#include "supervisor/spawn.h"
#include "supervisor/start_failure.h"
#include "supervisor/stop.h"
#include "supervisor/stream.h"
#include "supervisor/turn_plan.h"

static const long SECOND_NS = 1000000000L;

struct loop {
    supervisor_state *state;
    const run_settings *settings;
    run_rules rules;
    run_state run;
    command_stream stream;
    // Children other than the command, as the last reap found them: an
    // orphan comes to us only when its parent ends, which a reap sees.
    bool leftovers_remain;
};

static run_event facts(const loop *l, event_kind kind) {
    run_event event = stream_facts(&l->stream, &l->state->relay, kind);
    event.leftovers_remain = l->leftovers_remain;
    return event;
}

static void apply(loop *l, const run_event &event, long now);

static run_end_facts end_facts(const loop *l) {
    run_end_facts facts;
    facts.wait_status = l->run.wait_status;
    facts.restart_delay_s = run_end_delay_s(l->run);
    facts.cause = l->run.cause;
    facts.second_signal = l->run.second_signal;
    facts.ready_waited_s = l->run.ready_waited_s;
    facts.reported_error = l->run.reported_error;
    facts.before_ready = run_ended_unready(l->run, l->rules);
    facts.status = l->state->ready.status;
    return facts;
}

// The command's status goes into the line of the run it was given in. A
// failed start's end has been told on standard error as that already.
static void tell_run_end(const loop *l) {
    char line[512];
    format_run_end(line, sizeof line, end_facts(l));
    if (l->run.failure == start_failure::none) {
        diag_notice("%s", line);
    } else {
        diag_notice_logged("%s", line);
    }
    host_notify_status(&l->state->host, line);
    readiness_forget_status(&l->state->ready);
}

// The invoker returns, with this, once the supervisor is gone: the
// command and what it left have been stopped, the pidfiles removed.
static void tell_failed_start(const loop *l) {
    char message[512];
    format_failed_start(message, sizeof message, l->run.failure, end_facts(l));
    report_start_failure(EXIT_NOT_READY, false, "%s", message);
}

// With -N this is the command's READY=1; without, its exec.
static void tell_ready(const loop *l) {
    daemon_ready();
    l->state->reported = true;
    host_notify_ready(&l->state->host);
}

static void reopen_output(supervisor_state *state) {
    if (relay_reopen(&state->relay) == -1) {
        diag_warn("open");
    }
}

static void restart(loop *l, long now) {
    supervisor_state *state = l->state;
    run_event outcome = facts(l, event_kind::started);
    leftovers_forget();
    // What the last run's processes still had to say is theirs.
    readiness_discard(&state->ready);
    if (spawn_next_child(&state->plan, l->settings, &state->pidfiles, &state->command)) {
        stream_begin(&l->stream, state->command.pipe_fd);
        host_notify_status(&state->host, "command restarted");
        outcome.kind = event_kind::started;
    } else {
        outcome.kind = event_kind::start_failed;
    }
    apply(l, outcome, now);
}

// In the order the actions are numbered: a stop is passed on before the
// stream is measured, the run-end line comes before a drop's warning.
static void carry_out(loop *l, unsigned todo, const run_event &event, long now) {
    supervisor_state *state = l->state;
    relay *relay = &state->relay;
    if ((todo & ACT_TELL_READY) != 0) {
        tell_ready(l);
    }
    if ((todo & ACT_FAIL_START) != 0) {
        tell_failed_start(l);
    }
    if ((todo & ACT_TELL_STOPPING) != 0) {
        host_notify_stopping(&state->host);
    }
    if ((todo & ACT_PASS_STOP) != 0) {
        pass_stop(&state->command, l->run.stop_signal);
    }
    if ((todo & ACT_KILL) != 0) {
        kill_command_now(&state->command);
    }
    if ((todo & ACT_PASS_ON) != 0) {
        pass_signal(&state->command, event.signo);
    }
    if ((todo & ACT_REOPEN) != 0) {
        reopen_output(state);
    }
    if ((todo & ACT_KILL_LEFTOVERS) != 0) {
        l->leftovers_remain = leftovers_signal(&state->command, SIGKILL, false) > 0;
    }
    if ((todo & ACT_TERM_LEFTOVERS) != 0) {
        l->leftovers_remain = leftovers_signal(&state->command, SIGTERM, true) > 0;
    }
    if ((todo & ACT_WARN_STUCK) != 0) {
        size_t stuck = leftovers_signal(&state->command, 0, false);
        diag_warnx("%zu leftover processes still there 1 s after SIGKILL; going on", stuck);
    }
    if ((todo & ACT_MEASURE_DRAIN) != 0) {
        stream_bound(&l->stream);
    }
    if ((todo & ACT_TELL_RUN_END) != 0) {
        tell_run_end(l);
    }
    if ((todo & ACT_ABANDON) != 0) {
        stream_abandon(&l->stream, relay);
    }
    if ((todo & ACT_SAY_DROPPED) != 0) {
        stream_say_dropped(relay);
    }
    if ((todo & ACT_CLOSE_STREAM) != 0) {
        stream_close(&l->stream, relay, &state->command.pipe_fd);
    }
    if ((todo & ACT_RELEASE) != 0) {
        command_release(&state->command);
    }
    // What follows from these is decided anew: the stream's end once its
    // rest is out, the new run once it has been forked.
    if ((todo & ACT_FINISH_STREAM) != 0) {
        stream_finish(&l->stream, relay, now);
        apply(l, facts(l, event_kind::stream), now);
    }
    if ((todo & ACT_SPAWN) != 0) {
        restart(l, now);
    }
}

static void apply(loop *l, const run_event &event, long now) {
    decision d = on_event(l->run, event, now, l->rules);
    l->run = d.next;
    carry_out(l, d.todo, event, now);
}

static run_event signal_event(const loop *l, event_kind kind, int signo) {
    run_event event = facts(l, kind);
    event.signo = signo;
    return event;
}

// Messages read in one turn at most; the rest wait for the next.
static const int NOTIFY_PER_TURN = 64;

// What the command's processes said, as events: an error before an
// extension before READY=1, so that a message with all three fails.
static bool read_notifications(loop *l, long now) {
    supervisor_state *state = l->state;
    notify_fields fields;
    int budget = NOTIFY_PER_TURN;
    int got;
    while ((got = readiness_next(&state->ready, state->command.pid, getpid(), &fields, &budget)) ==
           1) {
        run_event event = facts(l, event_kind::reported_error);
        if (fields.error != 0) {
            event.error = fields.error;
            apply(l, event, now);
        }
        if (fields.extend_ns >= 0) {
            event.kind = event_kind::extend;
            event.extend_ns = fields.extend_ns;
            apply(l, event, now);
        }
        if (fields.ready) {
            event.kind = event_kind::ready;
            apply(l, event, now);
        }
    }
    if (got == -1) {
        diag_warn("recvmsg");
        return false;
    }
    return true;
}

// Reaps first, so that a stop that came with the command's end finds it
// ended; then the signals in the order they matter. What the command said
// before it ended is heard before its end.
static bool read_signals(loop *l, long now) {
    supervisor_state *state = l->state;
    signals_seen seen;
    if (signals_read(state->signal_fd, &seen) == -1) {
        diag_warn("signalfd");
        return false;
    }
    if (seen.child_exited) {
        reap_news news = reap_children(&state->command, state->pidfiles.child);
        l->leftovers_remain = news.leftovers_remain;
        if (news.command_ended && !read_notifications(l, now)) {
            return false;
        }
        if (news.command_ended) {
            // What it wrote last may be in the pipe still.
            l->stream.readable = l->stream.open;
            run_event ended = facts(l, event_kind::command_ended);
            ended.wait_status = state->command.wait_status;
            apply(l, ended, now);
        }
        if (news.others > 0) {
            apply(l, facts(l, event_kind::leftover_ended), now);
        }
    }
    if (seen.hangup && l->settings->reopen_on_hup) {
        apply(l, signal_event(l, event_kind::reopen, SIGHUP), now);
    } else if (seen.hangup) {
        sigaddset(&seen.forward, SIGHUP);
    }
    for (int signo = 1; signo < NSIG; signo++) {
        if (sigismember(&seen.forward, signo) == 1) {
            apply(l, signal_event(l, event_kind::pass_on, signo), now);
        }
    }
    for (int signo = 1; signo < NSIG; signo++) {
        if (sigismember(&seen.suspend, signo) == 1) {
            job_suspend(&state->command, signo);
        }
    }
    if (seen.continued) {
        job_continue(&state->command);
    }
    for (int i = 0; i < seen.stops; i++) {
        int signo = i == 0 ? seen.stop_signal : seen.second_stop_signal;
        apply(l, signal_event(l, event_kind::stop, signo), now);
    }
    return true;
}

static turn_plan plan_turn(loop *l) {
    turn_plan plan;
    plan_watch(&plan, WATCH_SIGNALS, l->state->signal_fd, POLLIN);
    plan_watch(&plan, WATCH_NOTIFY, l->state->ready.fd, POLLIN);
    const relay *relay = &l->state->relay;
    stream_plan(&l->stream, relay, run_reads(l->run), &plan);
    plan_deadline(&plan, run_deadline(l->run, relay_pending(relay)));
    return plan;
}

static bool ended(const loop *l) {
    return l->run.phase == run_phase::ended;
}

// One turn; false when the supervisor cannot go on.
static bool run_turn(loop *l) {
    relay *relay = &l->state->relay;
    turn_plan plan = plan_turn(l);
    if (plan_wait(&plan, clock_ns()) == -1) {
        diag_warn("ppoll");
        return false;
    }
    long now = clock_ns();
    // A message sent before a signal came is heard first.
    if (plan_ready(&plan, WATCH_NOTIFY) && !read_notifications(l, now)) {
        return false;
    }
    if (plan_ready(&plan, WATCH_SIGNALS) && !read_signals(l, now)) {
        return false;
    }
    if (ended(l)) {
        return true;
    }
    stream_after_wait(&l->stream, relay, &plan, now);
    apply(l, facts(l, event_kind::deadline), now);
    if (ended(l)) {
        return true;
    }
    stream_relay(&l->stream, relay, run_reads(l->run), now);
    apply(l, facts(l, event_kind::stream), now);
    return true;
}

int supervise(supervisor_state *state, const run_settings *settings) {
    int status = 0;
    if (!spawn_first_child(&state->plan, settings, &state->pidfiles, &state->command, &status)) {
        return status;
    }
    state->started = true;
    loop l{state, settings, run_rules{}, run_state{}, command_stream{}, false};
    l.rules.restart_delay_ns = settings->restart_delay * SECOND_NS;
    l.rules.stop_grace_ns = STOP_GRACE_NS;
    l.rules.stop_timeout_ns = settings->stop_timeout * SECOND_NS;
    l.rules.ready_timeout_ns = settings->ready_timeout * SECOND_NS;
    l.rules.unready_grace_ns =
        settings->stop_timeout > 0 ? l.rules.stop_timeout_ns : UNREADY_GRACE_NS;
    l.rules.backoff_max_ns = settings->backoff_max * SECOND_NS;
    stream_begin(&l.stream, state->command.pipe_fd);
    apply(&l, facts(&l, event_kind::started), clock_ns());
    while (!ended(&l)) {
        if (!run_turn(&l)) {
            return EXIT_SUPERVISOR_FAILED;
        }
    }
    return l.run.exit_status;
}
