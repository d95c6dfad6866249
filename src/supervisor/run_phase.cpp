#include "supervisor/run_phase.h"

#include <sys/wait.h>

#include "exit_status.h"
#include "supervisor/restart_policy.h"

static int command_status(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return EXIT_SIGNAL_BASE + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

static bool command_exists(run_phase phase) {
    return phase == run_phase::starting || phase == run_phase::running ||
           phase == run_phase::stopping;
}

static decision end_with(decision d, int status) {
    d.next.phase = run_phase::ended;
    d.next.exit_status = status;
    return d;
}

// The stop's command has ended: from here on the end is bounded. Only what
// the pipe holds now is read (a grandchild may write for ever), and sinks
// that block get the grace.
static void bound_drain(decision *d, long now, const run_rules &rules) {
    d->next.phase = run_phase::draining;
    d->next.drain_deadline = now + rules.stop_grace_ns;
    d->todo |= ACT_MEASURE_DRAIN;
}

static decision on_stop(decision d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d.next;
    bool first = next.stops++ == 0;
    if (first) {
        next.stop_signal = event.signo;
    }
    switch (next.phase) {
    case run_phase::starting:
    case run_phase::running:
        next.phase = run_phase::stopping;
        d.todo |= ACT_PASS_STOP;
        return d;
    case run_phase::stopping:
        // Asked twice: the command does not get to outlive this.
        if (!next.killed) {
            next.killed = true;
            d.todo |= ACT_KILL;
        }
        return d;
    case run_phase::draining:
        if (first) {
            bound_drain(&d, now, rules);
            return d;
        }
        return end_with(d, EXIT_SUPERVISOR_FAILED);
    case run_phase::delaying:
        return end_with(d, EXIT_STOPPED);
    case run_phase::ended:
        break;
    }
    return d;
}

static decision on_command_end(decision d, const run_event &event, long now,
                               const run_rules &rules) {
    run_state &next = d.next;
    next.wait_status = event.wait_status;
    if (next.phase == run_phase::stopping && next.killed) {
        return end_with(d, EXIT_SUPERVISOR_FAILED);
    }
    if (next.phase == run_phase::stopping) {
        bound_drain(&d, now, rules);
        return d;
    }
    // Ended by itself: its stream is heard out, however long a descendant
    // that shares the pipe keeps it open.
    next.phase = run_phase::draining;
    return d;
}

// The run is over once the command has ended and its stream has ended (on
// a stop, been drained) and every piece has been handed out.
static decision on_stream(decision d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d.next;
    if (next.phase != run_phase::draining) {
        return d;
    }
    bool open = event.stream_open;
    if (open && next.stops > 0 && event.drain_left == 0 && !event.pending) {
        // What the pipe held is in; the unfinished line that a grandchild's
        // open pipe would otherwise hold back goes out as the last piece.
        d.todo |= ACT_FINISH_STREAM;
        return d;
    }
    if (open || event.pending) {
        return d;
    }
    d.todo |= ACT_TELL_RUN_END;
    if (next.stops > 0 || rules.restart_delay_ns == 0) {
        d.todo |= ACT_SAY_DROPPED;
        return end_with(d, next.stops > 0 ? EXIT_STOPPED : command_status(next.wait_status));
    }
    d.todo |= ACT_CLOSE_STREAM;
    next.phase = run_phase::delaying;
    next.restart_at = now + restart_delay_ns(rules);
    return d;
}

static decision on_deadline(decision d, const run_event &event, long now) {
    run_state &next = d.next;
    if (next.phase == run_phase::draining && next.drain_deadline != NO_DEADLINE &&
        now >= next.drain_deadline && event.pending) {
        // The grace is over and a sink still holds pieces: they are dropped,
        // with what was still due from the pipe.
        d.todo |= ACT_TELL_RUN_END | ACT_ABANDON;
        return end_with(d, EXIT_SUPERVISOR_FAILED);
    }
    if (next.phase == run_phase::delaying && now >= next.restart_at) {
        next.phase = run_phase::starting;
        next.restart_at = NO_DEADLINE;
        d.todo |= ACT_SPAWN;
    }
    return d;
}

decision on_event(const run_state &now_state, const run_event &event, long now,
                  const run_rules &rules) {
    decision d;
    d.next = now_state;
    if (now_state.phase == run_phase::ended) {
        return d;
    }
    switch (event.kind) {
    case event_kind::started:
        if (d.next.phase == run_phase::starting) {
            d.next.phase = run_phase::running;
        }
        return d;
    case event_kind::start_failed:
        if (d.next.phase == run_phase::starting) {
            d.next.phase = run_phase::delaying;
            d.next.restart_at = now + restart_delay_ns(rules);
        }
        return d;
    case event_kind::stop:
        return on_stop(d, event, now, rules);
    case event_kind::pass_on:
        if (command_exists(d.next.phase)) {
            d.todo |= ACT_PASS_ON;
        }
        return d;
    case event_kind::reopen:
        d.todo |= ACT_REOPEN;
        return d;
    case event_kind::command_ended:
        if (command_exists(d.next.phase)) {
            return on_command_end(d, event, now, rules);
        }
        return d;
    case event_kind::leftover_ended:
        return d;
    case event_kind::deadline:
        return on_deadline(d, event, now);
    case event_kind::stream:
        return on_stream(d, event, now, rules);
    }
    return d;
}

long run_deadline(const run_state &state, bool pending) {
    switch (state.phase) {
    case run_phase::draining:
        return pending ? state.drain_deadline : NO_DEADLINE;
    case run_phase::delaying:
        return state.restart_at;
    default:
        return NO_DEADLINE;
    }
}

bool run_reads(const run_state &state) {
    return state.phase != run_phase::delaying && state.phase != run_phase::ended;
}

bool run_drain_bounded(const run_state &state) {
    return state.phase == run_phase::draining && state.stops > 0;
}

int run_end_delay_s(const run_state &state, const run_rules &rules) {
    if (state.stops > 0) {
        return 0;
    }
    return static_cast<int>(restart_delay_ns(rules) / 1000000000L);
}
