// The run's phase against every event, as a table of phase × event: what
// each pair leads to and what the loop is told to do. A row names the
// facts that matter to it (a first or a second stop, a stream still open,
// pieces still pending); the table holds every pair at least once.
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "exit_status.h"
#include "supervisor/run_phase.h"
#include "supervisor/stop_timeout.h"

namespace {

// Time is passed to on_event as an argument, so these tests run on made-up nanoseconds and never
// wait. A small number other than 0 leaves room for NOW - 1 and keeps an unset time of 0 distinct
// from it.
const long NOW = 1000;
// Nanoseconds: 5 s is 5,000,000,000, which does not fit a 32-bit int. The L on the first factor
// makes the whole product a long.
const long DELAY = 5L * 1000 * 1000 * 1000;
const long GRACE = 2L * 1000 * 1000 * 1000;

// Chosen unlike the two graces of 2 s, so that a deadline of NOW + TIMEOUT cannot be mistaken for
// one made from a grace.
const long TIMEOUT = 3L * 1000 * 1000 * 1000;
const long READY_WAIT = 10L * 1000 * 1000 * 1000;
const long UNREADY_GRACE = 2L * 1000 * 1000 * 1000;

// The members go by position: restart delay, drain grace, stop timeout, wait for READY=1, grace of
// a run that was not ready, and the longest delay that backoff may reach. A 0 turns the matching
// feature off; the rows with ONCE, for example, end instead of restarting.
const run_rules RESTARTING{DELAY, GRACE, 0};
const run_rules ONCE{0, GRACE, 0};
const run_rules WITH_K{0, GRACE, TIMEOUT};
// -N: each run awaits its READY=1.
const run_rules READY_RESTARTING{DELAY, GRACE, 0, READY_WAIT, UNREADY_GRACE, 0};
const run_rules READY_ONCE{0, GRACE, 0, READY_WAIT, UNREADY_GRACE, 0};

// The exit code goes in bits 8 to 15 of a wait status. States built by in() carry exited(3) and
// events built by ev() carry exited(7), so an expected exit status of 3 or 7 tells which of the
// two was used.
int exited(int code) {
    return (code & 0xff) << 8;
}

// A state of `phase`. In delaying the leftovers are gone unless a row says
// otherwise; in draining they are not asked yet.
run_state in(run_phase phase, int stops = 0) {
    // Members not set here keep the defaults of run_state. The helpers below start from this state
    // and change what their case is about, so an edit here reaches nearly the whole table.
    run_state state;
    state.phase = phase;
    state.stops = stops;
    // A run past its start, or a restarted one: nobody waits on it.
    state.start_pending = false;
    // A run in starting is the one kind that is not ready yet. unready() takes this back for runs
    // that left starting without their READY=1.
    state.ready = phase != run_phase::starting;
    state.stop_signal = stops > 0 ? SIGTERM : 0;
    state.wait_status = exited(3);
    if (phase == run_phase::delaying) {
        state.leftovers.stage = leftover_stage::done;
        // The restart is already due and nothing holds it back, so even a stream event moves this
        // state on to starting. Rows that are to stay in delaying have to put leftovers in the
        // way.
        state.restart_at = NOW;
        // The run-end line has been said, so a restart from here does not carry ACT_TELL_RUN_END.
        // A stop does carry it, as the delay's end by a stop gets a line of its own.
        state.told = true;
    }
    return state;
}

// A stop's drain measured at the command's end, its grace now over.
run_state measured(int stops = 1) {
    // Once the drain is measured, an open stream no longer holds the run: when drain_left reaches
    // 0 the stream is finished. The deadline, one nanosecond ago here, counts only while pieces
    // are pending.
    run_state state = in(run_phase::draining, stops);
    state.drain_measured = true;
    state.drain_deadline = NOW - 1;
    return state;
}

// The state after a second stop has done its work. hurried makes a third stop do nothing and sends
// SIGKILL to leftovers found at the command's end, without a SIGTERM first; failed makes the exit
// status EXIT_SUPERVISOR_FAILED.
run_state killed_in_stopping() {
    run_state state = in(run_phase::stopping, 2);
    state.hurried = true;
    state.failed = true;
    state.cause = end_cause::second_stop;
    return state;
}

// Leftovers asked to end, their grace over at `kill_at`.
run_state asked(run_phase phase, int stops, long kill_at) {
    run_state state = in(phase, stops);
    state.leftovers.stage = leftover_stage::asked;
    state.leftovers.kill_at = kill_at;
    return state;
}

// The stage after asked(). At give_up_at leftovers that are still there no longer hold the run: it
// ends with ACT_WARN_STUCK and keeps the exit status of an ordinary stop.
run_state killed_leftovers(run_phase phase, int stops, long give_up_at) {
    run_state state = in(phase, stops);
    state.leftovers.stage = leftover_stage::killed;
    state.leftovers.give_up_at = give_up_at;
    return state;
}

// One stop was passed on and the stop timeout is due at NOW. It goes with WITH_K, the rules here
// that have such a timeout.
run_state timing_out(run_phase phase) {
    run_state state = in(phase, 1);
    state.timeout_at = NOW;
    return state;
}

// -N: a run forked at NOW - 1 whose READY=1 is due at `due`; the first
// one, whose outcome the invoker waits for, or a restarted one.
run_state awaiting(long due, bool first) {
    // start_pending is what separates the two kinds: with it set, readiness gives ACT_TELL_READY
    // and a failure gives ACT_FAIL_START. A restarted run takes the same phases with neither
    // action. A due of NO_DEADLINE is a run whose started event has not come yet.
    run_state state = in(run_phase::starting);
    state.start_pending = first;
    state.started_at = NOW - 1;
    state.ready_at = due;
    return state;
}

// A run that was not ready, its SIGTERM sent; SIGKILL due at `kill_at`.
run_state unready(run_phase phase, long kill_at, start_failure failure = start_failure::none) {
    // stops stays 0 although a SIGTERM was sent: the supervisor ended this run, nobody asked it to
    // stop. So a restart may still follow. It is `failure` that rules one out, and that is set for
    // a first run only.
    run_state state = in(phase);
    state.ready = false;
    state.cause = end_cause::not_ready;
    state.failure = failure;
    state.stop_signal = SIGTERM;
    state.unready_kill_at = kill_at;
    return state;
}

// With the leftovers gone and the drain bounded, the stream is the last thing to wait for. One
// stream event, or the drain deadline at NOW + 1, settles where the run goes.
run_state unready_measured(start_failure failure) {
    run_state state = unready(run_phase::draining, NOW + 1, failure);
    state.leftovers.stage = leftover_stage::done;
    state.drain_measured = true;
    state.drain_deadline = NOW + 1;
    return state;
}

// What the loop sees around it when an event comes. The defaults describe a run with nothing left:
// stream over, no pieces pending, no leftovers. A command_ended event with them goes through
// draining in the same call.
struct facts {
    bool open = false;
    bool pending = false;
    size_t drain_left = 0;
    bool remain = false;
};

// Each field is filled whatever the kind is, so an event that used a field of another kind would
// show up as a wrong result. Tests that need another signal, error or extension change it on the
// returned event.
run_event ev(event_kind kind, facts f = {}) {
    run_event event;
    event.kind = kind;
    event.signo = kind == event_kind::stop ? SIGTERM : SIGUSR1;
    event.wait_status = exited(7);
    event.stream_open = f.open;
    event.pending = f.pending;
    event.drain_left = f.drain_left;
    event.leftovers_remain = f.remain;
    event.error = 98;
    // One nanosecond is the smallest extension. At NOW it reaches NOW + 1, which is no later than
    // the deadline awaiting(NOW + 1, ...) already has.
    event.extend_ns = 1;
    return event;
}

const facts OPEN{true, false, 0, false};
const facts PENDING{false, true, 0, false};
const facts REMAIN{false, false, 0, true};

struct phase_case {
    const char *name;
    run_state from;
    run_event event;
    run_rules rules;
    run_phase next;
    unsigned todo;
    int exit_status; // checked when `next` is ended
};

using P = run_phase;
using E = event_kind;

// Pairs of rows often differ in one fact. A stream over in draining with a 5 s delay leads to
// delaying and closes the stream; the same event with ONCE leads to ended, with the command's own
// status 3 and ACT_SAY_DROPPED. The same event with REMAIN tells the run's end but stays in
// draining until the leftovers are gone.
const phase_case CASES[] = {
    // starting: forked, the start not yet known.
    {"starting_started", in(P::starting), ev(E::started), RESTARTING, P::running, ACT_NONE, 0},
    {"starting_start_failed", in(P::starting), ev(E::start_failed), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"starting_stop", in(P::starting), ev(E::stop), RESTARTING, P::stopping,
     ACT_PASS_STOP | ACT_TELL_STOPPING, 0},
    {"starting_pass_on", in(P::starting), ev(E::pass_on), RESTARTING, P::starting, ACT_PASS_ON, 0},
    {"starting_reopen", in(P::starting), ev(E::reopen), RESTARTING, P::starting, ACT_REOPEN, 0},
    {"starting_command_ended", in(P::starting), ev(E::command_ended, OPEN), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"starting_leftover_ended", in(P::starting), ev(E::leftover_ended), RESTARTING, P::starting,
     ACT_NONE, 0},
    {"starting_deadline", in(P::starting), ev(E::deadline), RESTARTING, P::starting, ACT_NONE, 0},
    {"starting_stream", in(P::starting), ev(E::stream), RESTARTING, P::starting, ACT_NONE, 0},
    // Without -N the first run's start is told once the command runs.
    {"starting_started_first_run", awaiting(NO_DEADLINE, true), ev(E::started), RESTARTING,
     P::running, ACT_TELL_READY, 0},
    // -N: the start is the command's READY=1, by its deadline.
    {"starting_started_awaits_ready", awaiting(NO_DEADLINE, true), ev(E::started),
     READY_RESTARTING, P::starting, ACT_NONE, 0},
    {"starting_ready_first_run", awaiting(NOW + 1, true), ev(E::ready), READY_RESTARTING,
     P::running, ACT_TELL_READY, 0},
    {"starting_ready_restarted", awaiting(NOW + 1, false), ev(E::ready), READY_RESTARTING,
     P::running, ACT_NONE, 0},
    {"starting_ready_not_awaited", in(P::starting), ev(E::ready), RESTARTING, P::starting,
     ACT_NONE, 0},
    {"starting_reported_error_first_run", awaiting(NOW + 1, true), ev(E::reported_error),
     READY_RESTARTING, P::stopping, ACT_PASS_STOP | ACT_FAIL_START, 0},
    {"starting_reported_error_restarted", awaiting(NOW + 1, false), ev(E::reported_error),
     READY_RESTARTING, P::stopping, ACT_PASS_STOP, 0},
    {"starting_reported_error_not_awaited", in(P::starting), ev(E::reported_error), RESTARTING,
     P::starting, ACT_NONE, 0},
    {"starting_extend", awaiting(NOW + 1, true), ev(E::extend), READY_RESTARTING, P::starting,
     ACT_NONE, 0},
    {"starting_not_ready_in_time_first_run", awaiting(NOW, true), ev(E::deadline),
     READY_RESTARTING, P::stopping, ACT_PASS_STOP | ACT_FAIL_START, 0},
    {"starting_not_ready_in_time_restarted", awaiting(NOW, false), ev(E::deadline),
     READY_RESTARTING, P::stopping, ACT_PASS_STOP, 0},
    {"starting_ready_deadline_not_due", awaiting(NOW + 1, true), ev(E::deadline),
     READY_RESTARTING, P::starting, ACT_NONE, 0},
    {"starting_stop_before_ready_fails_the_start", awaiting(NOW + 1, true), ev(E::stop),
     READY_RESTARTING, P::stopping, ACT_PASS_STOP | ACT_FAIL_START | ACT_TELL_STOPPING, 0},
    // An end before READY=1 fails the first start, and ends its run as a
    // stop does: the leftovers at once, then what the pipe holds.
    {"starting_ended_before_ready_first_run", awaiting(NOW + 1, true),
     ev(E::command_ended, OPEN), READY_RESTARTING, P::draining,
     ACT_FAIL_START | ACT_MEASURE_DRAIN, 0},
    {"starting_ended_before_ready_restarted", awaiting(NOW + 1, false),
     ev(E::command_ended, OPEN), READY_RESTARTING, P::draining, ACT_NONE, 0},

    // running: the command runs; its stream may end before it does, and
    // orphans may come and go: only the command's end ends the run.
    {"running_started", in(P::running), ev(E::started), RESTARTING, P::running, ACT_NONE, 0},
    {"running_start_failed", in(P::running), ev(E::start_failed), RESTARTING, P::running, ACT_NONE,
     0},
    {"running_stop", in(P::running), ev(E::stop), RESTARTING, P::stopping,
     ACT_PASS_STOP | ACT_TELL_STOPPING, 0},
    {"running_pass_on", in(P::running), ev(E::pass_on), RESTARTING, P::running, ACT_PASS_ON, 0},
    {"running_reopen", in(P::running), ev(E::reopen), RESTARTING, P::running, ACT_REOPEN, 0},
    {"running_command_ended", in(P::running), ev(E::command_ended, OPEN), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"running_command_ended_stream_over", in(P::running), ev(E::command_ended), ONCE, P::ended,
     ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, 7},
    {"running_leftover_ended", in(P::running), ev(E::leftover_ended, REMAIN), RESTARTING,
     P::running, ACT_NONE, 0},
    {"running_deadline", in(P::running), ev(E::deadline, PENDING), RESTARTING, P::running, ACT_NONE,
     0},
    {"running_stream_ended", in(P::running), ev(E::stream), RESTARTING, P::running, ACT_NONE, 0},
    {"running_ready_again", in(P::running), ev(E::ready), READY_RESTARTING, P::running, ACT_NONE,
     0},
    {"running_reported_error_after_ready", in(P::running), ev(E::reported_error),
     READY_RESTARTING, P::running, ACT_NONE, 0},
    {"running_extend", in(P::running), ev(E::extend), READY_RESTARTING, P::running, ACT_NONE, 0},

    // stopping: the stop was passed on; a second one kills, once.
    {"stopping_started", in(P::stopping, 1), ev(E::started), RESTARTING, P::stopping, ACT_NONE, 0},
    {"stopping_start_failed", in(P::stopping, 1), ev(E::start_failed), RESTARTING, P::stopping,
     ACT_NONE, 0},
    {"stopping_second_stop", in(P::stopping, 1), ev(E::stop), RESTARTING, P::stopping, ACT_KILL, 0},
    {"stopping_third_stop", killed_in_stopping(), ev(E::stop), RESTARTING, P::stopping, ACT_NONE,
     0},
    {"stopping_pass_on", in(P::stopping, 1), ev(E::pass_on), RESTARTING, P::stopping, ACT_PASS_ON,
     0},
    {"stopping_reopen", in(P::stopping, 1), ev(E::reopen), RESTARTING, P::stopping, ACT_REOPEN, 0},
    {"stopping_command_ended_leftovers_asked", in(P::stopping, 1),
     ev(E::command_ended, {true, false, 0, true}), RESTARTING, P::draining, ACT_TERM_LEFTOVERS, 0},
    {"stopping_command_ended_none_left", in(P::stopping, 1), ev(E::command_ended, OPEN), RESTARTING,
     P::draining, ACT_MEASURE_DRAIN, 0},
    {"stopping_killed_command_ended", killed_in_stopping(), ev(E::command_ended, OPEN), RESTARTING,
     P::ended, ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, EXIT_SUPERVISOR_FAILED},
    {"stopping_killed_command_ended_leftovers_killed", killed_in_stopping(),
     ev(E::command_ended, REMAIN), RESTARTING, P::draining, ACT_KILL_LEFTOVERS, 0},
    {"stopping_leftover_ended", in(P::stopping, 1), ev(E::leftover_ended), RESTARTING, P::stopping,
     ACT_NONE, 0},
    {"stopping_deadline", in(P::stopping, 1), ev(E::deadline, PENDING), RESTARTING, P::stopping,
     ACT_NONE, 0},
    {"stopping_stop_timeout", timing_out(P::stopping), ev(E::deadline, REMAIN), WITH_K, P::stopping,
     ACT_KILL | ACT_KILL_LEFTOVERS, 0},
    {"stopping_stream", in(P::stopping, 1), ev(E::stream), RESTARTING, P::stopping, ACT_NONE, 0},
    {"stopping_ready_too_late", unready(P::stopping, NOW + 1), ev(E::ready), READY_RESTARTING,
     P::stopping, ACT_NONE, 0},
    {"stopping_reported_error", in(P::stopping, 1), ev(E::reported_error), READY_RESTARTING,
     P::stopping, ACT_NONE, 0},
    {"stopping_extend_too_late", unready(P::stopping, NOW + 1), ev(E::extend), READY_RESTARTING,
     P::stopping, ACT_NONE, 0},
    // Not ready, and still there a grace after the SIGTERM.
    {"stopping_unready_killed", unready(P::stopping, NOW), ev(E::deadline), READY_RESTARTING,
     P::stopping, ACT_KILL | ACT_KILL_LEFTOVERS, 0},
    {"stopping_unready_ended_leftovers_killed_at_once",
     [] {
         // The grace after the SIGTERM is already used up, so there is no deadline left. Leftovers
         // found at the command's end get SIGKILL straight away, where an ordinary stop would give
         // them ACT_TERM_LEFTOVERS.
         run_state s = unready(P::stopping, NO_DEADLINE);
         s.unready_killed = true;
         return s;
     }(),
     ev(E::command_ended, {true, false, 0, true}), READY_RESTARTING, P::draining,
     ACT_KILL_LEFTOVERS, 0},

    // draining: the command has ended; its stream and its leftovers are
    // seen out.
    {"draining_started", in(P::draining), ev(E::started, OPEN), RESTARTING, P::draining, ACT_NONE,
     0},
    {"draining_start_failed", in(P::draining), ev(E::start_failed, OPEN), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_first_stop_asks_the_leftovers", asked(P::draining, 0, NOW + 1),
     ev(E::stop, {true, false, 0, true}), RESTARTING, P::draining, ACT_TELL_STOPPING, 0},
    {"draining_first_stop_measures_the_rest", in(P::draining), ev(E::stop, OPEN), RESTARTING,
     P::draining, ACT_TELL_STOPPING | ACT_MEASURE_DRAIN, 0},
    {"draining_second_stop", measured(), ev(E::stop, OPEN), RESTARTING, P::ended,
     ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, EXIT_SUPERVISOR_FAILED},
    {"draining_second_stop_kills_the_leftovers", asked(P::draining, 1, NOW + 1),
     ev(E::stop, REMAIN), RESTARTING, P::draining, ACT_KILL_LEFTOVERS, 0},
    {"draining_pass_on_has_no_command", in(P::draining), ev(E::pass_on, OPEN), RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_reopen", in(P::draining), ev(E::reopen, OPEN), RESTARTING, P::draining, ACT_REOPEN,
     0},
    {"draining_command_ended_again", in(P::draining), ev(E::command_ended, OPEN), RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_newcomer_asked_too", asked(P::draining, 1, NOW + 1), ev(E::leftover_ended, REMAIN),
     RESTARTING, P::draining, ACT_TERM_LEFTOVERS, 0},
    {"draining_newcomer_after_kill_killed_at_once", killed_leftovers(P::draining, 1, NOW + 1),
     ev(E::leftover_ended, REMAIN), RESTARTING, P::draining, ACT_KILL_LEFTOVERS, 0},
    {"draining_last_leftover_ended", asked(P::draining, 1, NOW + 1), ev(E::leftover_ended, OPEN),
     RESTARTING, P::draining, ACT_MEASURE_DRAIN, 0},
    {"draining_leftovers_grace_over", asked(P::draining, 1, NOW), ev(E::deadline, REMAIN),
     RESTARTING, P::draining, ACT_KILL_LEFTOVERS, 0},
    {"draining_leftovers_stuck", killed_leftovers(P::draining, 1, NOW), ev(E::deadline, REMAIN),
     RESTARTING, P::ended, ACT_WARN_STUCK | ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED,
     EXIT_STOPPED},
    {"draining_unbounded_has_no_deadline", in(P::draining), ev(E::deadline, {true, true, 0, false}),
     RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_grace_over_with_pending", measured(), ev(E::deadline, PENDING), RESTARTING, P::ended,
     ACT_ABANDON | ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, EXIT_SUPERVISOR_FAILED},
    {"draining_grace_over_nothing_pending", measured(), ev(E::deadline, {true, false, 9, false}),
     RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_stop_timeout", timing_out(P::draining), ev(E::deadline, REMAIN), WITH_K, P::draining,
     ACT_KILL_LEFTOVERS, 0},
    {"draining_stream_still_open", in(P::draining), ev(E::stream, OPEN), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_stream_pending", in(P::draining), ev(E::stream, PENDING), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_stream_over_restarts", in(P::draining), ev(E::stream), RESTARTING, P::delaying,
     ACT_TELL_RUN_END | ACT_CLOSE_STREAM | ACT_RELEASE, 0},
    {"draining_stream_over_no_restart", in(P::draining), ev(E::stream), ONCE, P::ended,
     ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, 3},
    {"draining_stream_over_leftovers_asked", in(P::draining), ev(E::stream, REMAIN), ONCE,
     P::draining, ACT_TELL_RUN_END | ACT_TERM_LEFTOVERS, 0},
    {"draining_stream_over_after_stop", in(P::draining, 1), ev(E::stream), RESTARTING, P::ended,
     ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, EXIT_STOPPED},
    {"draining_bounded_drain_done", measured(), ev(E::stream, OPEN), RESTARTING, P::draining,
     ACT_FINISH_STREAM, 0},
    {"draining_bounded_drain_not_done", measured(), ev(E::stream, {true, false, 100, false}),
     RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_ready_too_late", unready_measured(start_failure::none), ev(E::ready, OPEN),
     READY_RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_reported_error", in(P::draining), ev(E::reported_error, OPEN), READY_RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_extend", in(P::draining), ev(E::extend, OPEN), READY_RESTARTING, P::draining,
     ACT_NONE, 0},
    // A run that was not ready: its leftovers get SIGKILL at the grace's
    // end; then a restarted run is followed by the next, a first one ends
    // the supervisor with the start's status.
    {"draining_unready_leftovers_killed",
     [] {
         // Two clocks run here and only one is due: the leftovers' own grace ends at NOW + 1, the
         // bound of the unready run at NOW. The kill expected below therefore comes from the
         // second one.
         run_state s = unready(P::draining, NOW);
         s.leftovers.stage = leftover_stage::asked;
         s.leftovers.kill_at = NOW + 1;
         return s;
     }(),
     ev(E::deadline, {true, false, 0, true}), READY_RESTARTING, P::draining, ACT_KILL_LEFTOVERS,
     0},
    {"draining_unready_restarted_is_followed", unready_measured(start_failure::none),
     ev(E::stream), READY_RESTARTING, P::delaying,
     ACT_TELL_RUN_END | ACT_CLOSE_STREAM | ACT_RELEASE, 0},
    {"draining_unready_first_run_ends", unready_measured(start_failure::not_ready), ev(E::stream),
     READY_RESTARTING, P::ended, ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED,
     EXIT_NOT_READY},
    {"draining_first_run_ended_before_ready_ends",
     [] {
         // The cause changes from not_ready to own while the failure stays set. The exit status
         // must still be EXIT_NOT_READY, so it follows from the failure and not from how the
         // command ended.
         run_state s = unready_measured(start_failure::ended);
         s.cause = end_cause::own;
         return s;
     }(),
     ev(E::stream), READY_RESTARTING, P::ended, ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED,
     EXIT_NOT_READY},
    {"draining_unready_sink_grace_over_is_followed",
     [] {
         // The drain deadline moves from NOW + 1 to NOW, so the pending pieces are given up. No
         // stop was asked for and no first start failed, so the next run follows; in measured(),
         // after a stop, the same event ends the supervisor.
         run_state s = unready_measured(start_failure::none);
         s.drain_deadline = NOW;
         return s;
     }(),
     ev(E::deadline, PENDING), READY_RESTARTING, P::delaying,
     ACT_ABANDON | ACT_TELL_RUN_END | ACT_CLOSE_STREAM | ACT_RELEASE, 0},

    // delaying: the run is over; the next starts at the deadline, once the
    // last run's leftovers are gone.
    {"delaying_started", in(P::delaying), ev(E::started), RESTARTING, P::delaying, ACT_NONE, 0},
    {"delaying_start_failed", in(P::delaying), ev(E::start_failed), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_stop", in(P::delaying), ev(E::stop), RESTARTING, P::ended,
     ACT_TELL_STOPPING | ACT_TELL_RUN_END | ACT_RELEASE | ACT_SAY_DROPPED, EXIT_STOPPED},
    {"delaying_stop_waits_for_leftovers", asked(P::delaying, 0, NOW + 1), ev(E::stop, REMAIN),
     RESTARTING, P::delaying, ACT_TELL_STOPPING, 0},
    {"delaying_pass_on_has_no_command", in(P::delaying), ev(E::pass_on), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_reopen", in(P::delaying), ev(E::reopen), RESTARTING, P::delaying, ACT_REOPEN, 0},
    {"delaying_command_ended", in(P::delaying), ev(E::command_ended), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_last_leftover_ended_restarts", asked(P::delaying, 0, NOW + 1), ev(E::leftover_ended),
     RESTARTING, P::starting, ACT_RELEASE | ACT_SPAWN, 0},
    {"delaying_deadline_due", in(P::delaying), ev(E::deadline), RESTARTING, P::starting,
     ACT_RELEASE | ACT_SPAWN, 0},
    {"delaying_deadline_due_leftovers_still_there", asked(P::delaying, 0, NOW + 1),
     ev(E::deadline, REMAIN), RESTARTING, P::delaying, ACT_NONE, 0},
    {"delaying_stream", in(P::delaying), ev(E::stream), RESTARTING, P::starting,
     ACT_RELEASE | ACT_SPAWN, 0},
    {"delaying_ready_of_no_run", asked(P::delaying, 0, NOW + 1), ev(E::ready, REMAIN),
     READY_RESTARTING, P::delaying, ACT_NONE, 0},
    {"delaying_reported_error_of_no_run", asked(P::delaying, 0, NOW + 1),
     ev(E::reported_error, REMAIN), READY_RESTARTING, P::delaying, ACT_NONE, 0},
    {"delaying_extend_of_no_run", asked(P::delaying, 0, NOW + 1), ev(E::extend, REMAIN),
     READY_RESTARTING, P::delaying, ACT_NONE, 0},

    // ended: nothing moves it.
    {"ended_started", in(P::ended), ev(E::started), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_start_failed", in(P::ended), ev(E::start_failed), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_stop", in(P::ended), ev(E::stop), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_pass_on", in(P::ended), ev(E::pass_on), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_reopen", in(P::ended), ev(E::reopen), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_command_ended", in(P::ended), ev(E::command_ended), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_leftover_ended", in(P::ended), ev(E::leftover_ended), RESTARTING, P::ended, ACT_NONE,
     0},
    {"ended_deadline", in(P::ended), ev(E::deadline, PENDING), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_stream", in(P::ended), ev(E::stream), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_ready", in(P::ended), ev(E::ready), READY_RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_reported_error", in(P::ended), ev(E::reported_error), READY_RESTARTING, P::ended,
     ACT_NONE, 0},
    {"ended_extend", in(P::ended), ev(E::extend), READY_RESTARTING, P::ended, ACT_NONE, 0},
};

class PhaseTable : public testing::TestWithParam<phase_case> {};

// on_event gets the time and the rules as arguments and returns the next state along with the
// actions. The test checks that decision alone; nothing here carries the actions out.
TEST_P(PhaseTable, LeadsToItsPhaseWithItsActions) {
    const phase_case &c = GetParam();
    decision d = on_event(c.from, c.event, NOW, c.rules);
    // The casts make a failure print the phases as numbers, in the order the enum declares them.
    EXPECT_EQ(static_cast<int>(d.next.phase), static_cast<int>(c.next));
    EXPECT_EQ(d.todo, c.todo);
    // An exit status is settled on the way into ended. Rows that are in ended from the start carry
    // a 0 that is not compared.
    if (c.next == run_phase::ended && c.from.phase != run_phase::ended) {
        EXPECT_EQ(d.next.exit_status, c.exit_status);
    }
}

INSTANTIATE_TEST_SUITE_P(RunPhase, PhaseTable, testing::ValuesIn(CASES), case_name());

// A table with a pair left out would let a new phase or event go in
// without anyone deciding what it does there.
TEST(RunPhase, TheTableHoldsEveryPhaseAgainstEveryEvent) {
    // A set, because many pairs have several rows that differ in their facts: the second and later
    // ones change nothing. The six phases and twelve kinds used in the table make 72 pairs.
    std::set<std::pair<int, int>> seen;
    for (const phase_case &c : CASES) {
        seen.insert({static_cast<int>(c.from.phase), static_cast<int>(c.event.kind)});
    }
    // Both loops count up from 0 to the last enumerator, so they rely on ended and extend being
    // last and on numbers without gaps. A phase or kind placed after them is reached only once
    // these bounds name it.
    for (int phase = 0; phase <= static_cast<int>(run_phase::ended); phase++) {
        for (int kind = 0; kind <= static_cast<int>(event_kind::extend); kind++) {
            EXPECT_TRUE(seen.count({phase, kind}) == 1)
                << "phase " << phase << " has no row for event " << kind;
        }
    }
}

TEST(RunPhase, DeadlinesAreSetFromTheEventsClock) {
    // A stop has been counted and no leftovers remain, so the drain is measured in this same call
    // and its 2 s grace starts at the command's end: 1000 + 2,000,000,000.
    decision stopped =
        on_event(in(run_phase::stopping, 1), ev(event_kind::command_ended, OPEN), NOW, RESTARTING);
    EXPECT_EQ(stopped.next.drain_deadline, NOW + GRACE);
    decision over = on_event(in(run_phase::draining), ev(event_kind::stream), NOW, RESTARTING);
    EXPECT_EQ(over.next.restart_at, NOW + DELAY);
    // A start that failed goes to delaying too, and waits the full delay as a finished run does. A
    // command that cannot be started is thus not tried again in a tight loop.
    decision failed =
        on_event(in(run_phase::starting), ev(event_kind::start_failed), NOW, RESTARTING);
    EXPECT_EQ(failed.next.restart_at, NOW + DELAY);
    // The timeout counts from the first stop. With the rules' 0, as in the next check, NO_DEADLINE
    // is kept, so a command that ignores its SIGTERM is waited for without end.
    decision stop = on_event(in(run_phase::running), ev(event_kind::stop), NOW, WITH_K);
    EXPECT_EQ(stop.next.timeout_at, NOW + TIMEOUT);
    decision unbounded = on_event(in(run_phase::running), ev(event_kind::stop), NOW, RESTARTING);
    EXPECT_EQ(unbounded.next.timeout_at, NO_DEADLINE);
    decision left = on_event(in(run_phase::stopping, 1), ev(event_kind::command_ended, REMAIN), NOW,
                             RESTARTING);
    // The second argument of run_deadline says whether pieces are pending. The drain is not
    // measured while leftovers remain, so the deadline here is the end of their own grace.
    EXPECT_EQ(run_deadline(left.next, false), NOW + LEFTOVER_GRACE_NS);
}

// The deadline event comes one nanosecond early. The last run is released, as its leftovers are
// gone, but ACT_SPAWN is held back and run_deadline still names NOW + 1, so the loop knows when to
// come again.
TEST(RunPhase, ARestartIsNotStartedBeforeItsTime) {
    run_state delaying = in(run_phase::delaying);
    delaying.restart_at = NOW + 1;
    decision early = on_event(delaying, ev(event_kind::deadline), NOW, RESTARTING);
    EXPECT_EQ(static_cast<int>(early.next.phase), static_cast<int>(run_phase::delaying));
    EXPECT_EQ(early.todo, ACT_RELEASE);
    EXPECT_EQ(run_deadline(delaying, false), NOW + 1);
}

// A deadline in the past that moved nothing would wake every turn.
TEST(RunPhase, EveryDeadlineGivenMovesTheRunWhenItComes) {
    run_state draining = measured();
    EXPECT_EQ(run_deadline(draining, true), draining.drain_deadline);
    // With nothing pending the passed drain deadline is not given at all. Otherwise the loop would
    // wake at once, find nothing to abandon and wake again.
    EXPECT_EQ(run_deadline(draining, false), NO_DEADLINE);
    EXPECT_EQ(run_deadline(in(run_phase::running), true), NO_DEADLINE);
    // The restart waits on the leftovers, whose own deadline is the wait's.
    run_state waiting = asked(run_phase::delaying, 0, NOW + 7);
    waiting.restart_at = NOW;
    EXPECT_EQ(run_deadline(waiting, false), NOW + 7);
    // One state for each source of a deadline: the stop timeout, the leftovers' grace, the time to
    // give them up, and the drain's grace. The first three are due at NOW, the last at NOW - 1.
    const run_state timed[] = {timing_out(run_phase::stopping), asked(run_phase::draining, 1, NOW),
                               killed_leftovers(run_phase::draining, 1, NOW), measured()};
    for (const run_state &s : timed) {
        long due = run_deadline(s, true);
        ASSERT_NE(due, NO_DEADLINE);
        // The event says that the stream is open, pieces are pending and leftovers remain, so that
        // whichever deadline is due finds something to act on. Afterwards the state must name
        // another deadline or none.
        decision d = on_event(s, ev(event_kind::deadline, {true, true, 0, true}), due, WITH_K);
        EXPECT_NE(run_deadline(d.next, true), due) << static_cast<int>(s.phase);
    }
}

// The first stop's signal is what the command gets, whichever comes later;
// the second's names the kill in the run-end line.
TEST(RunPhase, TheStopsSignalsAreKept) {
    // ev() gives a stop SIGTERM. SIGINT in its place shows that the kept signal comes from the
    // event and is not a fixed one.
    run_event interrupt = ev(event_kind::stop);
    interrupt.signo = SIGINT;
    decision first = on_event(in(run_phase::running), interrupt, NOW, RESTARTING);
    // Goes on from the state the first call returned, since the count of stops lives in run_state.
    // From the original state this would be a first stop again.
    decision second = on_event(first.next, interrupt, NOW, RESTARTING);
    EXPECT_EQ(second.next.stop_signal, SIGINT);
    EXPECT_EQ(second.next.second_signal, SIGINT);
    EXPECT_EQ(second.next.stops, 2);
    EXPECT_EQ(static_cast<int>(second.next.cause), static_cast<int>(end_cause::second_stop));
}

// Whatever the order the loop hears them in, a stop ends the run without
// a restart, and the run-end line says so.
TEST(RunPhase, AStopAndTheCommandsEndInEitherOrderEndWithoutARestart) {
    // State a takes the stop first: running, stopping, then draining with the drain measured at
    // the command's end. State b is in draining, unmeasured, when the stop comes, and the stop
    // itself measures it. The checks below hold both to the same outcome.
    run_state a = on_event(in(run_phase::running), ev(event_kind::stop), NOW, RESTARTING).next;
    a = on_event(a, ev(event_kind::command_ended, OPEN), NOW, RESTARTING).next;
    run_state b =
        on_event(in(run_phase::running), ev(event_kind::command_ended, OPEN), NOW, RESTARTING).next;
    b = on_event(b, ev(event_kind::stop, OPEN), NOW, RESTARTING).next;
    for (const run_state &s : {a, b}) {
        EXPECT_TRUE(s.drain_measured);
        EXPECT_EQ(run_end_delay_s(s), 0);
        decision over = on_event(s, ev(event_kind::stream), NOW, RESTARTING);
        EXPECT_EQ(static_cast<int>(over.next.phase), static_cast<int>(run_phase::ended));
        // The command ended with status 7 in both orders, but after a stop the supervisor reports
        // EXIT_STOPPED and not the command's code.
        EXPECT_EQ(over.next.exit_status, EXIT_STOPPED);
    }
}

TEST(RunPhase, TheCommandsOwnStatusEndsARunWithoutRestart) {
    run_event killed = ev(event_kind::command_ended);
    // A bare signal number is the wait status of a command killed by that signal. The exit status
    // becomes EXIT_SIGNAL_BASE plus 11 here, which keeps it apart from a plain exit with code 11.
    killed.wait_status = SIGSEGV;
    decision over = on_event(in(run_phase::running), killed, NOW, ONCE);
    EXPECT_EQ(over.next.exit_status, EXIT_SIGNAL_BASE + SIGSEGV);
    run_state s =
        on_event(in(run_phase::running), ev(event_kind::command_ended, OPEN), NOW, RESTARTING).next;
    // The command has ended but its stream is open, so the run is not over. The delay can be read
    // only after the decision that carries ACT_TELL_RUN_END; before it, the function gives 0.
    EXPECT_EQ(run_end_delay_s(s), 0) << "no run-end line is due yet";
    decision told = on_event(s, ev(event_kind::stream), NOW, RESTARTING);
    ASSERT_NE(told.todo & ACT_TELL_RUN_END, 0u);
    // The rules hold nanoseconds and the line holds seconds: 5,000,000,000 becomes 5.
    EXPECT_EQ(run_end_delay_s(told.next), 5);
}

// -k: out of time, everything is killed, the sinks get their last second,
// and the supervisor ends with 1 even when they had taken everything.
TEST(RunPhase, TheStopTimeoutEndsWithFailureAfterTheLastSecond) {
    // The chain is timeout, command's end, last second. Each step takes the state of the one
    // before, as last_at is set in the first and used in the second.
    decision hit =
        on_event(timing_out(run_phase::stopping), ev(event_kind::deadline, OPEN), NOW, WITH_K);
    EXPECT_EQ(hit.next.last_at, NOW + STOP_TIMEOUT_LAST_NS);
    EXPECT_EQ(static_cast<int>(hit.next.cause), static_cast<int>(end_cause::stop_timeout));
    decision reaped = on_event(hit.next, ev(event_kind::command_ended, OPEN), NOW + 1, WITH_K);
    // The command is reaped at NOW + 1, yet the drain deadline is the last_at set when the timeout
    // hit. Neither the later end nor the 2 s grace gives the sinks more time.
    EXPECT_EQ(reaped.next.drain_deadline, NOW + STOP_TIMEOUT_LAST_NS);
    decision last = on_event(reaped.next, ev(event_kind::deadline, {true, true, 0, false}),
                             NOW + STOP_TIMEOUT_LAST_NS, WITH_K);
    EXPECT_EQ(static_cast<int>(last.next.phase), static_cast<int>(run_phase::ended));
    EXPECT_EQ(last.next.exit_status, EXIT_SUPERVISOR_FAILED);
    EXPECT_NE(last.todo & ACT_ABANDON, 0u);
    // Branches off from the same reaped state: here the stream is over with nothing pending before
    // the last second is up. No output was abandoned, but the stop did run out of time, so the
    // exit status is still the failure.
    decision clean = on_event(reaped.next, ev(event_kind::stream), NOW + 2, WITH_K);
    EXPECT_EQ(clean.next.exit_status, EXIT_SUPERVISOR_FAILED);
}

// -N: the deadline for READY=1 runs from the start; an extension moves it
// only later; a run not ready gets SIGKILL a grace after its SIGTERM.
TEST(RunPhase, TheReadyDeadlineRunsFromTheStartAndIsOnlyExtended) {
    // A default run_state is a first run in starting that has not been started. Unlike awaiting(),
    // it lets the started event set the start time and the deadline itself.
    run_state fresh;
    decision started = on_event(fresh, ev(event_kind::started), NOW, READY_ONCE);
    EXPECT_EQ(started.next.ready_at, NOW + READY_WAIT);
    EXPECT_EQ(run_deadline(started.next, false), NOW + READY_WAIT);
    run_event extend = ev(event_kind::extend);
    extend.extend_ns = READY_WAIT * 2;
    decision later = on_event(started.next, extend, NOW + 5, READY_ONCE);
    // An extension counts from the moment it comes, not from the old deadline: at NOW + 5 with 20
    // s it gives NOW + 5 + 20 s, which is later than NOW + 10 s.
    EXPECT_EQ(later.next.ready_at, NOW + 5 + READY_WAIT * 2);
    extend.extend_ns = 1;
    // One nanosecond asked for at NOW + 6 would mean NOW + 7. That is earlier than the deadline in
    // force, so the deadline stays.
    decision sooner = on_event(later.next, extend, NOW + 6, READY_ONCE);
    EXPECT_EQ(sooner.next.ready_at, later.next.ready_at) << "an extension never shortens";
    long due = sooner.next.ready_at;
    decision failed = on_event(sooner.next, ev(event_kind::deadline), due, READY_ONCE);
    EXPECT_EQ(static_cast<int>(failed.next.failure), static_cast<int>(start_failure::not_ready));
    // The wait ran from NOW to NOW + 5 + 20 s. In whole seconds that is 20, not the 10 s the rules
    // began with, and it is the number a "not ready within" line would show.
    EXPECT_EQ(failed.next.ready_waited_s, 20) << "what was waited for in all";
    // No stop event came: on_event itself chooses the SIGTERM that ACT_PASS_STOP then sends. The
    // grace before SIGKILL counts from the missed deadline.
    EXPECT_EQ(failed.next.stop_signal, SIGTERM);
    EXPECT_EQ(failed.next.unready_kill_at, due + UNREADY_GRACE);
    EXPECT_EQ(run_deadline(failed.next, false), due + UNREADY_GRACE);
    EXPECT_FALSE(failed.next.start_pending) << "the invoker is told once";
}

// What a command that ended before it was ready left behind gets the
// same bound: SIGKILL a grace after the end.
TEST(RunPhase, AnEndBeforeReadyBoundsTheLeftovers) {
    // One event does two things: the invoker hears that the start failed, and the leftovers get
    // their SIGTERM at once. They are not left to run until the stream is over, as after an
    // ordinary end.
    decision d =
        on_event(awaiting(NOW + 1, true), ev(event_kind::command_ended, REMAIN), NOW, READY_ONCE);
    EXPECT_EQ(d.todo, ACT_FAIL_START | ACT_TERM_LEFTOVERS);
    EXPECT_EQ(d.next.unready_kill_at, NOW + UNREADY_GRACE);
    run_rules with_k = READY_ONCE;
    // Only the grace in the rules changes, from 2 s to 3 s, and the bound follows it. on_event
    // takes the bound from this member, so whoever builds the rules puts the -k time there.
    with_k.unready_grace_ns = TIMEOUT;
    decision k =
        on_event(awaiting(NOW + 1, true), ev(event_kind::command_ended, REMAIN), NOW, with_k);
    EXPECT_EQ(k.next.unready_kill_at, NOW + TIMEOUT) << "-k bounds it instead";
    decision due =
        on_event(d.next, ev(event_kind::deadline, REMAIN), d.next.unready_kill_at, READY_ONCE);
    EXPECT_EQ(due.todo, ACT_KILL_LEFTOVERS);
    // The same end in a restarted run. Nobody waits for its start, so it sets no bound and is
    // drained like any other run.
    decision restarted = on_event(awaiting(NOW + 1, false), ev(event_kind::command_ended, REMAIN),
                                  NOW, READY_RESTARTING);
    EXPECT_EQ(restarted.next.unready_kill_at, NO_DEADLINE) << "a later run is heard out";
}

TEST(RunPhase, AnErrorReportedFailsTheStartWithItsNumber) {
    run_event error = ev(event_kind::reported_error);
    // Unlike the 98 that ev() fills in, so the number checked must have come with this event.
    error.error = 111;
    decision d = on_event(awaiting(NOW + 1, true), error, NOW, READY_ONCE);
    EXPECT_EQ(d.next.reported_error, 111);
    EXPECT_EQ(static_cast<int>(d.next.failure), static_cast<int>(start_failure::reported_error));
    EXPECT_EQ(static_cast<int>(d.next.cause), static_cast<int>(end_cause::unready_error));
}

// A first run that was not ready ends the supervisor with status 9 even
// with a restart delay: nothing is restarted behind a failed start.
TEST(RunPhase, AFailedFirstStartIsNotRestarted) {
    // The stream is still open, so the failure set at the command's end has to last through
    // draining until the stream event below decides what follows.
    run_state s = on_event(awaiting(NOW + 1, true), ev(event_kind::command_ended, OPEN), NOW,
                           READY_RESTARTING)
                      .next;
    EXPECT_EQ(static_cast<int>(s.failure), static_cast<int>(start_failure::ended));
    // The rules have a 5 s delay, so a restart would be possible. The failure kept in the state
    // outweighs it.
    EXPECT_TRUE(run_ended_unready(s, READY_RESTARTING));
    decision over = on_event(s, ev(event_kind::stream), NOW, READY_RESTARTING);
    EXPECT_EQ(static_cast<int>(over.next.phase), static_cast<int>(run_phase::ended));
    EXPECT_EQ(over.next.exit_status, EXIT_NOT_READY);
    EXPECT_EQ(over.todo & ACT_SPAWN, 0u);
}

// A stop while the first start is awaited fails the start, for the
// invoker, but the supervisor ends as after any stop.
TEST(RunPhase, AStopBeforeReadyEndsAsAStop) {
    // Two audiences get two answers: failure says stopped, for the invoker waiting on the start,
    // while the exit status checked below is EXIT_STOPPED and not EXIT_NOT_READY.
    decision stop = on_event(awaiting(NOW + 1, true), ev(event_kind::stop), NOW, READY_ONCE);
    EXPECT_EQ(static_cast<int>(stop.next.failure), static_cast<int>(start_failure::stopped));
    // The event says that nothing is left to read or to wait for, so the run goes from stopping to
    // ended in this one call.
    run_state s = on_event(stop.next, ev(event_kind::command_ended), NOW, READY_ONCE).next;
    EXPECT_EQ(static_cast<int>(s.phase), static_cast<int>(run_phase::ended));
    EXPECT_EQ(s.exit_status, EXIT_STOPPED);
}

// The runs as the loop goes through them: each one forked, ended after
// `lasted`, its stream over, its delay waited for.
struct ran {
    // Nanoseconds from the started event to the command's end. The delay that follows a run
    // depends on it when backoff is on.
    long lasted;
    bool ready;
};

// Plays the runs one after another and collects the delay announced after each. One state is
// carried through them all, since the delay reached so far is remembered there. The rules need a
// restart delay, and when they wait for READY=1 the first run must be ready: otherwise its failed
// start would end the supervisor instead of leading to delaying.
std::vector<int> announced_delays(const std::vector<ran> &runs, const run_rules &rules) {
    std::vector<int> delays;
    run_state state;
    long now = NOW;
    for (const ran &r : runs) {
        state = on_event(state, ev(event_kind::started), now, rules).next;
        if (r.ready) {
            state = on_event(state, ev(event_kind::ready), now, rules).next;
        }
        now += r.lasted;
        // With stream, pieces and leftovers all gone, the command's end leads straight to
        // delaying, which the next line checks before the delay is read.
        state = on_event(state, ev(event_kind::command_ended), now, rules).next;
        EXPECT_EQ(static_cast<int>(state.phase), static_cast<int>(run_phase::delaying));
        delays.push_back(run_end_delay_s(state));
        // The clock jumps to the restart time, so the deadline event below is exactly due and the
        // state is back in starting for the next run.
        now = state.restart_at;
        state = on_event(state, ev(event_kind::deadline), now, rules).next;
    }
    return delays;
}

TEST(RunPhase, BackoffDoublesAfterShortRunsAndStartsOverAfterALongOne) {
    const long S = 1000L * 1000 * 1000;
    // The last member is the cap: after 1, 2 and 4 s the doubled delay would be 8 s and is held at
    // 4. The run of 60 s puts it back to 1, and the two short runs after it give 2 and 4.
    run_rules rules{S, GRACE, 0, 0, 0, 4 * S};
    std::vector<ran> runs = {{S, true},      {S, true}, {S, true}, {S, true},
                             {60 * S, true}, {S, true}, {S, true}};
    EXPECT_EQ(announced_delays(runs, rules), (std::vector<int>{1, 2, 4, 4, 1, 2, 4}));
    // Without a cap there is no backoff, and short runs in a row leave the delay at 5 s.
    run_rules plain{5 * S, GRACE, 0};
    EXPECT_EQ(announced_delays({{S, true}, {S, true}, {S, true}}, plain),
              (std::vector<int>{5, 5, 5}));
}

// A run that was never ready was no run of the service, however long.
TEST(RunPhase, ARunNeverReadyCountsAsShort) {
    const long S = 1000L * 1000 * 1000;
    // The wait for READY=1 is an hour, so the third run's 600 s lie well inside it. Had that run
    // counted as long, the last delay would be 1 s; as a short one it goes on from 2 to 4.
    run_rules rules{S, GRACE, 0, 3600 * S, UNREADY_GRACE, 8 * S};
    EXPECT_EQ(announced_delays({{S, true}, {S, true}, {600 * S, false}}, rules),
              (std::vector<int>{1, 2, 4}));
}

// The leftovers' own clock: asked, killed after the grace, given up on a
// second later; a newcomer gets what the others got.
TEST(Leftovers, AreAskedThenKilledThenGivenUpOn) {
    leftover_clock clock;
    EXPECT_EQ(leftovers_begin(&clock, true, NOW), unsigned(LEFT_TERM));
    // Beginning twice is harmless: the clock remembers that the SIGTERM was sent, so a later call
    // does not signal the same processes again.
    EXPECT_EQ(leftovers_begin(&clock, true, NOW), unsigned(LEFT_NONE)) << "asked twice";
    // The second flag makes the tick look at those that remain as possible newcomers, so the
    // signal of the current stage is sent once more. With the flag off and the grace not over, the
    // next tick sends nothing.
    EXPECT_EQ(leftovers_tick(&clock, true, true, NOW + 1), unsigned(LEFT_TERM));
    EXPECT_EQ(leftovers_tick(&clock, true, false, NOW + 1), unsigned(LEFT_NONE));
    // The grace still counts from the first SIGTERM at NOW, not from the newcomer's at NOW + 1. A
    // stream of newcomers therefore cannot put the SIGKILL off.
    EXPECT_EQ(leftovers_deadline(&clock), NOW + LEFTOVER_GRACE_NS);
    EXPECT_EQ(leftovers_tick(&clock, true, false, NOW + LEFTOVER_GRACE_NS), unsigned(LEFT_KILL));
    long kill_time = NOW + LEFTOVER_GRACE_NS;
    EXPECT_EQ(leftovers_tick(&clock, true, true, kill_time + 1), unsigned(LEFT_KILL));
    // SIGKILL has been sent, but a process can take time to go. Until none remain or the time to
    // give up comes, the run has to wait.
    EXPECT_FALSE(leftovers_settled(&clock));
    EXPECT_EQ(leftovers_tick(&clock, true, false, kill_time + LEFTOVER_STUCK_NS),
              unsigned(LEFT_STUCK));
    // Settled means that nobody waits any longer, not that they are gone: the tick above was told
    // that some remain. No deadline is left, so the loop does not wake for them again.
    EXPECT_TRUE(leftovers_settled(&clock));
    EXPECT_EQ(leftovers_deadline(&clock), NO_DEADLINE);
}

TEST(Leftovers, NoneLeftIsDoneAtOnce) {
    leftover_clock none;
    EXPECT_EQ(leftovers_begin(&none, false, NOW), unsigned(LEFT_NONE));
    EXPECT_TRUE(leftovers_settled(&none));
    leftover_clock gone;
    leftovers_begin(&gone, true, NOW);
    // The last one has gone before its grace was over. The clock settles without sending SIGKILL,
    // even though the flag for newcomers is set.
    EXPECT_EQ(leftovers_tick(&gone, false, true, NOW + 1), unsigned(LEFT_NONE));
    EXPECT_TRUE(leftovers_settled(&gone));
    leftover_clock hurried;
    // Hurrying a clock that never began skips the SIGTERM and its grace. The time to give up then
    // counts from this SIGKILL.
    EXPECT_EQ(leftovers_hurry(&hurried, true, NOW), unsigned(LEFT_KILL));
    EXPECT_EQ(leftovers_deadline(&hurried), NOW + LEFTOVER_STUCK_NS);
}

} // namespace
