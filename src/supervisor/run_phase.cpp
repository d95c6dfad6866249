#include "supervisor/run_phase.h"

#include <csignal>
#include <sys/wait.h>

#include "exit_status.h"
#include "supervisor/restart_policy.h"
#include "supervisor/stop_timeout.h"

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

// The leftover clock's requests as the run's actions.
static unsigned as_actions(unsigned left) {
    unsigned todo = ACT_NONE;
    if ((left & LEFT_TERM) != 0) {
        todo |= ACT_TERM_LEFTOVERS;
    }
    if ((left & LEFT_KILL) != 0) {
        todo |= ACT_KILL_LEFTOVERS;
    }
    if ((left & LEFT_STUCK) != 0) {
        todo |= ACT_WARN_STUCK;
    }
    return todo;
}

static void tell_once(decision *d) {
    if (!d->next.told) {
        d->next.told = true;
        d->todo |= ACT_TELL_RUN_END;
    }
}

static void release_once(decision *d) {
    if (!d->next.released) {
        d->next.released = true;
        d->todo |= ACT_RELEASE;
    }
}

static void end_with(decision *d, int status) {
    tell_once(d);
    release_once(d);
    d->todo |= ACT_SAY_DROPPED;
    d->next.phase = run_phase::ended;
    d->next.exit_status = status;
}

// A start that failed ends with its own status, unless a stop asked for
// the end first.
static int stop_status(const run_state &state) {
    if (state.failed) {
        return EXIT_SUPERVISOR_FAILED;
    }
    bool start_failed =
        state.failure != start_failure::none && state.failure != start_failure::stopped;
    return start_failed ? EXIT_NOT_READY : EXIT_STOPPED;
}

// A run that failed its readiness is ended as a stop ends one, whole and
// at once, not heard out as a command that ends by itself.
static bool ends_as_a_stop(const run_state &state) {
    return state.stops > 0 || state.failure != start_failure::none ||
           state.cause == end_cause::not_ready || state.cause == end_cause::unready_error;
}

// Only a restarted run goes on after its readiness failed: the first one
// fails the start, and a stop ends the supervisor.
static bool restarts_after_the_stop(const run_state &state) {
    return state.stops == 0 && state.failure == start_failure::none;
}

static void to_delay(decision *d, long now, const run_rules &rules) {
    run_state &next = d->next;
    tell_once(d);
    d->todo |= ACT_CLOSE_STREAM;
    next.phase = run_phase::delaying;
    next.delay_ns = restart_delay_ns(rules, next);
    next.restart_at = now + next.delay_ns;
}

static void stop_over(decision *d, long now, const run_rules &rules) {
    if (restarts_after_the_stop(d->next)) {
        to_delay(d, now, rules);
        return;
    }
    end_with(d, stop_status(d->next));
}

// A stop's end once the command has ended: its leftovers first, then what
// the pipe holds at that moment (a descendant that escaped may write for
// ever), with a grace for sinks that block; asked twice, nothing waits.
static void see_stop_out(decision *d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d->next;
    bool remain = event.leftovers_remain;
    bool kill_now = next.hurried || next.timed_out || next.unready_killed;
    d->todo |= as_actions(kill_now ? leftovers_hurry(&next.leftovers, remain, now)
                                   : leftovers_begin(&next.leftovers, remain, now));
    if (!leftovers_settled(&next.leftovers)) {
        return;
    }
    if (next.hurried) {
        end_with(d, stop_status(next));
        return;
    }
    if (event.stream_open && !next.drain_measured) {
        next.drain_measured = true;
        next.drain_deadline =
            next.last_at != NO_DEADLINE ? next.last_at : now + rules.stop_grace_ns;
        d->todo |= ACT_MEASURE_DRAIN;
        return;
    }
    if (event.stream_open && event.drain_left == 0 && !event.pending) {
        // What the pipe held is in; the unfinished line that an escaped
        // descendant's open pipe would otherwise hold back goes out last.
        d->todo |= ACT_FINISH_STREAM;
        return;
    }
    if (!event.stream_open && !event.pending) {
        stop_over(d, now, rules);
    }
}

// The command ended by itself: its stream is heard out, however long a
// descendant that shares the pipe keeps it open; then its leftovers are
// ended, and the supervisor ends or the next run is due.
static void see_run_out(decision *d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d->next;
    if (event.stream_open || event.pending) {
        return;
    }
    d->todo |= as_actions(leftovers_begin(&next.leftovers, event.leftovers_remain, now));
    if (rules.restart_delay_ns == 0) {
        tell_once(d);
        if (leftovers_settled(&next.leftovers)) {
            end_with(d, command_status(next.wait_status));
        }
        return;
    }
    to_delay(d, now, rules);
}

// Two generations of the service never run side by side: the next run
// waits for the last one's leftovers as well as for its delay.
static void see_delay_out(decision *d, long now) {
    run_state &next = d->next;
    if (!leftovers_settled(&next.leftovers)) {
        return;
    }
    if (next.stops > 0) {
        end_with(d, stop_status(next));
        return;
    }
    release_once(d);
    if (now < next.restart_at) {
        return;
    }
    // The start was told of at the first run; the backoff goes on from
    // the last delay.
    run_state fresh;
    fresh.phase = run_phase::starting;
    fresh.start_pending = false;
    fresh.delay_ns = next.delay_ns;
    next = fresh;
    d->todo |= ACT_SPAWN;
}

// Whatever the event, the run then goes as far as its facts let it.
static decision progress(decision d, const run_event &event, long now, const run_rules &rules) {
    if (d.next.phase == run_phase::draining) {
        if (ends_as_a_stop(d.next)) {
            see_stop_out(&d, event, now, rules);
        } else {
            see_run_out(&d, event, now, rules);
        }
    }
    if (d.next.phase == run_phase::delaying) {
        see_delay_out(&d, now);
    }
    return d;
}

// The start's outcome, once: told as a success, or as the failure it was.
static void tell_start(decision *d, start_failure failure) {
    run_state &next = d->next;
    if (!next.start_pending) {
        return;
    }
    next.start_pending = false;
    next.failure = failure;
    d->todo |= failure == start_failure::none ? ACT_TELL_READY : ACT_FAIL_START;
}

static void become_ready(decision *d) {
    run_state &next = d->next;
    next.phase = run_phase::running;
    next.ready = true;
    next.ready_at = NO_DEADLINE;
    tell_start(d, start_failure::none);
}

static bool awaits_ready(const run_state &state) {
    return state.phase == run_phase::starting && state.ready_at != NO_DEADLINE;
}

// Not ready in time, or an error reported instead: the command is asked
// to end, and gets SIGKILL with the rest of the run a grace later.
static void fail_readiness(decision *d, end_cause cause, long now, const run_rules &rules) {
    run_state &next = d->next;
    next.cause = cause;
    next.ready_waited_s =
        static_cast<int>((next.ready_at - next.started_at + 500000000L) / 1000000000L);
    next.ready_at = NO_DEADLINE;
    next.phase = run_phase::stopping;
    next.stop_signal = SIGTERM;
    next.unready_kill_at = now + rules.unready_grace_ns;
    d->todo |= ACT_PASS_STOP;
    tell_start(d, cause == end_cause::not_ready ? start_failure::not_ready
                                                : start_failure::reported_error);
}

static decision on_started(decision d, long now, const run_rules &rules) {
    run_state &next = d.next;
    if (next.phase != run_phase::starting) {
        return d;
    }
    next.started_at = now;
    if (rules.ready_timeout_ns == 0) {
        become_ready(&d);
    } else {
        next.ready_at = now + rules.ready_timeout_ns;
    }
    return d;
}

static decision on_readiness(decision d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d.next;
    if (!awaits_ready(next)) {
        return d;
    }
    switch (event.kind) {
    case event_kind::ready:
        become_ready(&d);
        break;
    case event_kind::reported_error:
        next.reported_error = event.error;
        fail_readiness(&d, end_cause::unready_error, now, rules);
        break;
    case event_kind::extend:
        if (now + event.extend_ns > next.ready_at) {
            next.ready_at = now + event.extend_ns;
        }
        break;
    default:
        break;
    }
    return d;
}

static decision on_stop(decision d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d.next;
    next.stops++;
    if (next.stops == 1) {
        next.stop_signal = event.signo;
        next.timeout_at = stop_timeout_at(rules.stop_timeout_ns, now);
        next.ready_at = NO_DEADLINE;
        tell_start(&d, start_failure::stopped);
        d.todo |= ACT_TELL_STOPPING;
        if (next.phase == run_phase::delaying) {
            next.cause = end_cause::delay_stop;
            next.told = false;
        }
    } else if (!next.hurried) {
        // Asked twice: nothing of the run gets to outlive this.
        next.second_signal = event.signo;
        next.hurried = true;
        next.failed = true;
        if (next.phase == run_phase::stopping) {
            next.cause = end_cause::second_stop;
            d.todo |= ACT_KILL;
        }
    }
    if (next.phase == run_phase::starting || next.phase == run_phase::running) {
        next.phase = run_phase::stopping;
        d.todo |= ACT_PASS_STOP;
    }
    if (next.phase == run_phase::delaying && next.hurried) {
        d.todo |= as_actions(leftovers_hurry(&next.leftovers, event.leftovers_remain, now));
    }
    return progress(d, event, now, rules);
}

// -k: SIGKILL for everything, and the sinks get a last second.
static void time_out(decision *d, const run_event &event, long now) {
    run_state &next = d->next;
    next.timeout_at = NO_DEADLINE;
    next.failed = true;
    next.last_at = now + STOP_TIMEOUT_LAST_NS;
    next.timed_out = true;
    if (next.phase == run_phase::stopping) {
        // The command's group, while the command still keeps its id, and
        // the orphans already here; the rest once the command has ended,
        // when its children have come to us.
        next.cause = end_cause::stop_timeout;
        d->todo |= ACT_KILL | ACT_KILL_LEFTOVERS;
        return;
    }
    d->todo |= as_actions(leftovers_hurry(&next.leftovers, event.leftovers_remain, now));
    if (next.drain_measured) {
        next.drain_deadline = next.last_at;
    }
}

// Not ready within the grace either: SIGKILL for the command, and for
// its leftovers now if it has ended, else once it has.
static void kill_unready(decision *d, const run_event &event, long now) {
    run_state &next = d->next;
    next.unready_kill_at = NO_DEADLINE;
    if (command_exists(next.phase)) {
        next.unready_killed = true;
        d->todo |= ACT_KILL | ACT_KILL_LEFTOVERS;
        return;
    }
    d->todo |= as_actions(leftovers_hurry(&next.leftovers, event.leftovers_remain, now));
}

static decision on_deadline(decision d, const run_event &event, long now, const run_rules &rules) {
    run_state &next = d.next;
    if (awaits_ready(next) && now >= next.ready_at) {
        fail_readiness(&d, end_cause::not_ready, now, rules);
    }
    if (next.unready_kill_at != NO_DEADLINE && now >= next.unready_kill_at) {
        kill_unready(&d, event, now);
    }
    if (next.timeout_at != NO_DEADLINE && now >= next.timeout_at) {
        time_out(&d, event, now);
    }
    if (next.last_at != NO_DEADLINE && now >= next.last_at) {
        // Out of time for good: what is still held is dropped.
        if (!leftovers_settled(&next.leftovers)) {
            d.todo |= ACT_WARN_STUCK;
        }
        if (event.pending) {
            d.todo |= ACT_ABANDON;
        }
        end_with(&d, EXIT_SUPERVISOR_FAILED);
        return d;
    }
    d.todo |= as_actions(leftovers_tick(&next.leftovers, event.leftovers_remain, false, now));
    if (next.phase == run_phase::draining && next.drain_measured && now >= next.drain_deadline &&
        event.pending) {
        // The grace is over and a sink still holds pieces: they are dropped,
        // with what was still due from the pipe.
        d.todo |= ACT_ABANDON;
        if (restarts_after_the_stop(next)) {
            to_delay(&d, now, rules);
            return progress(d, event, now, rules);
        }
        end_with(&d, EXIT_SUPERVISOR_FAILED);
        return d;
    }
    return progress(d, event, now, rules);
}

decision on_event(const run_state &now_state, const run_event &event, long now,
                  const run_rules &rules) {
    decision d;
    d.next = now_state;
    run_state &next = d.next;
    if (next.phase == run_phase::ended) {
        return d;
    }
    switch (event.kind) {
    case event_kind::started:
        return on_started(d, now, rules);
    case event_kind::start_failed:
        if (next.phase == run_phase::starting) {
            next.phase = run_phase::delaying;
            next.leftovers.stage = leftover_stage::done;
            next.released = true;
            next.delay_ns = restart_delay_ns(rules, next);
            next.restart_at = now + next.delay_ns;
        }
        return d;
    case event_kind::stop:
        return on_stop(d, event, now, rules);
    case event_kind::pass_on:
        if (command_exists(next.phase)) {
            d.todo |= ACT_PASS_ON;
        }
        return d;
    case event_kind::reopen:
        d.todo |= ACT_REOPEN;
        return d;
    case event_kind::command_ended:
        if (!command_exists(next.phase)) {
            return d;
        }
        next.wait_status = event.wait_status;
        next.ended_at = now;
        if (awaits_ready(next) && next.start_pending) {
            // What it left gets the same bound as a run not ready.
            tell_start(&d, start_failure::ended);
            next.unready_kill_at = now + rules.unready_grace_ns;
        }
        next.ready_at = NO_DEADLINE;
        next.phase = run_phase::draining;
        return progress(d, event, now, rules);
    case event_kind::leftover_ended:
        d.todo |= as_actions(leftovers_tick(&next.leftovers, event.leftovers_remain, true, now));
        return progress(d, event, now, rules);
    case event_kind::deadline:
        return on_deadline(d, event, now, rules);
    case event_kind::stream:
        return progress(d, event, now, rules);
    case event_kind::ready:
    case event_kind::reported_error:
    case event_kind::extend:
        return on_readiness(d, event, now, rules);
    }
    return d;
}

static void nearer(long *deadline, long candidate) {
    if (candidate != NO_DEADLINE && (*deadline == NO_DEADLINE || candidate < *deadline)) {
        *deadline = candidate;
    }
}

long run_deadline(const run_state &state, bool pending) {
    long deadline = NO_DEADLINE;
    if (state.phase == run_phase::ended) {
        return deadline;
    }
    if (state.phase == run_phase::starting) {
        nearer(&deadline, state.ready_at);
    }
    nearer(&deadline, state.unready_kill_at);
    nearer(&deadline, state.timeout_at);
    nearer(&deadline, state.last_at);
    nearer(&deadline, leftovers_deadline(&state.leftovers));
    if (state.phase == run_phase::draining && state.drain_measured && pending) {
        nearer(&deadline, state.drain_deadline);
    }
    if (state.phase == run_phase::delaying && leftovers_settled(&state.leftovers) &&
        state.stops == 0) {
        nearer(&deadline, state.restart_at);
    }
    return deadline;
}

bool run_reads(const run_state &state) {
    return state.phase != run_phase::delaying && state.phase != run_phase::ended;
}

int run_end_delay_s(const run_state &state) {
    if (state.stops > 0 || state.phase != run_phase::delaying) {
        return 0;
    }
    return static_cast<int>(state.delay_ns / 1000000000L);
}

bool run_ended_unready(const run_state &state, const run_rules &rules) {
    return rules.ready_timeout_ns > 0 && !state.ready && state.cause == end_cause::own;
}
