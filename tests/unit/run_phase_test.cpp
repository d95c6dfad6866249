// The run's phase against every event, as a table of phase × event: what
// each pair leads to and what the loop is told to do. A row names the
// facts that matter to it (a first or a second stop, a stream still open,
// pieces still pending); the table holds every pair at least once.
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>

#include "cases.h"
#include "exit_status.h"
#include "supervisor/run_phase.h"

namespace {

const long NOW = 1000;
const long DELAY = 5L * 1000 * 1000 * 1000;
const long GRACE = 2L * 1000 * 1000 * 1000;

const run_rules RESTARTING{DELAY, GRACE};
const run_rules ONCE{0, GRACE};

int exited(int code) {
    return (code & 0xff) << 8;
}

run_state in(run_phase phase, int stops = 0) {
    run_state state;
    state.phase = phase;
    state.stops = stops;
    state.stop_signal = stops > 0 ? SIGTERM : 0;
    state.wait_status = exited(3);
    if (phase == run_phase::draining && stops > 0) {
        state.drain_deadline = NOW - 1;
    }
    if (phase == run_phase::delaying) {
        state.restart_at = NOW;
    }
    return state;
}

run_state killed_in_stopping() {
    run_state state = in(run_phase::stopping, 2);
    state.killed = true;
    return state;
}

run_event ev(event_kind kind, bool open = false, bool pending = false, size_t drain_left = 0) {
    run_event event;
    event.kind = kind;
    event.signo = kind == event_kind::stop ? SIGTERM : SIGUSR1;
    event.wait_status = exited(7);
    event.stream_open = open;
    event.pending = pending;
    event.drain_left = drain_left;
    return event;
}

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

const phase_case CASES[] = {
    // starting: forked, the start not yet known.
    {"starting_started", in(P::starting), ev(E::started), RESTARTING, P::running, ACT_NONE, 0},
    {"starting_start_failed", in(P::starting), ev(E::start_failed), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"starting_stop", in(P::starting), ev(E::stop), RESTARTING, P::stopping, ACT_PASS_STOP, 0},
    {"starting_pass_on", in(P::starting), ev(E::pass_on), RESTARTING, P::starting, ACT_PASS_ON, 0},
    {"starting_reopen", in(P::starting), ev(E::reopen), RESTARTING, P::starting, ACT_REOPEN, 0},
    {"starting_command_ended", in(P::starting), ev(E::command_ended), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"starting_leftover_ended", in(P::starting), ev(E::leftover_ended), RESTARTING, P::starting,
     ACT_NONE, 0},
    {"starting_deadline", in(P::starting), ev(E::deadline), RESTARTING, P::starting, ACT_NONE, 0},
    {"starting_stream", in(P::starting), ev(E::stream), RESTARTING, P::starting, ACT_NONE, 0},

    // running: the command runs; its stream may end before it does.
    {"running_started", in(P::running), ev(E::started), RESTARTING, P::running, ACT_NONE, 0},
    {"running_start_failed", in(P::running), ev(E::start_failed), RESTARTING, P::running, ACT_NONE,
     0},
    {"running_stop", in(P::running), ev(E::stop), RESTARTING, P::stopping, ACT_PASS_STOP, 0},
    {"running_pass_on", in(P::running), ev(E::pass_on), RESTARTING, P::running, ACT_PASS_ON, 0},
    {"running_reopen", in(P::running), ev(E::reopen), RESTARTING, P::running, ACT_REOPEN, 0},
    {"running_command_ended", in(P::running), ev(E::command_ended, true), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"running_leftover_ended", in(P::running), ev(E::leftover_ended), RESTARTING, P::running,
     ACT_NONE, 0},
    {"running_deadline", in(P::running), ev(E::deadline, false, true), RESTARTING, P::running,
     ACT_NONE, 0},
    {"running_stream_ended", in(P::running), ev(E::stream), RESTARTING, P::running, ACT_NONE, 0},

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
    {"stopping_command_ended", in(P::stopping, 1), ev(E::command_ended, true), RESTARTING,
     P::draining, ACT_MEASURE_DRAIN, 0},
    {"stopping_killed_command_ended", killed_in_stopping(), ev(E::command_ended), RESTARTING,
     P::ended, ACT_NONE, EXIT_SUPERVISOR_FAILED},
    {"stopping_leftover_ended", in(P::stopping, 1), ev(E::leftover_ended), RESTARTING, P::stopping,
     ACT_NONE, 0},
    {"stopping_deadline", in(P::stopping, 1), ev(E::deadline, true, true), RESTARTING, P::stopping,
     ACT_NONE, 0},
    {"stopping_stream", in(P::stopping, 1), ev(E::stream), RESTARTING, P::stopping, ACT_NONE, 0},

    // draining: the command has ended; its stream goes out.
    {"draining_started", in(P::draining), ev(E::started), RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_start_failed", in(P::draining), ev(E::start_failed), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_first_stop_bounds_it", in(P::draining), ev(E::stop, true), RESTARTING, P::draining,
     ACT_MEASURE_DRAIN, 0},
    {"draining_second_stop", in(P::draining, 1), ev(E::stop, true), RESTARTING, P::ended, ACT_NONE,
     EXIT_SUPERVISOR_FAILED},
    {"draining_pass_on_has_no_command", in(P::draining), ev(E::pass_on), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_reopen", in(P::draining), ev(E::reopen), RESTARTING, P::draining, ACT_REOPEN, 0},
    {"draining_command_ended_again", in(P::draining), ev(E::command_ended), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_leftover_ended", in(P::draining), ev(E::leftover_ended, true), RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_unbounded_has_no_deadline", in(P::draining), ev(E::deadline, true, true), RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_grace_over_with_pending", in(P::draining, 1), ev(E::deadline, false, true),
     RESTARTING, P::ended, ACT_TELL_RUN_END | ACT_ABANDON, EXIT_SUPERVISOR_FAILED},
    {"draining_grace_over_nothing_pending", in(P::draining, 1), ev(E::deadline, true, false, 9),
     RESTARTING, P::draining, ACT_NONE, 0},
    {"draining_stream_still_open", in(P::draining), ev(E::stream, true), RESTARTING, P::draining,
     ACT_NONE, 0},
    {"draining_stream_pending", in(P::draining), ev(E::stream, false, true), RESTARTING,
     P::draining, ACT_NONE, 0},
    {"draining_stream_over_restarts", in(P::draining), ev(E::stream), RESTARTING, P::delaying,
     ACT_TELL_RUN_END | ACT_CLOSE_STREAM, 0},
    {"draining_stream_over_no_restart", in(P::draining), ev(E::stream), ONCE, P::ended,
     ACT_TELL_RUN_END | ACT_SAY_DROPPED, 3},
    {"draining_stream_over_after_stop", in(P::draining, 1), ev(E::stream), RESTARTING, P::ended,
     ACT_TELL_RUN_END | ACT_SAY_DROPPED, EXIT_STOPPED},
    {"draining_bounded_drain_done", in(P::draining, 1), ev(E::stream, true), RESTARTING,
     P::draining, ACT_FINISH_STREAM, 0},
    {"draining_bounded_drain_not_done", in(P::draining, 1), ev(E::stream, true, false, 100),
     RESTARTING, P::draining, ACT_NONE, 0},

    // delaying: the run is over; the next starts at the deadline.
    {"delaying_started", in(P::delaying), ev(E::started), RESTARTING, P::delaying, ACT_NONE, 0},
    {"delaying_start_failed", in(P::delaying), ev(E::start_failed), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_stop", in(P::delaying), ev(E::stop), RESTARTING, P::ended, ACT_NONE, EXIT_STOPPED},
    {"delaying_pass_on_has_no_command", in(P::delaying), ev(E::pass_on), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_reopen", in(P::delaying), ev(E::reopen), RESTARTING, P::delaying, ACT_REOPEN, 0},
    {"delaying_command_ended", in(P::delaying), ev(E::command_ended), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_leftover_ended", in(P::delaying), ev(E::leftover_ended), RESTARTING, P::delaying,
     ACT_NONE, 0},
    {"delaying_deadline_due", in(P::delaying), ev(E::deadline), RESTARTING, P::starting, ACT_SPAWN,
     0},
    {"delaying_stream", in(P::delaying), ev(E::stream), RESTARTING, P::delaying, ACT_NONE, 0},

    // ended: nothing moves it.
    {"ended_started", in(P::ended), ev(E::started), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_start_failed", in(P::ended), ev(E::start_failed), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_stop", in(P::ended), ev(E::stop), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_pass_on", in(P::ended), ev(E::pass_on), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_reopen", in(P::ended), ev(E::reopen), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_command_ended", in(P::ended), ev(E::command_ended), RESTARTING, P::ended, ACT_NONE, 0},
    {"ended_leftover_ended", in(P::ended), ev(E::leftover_ended), RESTARTING, P::ended, ACT_NONE,
     0},
    {"ended_deadline", in(P::ended), ev(E::deadline, false, true), RESTARTING, P::ended, ACT_NONE,
     0},
    {"ended_stream", in(P::ended), ev(E::stream), RESTARTING, P::ended, ACT_NONE, 0},
};

class PhaseTable : public testing::TestWithParam<phase_case> {};

TEST_P(PhaseTable, LeadsToItsPhaseWithItsActions) {
    const phase_case &c = GetParam();
    decision d = on_event(c.from, c.event, NOW, c.rules);
    EXPECT_EQ(static_cast<int>(d.next.phase), static_cast<int>(c.next));
    EXPECT_EQ(d.todo, c.todo);
    if (c.next == run_phase::ended && c.from.phase != run_phase::ended) {
        EXPECT_EQ(d.next.exit_status, c.exit_status);
    }
}

INSTANTIATE_TEST_SUITE_P(RunPhase, PhaseTable, testing::ValuesIn(CASES), case_name());

// A table with a pair left out would let a new phase or event go in
// without anyone deciding what it does there.
TEST(RunPhase, TheTableHoldsEveryPhaseAgainstEveryEvent) {
    std::set<std::pair<int, int>> seen;
    for (const phase_case &c : CASES) {
        seen.insert({static_cast<int>(c.from.phase), static_cast<int>(c.event.kind)});
    }
    for (int phase = 0; phase <= static_cast<int>(run_phase::ended); phase++) {
        for (int kind = 0; kind <= static_cast<int>(event_kind::stream); kind++) {
            EXPECT_TRUE(seen.count({phase, kind}) == 1)
                << "phase " << phase << " has no row for event " << kind;
        }
    }
}

TEST(RunPhase, DeadlinesAreSetFromTheEventsClock) {
    decision stopped =
        on_event(in(run_phase::stopping, 1), ev(event_kind::command_ended, true), NOW, RESTARTING);
    EXPECT_EQ(stopped.next.drain_deadline, NOW + GRACE);
    decision over = on_event(in(run_phase::draining), ev(event_kind::stream), NOW, RESTARTING);
    EXPECT_EQ(over.next.restart_at, NOW + DELAY);
    decision failed =
        on_event(in(run_phase::starting), ev(event_kind::start_failed), NOW, RESTARTING);
    EXPECT_EQ(failed.next.restart_at, NOW + DELAY);
}

TEST(RunPhase, ARestartIsNotStartedBeforeItsTime) {
    run_state delaying = in(run_phase::delaying);
    delaying.restart_at = NOW + 1;
    decision early = on_event(delaying, ev(event_kind::deadline), NOW, RESTARTING);
    EXPECT_EQ(static_cast<int>(early.next.phase), static_cast<int>(run_phase::delaying));
    EXPECT_EQ(early.todo, ACT_NONE);
    EXPECT_EQ(run_deadline(delaying, false), NOW + 1);
}

TEST(RunPhase, TheDrainsGraceIsADeadlineOnlyWhileSinksHoldPieces) {
    run_state draining = in(run_phase::draining, 1);
    EXPECT_EQ(run_deadline(draining, true), draining.drain_deadline);
    // Without pieces held, a deadline in the past would wake every turn.
    EXPECT_EQ(run_deadline(draining, false), NO_DEADLINE);
    EXPECT_EQ(run_deadline(in(run_phase::running), true), NO_DEADLINE);
}

// The first stop's signal is what the command gets, whichever comes later.
TEST(RunPhase, TheFirstStopsSignalIsKept) {
    run_event interrupt = ev(event_kind::stop);
    interrupt.signo = SIGINT;
    decision first = on_event(in(run_phase::running), interrupt, NOW, RESTARTING);
    decision second = on_event(first.next, ev(event_kind::stop), NOW, RESTARTING);
    EXPECT_EQ(second.next.stop_signal, SIGINT);
    EXPECT_EQ(second.next.stops, 2);
}

// Whatever the order the loop hears them in, a stop ends the run without
// a restart, and the run-end line says so.
TEST(RunPhase, AStopAndTheCommandsEndInEitherOrderEndWithoutARestart) {
    run_state a = on_event(in(run_phase::running), ev(event_kind::stop), NOW, RESTARTING).next;
    a = on_event(a, ev(event_kind::command_ended), NOW, RESTARTING).next;
    run_state b =
        on_event(in(run_phase::running), ev(event_kind::command_ended), NOW, RESTARTING).next;
    b = on_event(b, ev(event_kind::stop), NOW, RESTARTING).next;
    for (const run_state &s : {a, b}) {
        EXPECT_TRUE(run_drain_bounded(s));
        EXPECT_EQ(run_end_delay_s(s, RESTARTING), 0);
        decision over = on_event(s, ev(event_kind::stream), NOW, RESTARTING);
        EXPECT_EQ(static_cast<int>(over.next.phase), static_cast<int>(run_phase::ended));
        EXPECT_EQ(over.next.exit_status, EXIT_STOPPED);
    }
}

TEST(RunPhase, TheCommandsOwnStatusEndsARunWithoutRestart) {
    run_event killed = ev(event_kind::command_ended);
    killed.wait_status = SIGSEGV;
    run_state s = on_event(in(run_phase::running), killed, NOW, ONCE).next;
    decision over = on_event(s, ev(event_kind::stream), NOW, ONCE);
    EXPECT_EQ(over.next.exit_status, EXIT_SIGNAL_BASE + SIGSEGV);
    EXPECT_EQ(run_end_delay_s(s, RESTARTING), 5);
}

} // namespace
