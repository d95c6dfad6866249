// The life of one supervised run as a phase and the events that move it:
// a pure function decides what each event does in each phase, and the
// loop only gathers events and carries out the actions it is given. No
// clock, descriptor or process is touched here, so a table in a unit test
// covers every pair.
#pragma once

#include <cstddef>

#include "platform/clock.h"
#include "supervisor/leftovers.h"

enum class run_phase {
    starting, // the command has been forked; its start (with -N its READY=1) is not yet known
    running,  // the command runs
    stopping, // a stop was passed on; the command has not ended yet
    draining, // the command has ended; its stream and its leftovers are seen out
    delaying, // the run is over; the next one starts at `restart_at`
    ended,    // the supervisor ends with `exit_status`
};

enum class event_kind {
    started,        // the command was forked and runs
    start_failed,   // a restart could not fork (warned already)
    stop,           // SIGTERM, or SIGINT in the foreground; `signo`
    pass_on,        // a signal meant for the command alone
    reopen,         // SIGHUP with -H
    command_ended,  // the command has ended, with `wait_status`
    leftover_ended, // some other child was reaped
    deadline,       // the turn's clock reading; due deadlines act
    stream,         // what the relay said of the stream this turn
    ready,          // -N: READY=1 from the command's processes
    reported_error, // -N: ERRNO= from them, with `error`
    extend,         // -N: EXTEND_TIMEOUT_USEC= from them, as `extend_ns`
};

// An event, and the facts of the moment it was gathered in.
struct run_event {
    event_kind kind = event_kind::deadline;
    int signo = 0;                 // stop, pass_on
    int wait_status = 0;           // command_ended
    bool stream_open = false;      // the pipe has not ended
    bool pending = false;          // pieces still wait for a sink
    size_t drain_left = 0;         // a measured drain: bytes still to read
    bool leftovers_remain = false; // children other than the command
    int error = 0;                 // reported_error
    long extend_ns = 0;            // extend
};

// What the loop is to do, in this order, as a bit set.
enum run_action : unsigned {
    ACT_NONE = 0,
    ACT_PASS_STOP = 1u << 0,      // the stop's signal to the command, then SIGCONT
    ACT_KILL = 1u << 1,           // SIGKILL to the command; its end comes back as an event
    ACT_PASS_ON = 1u << 2,        // the event's signal to the command
    ACT_REOPEN = 1u << 3,         // reopen the output file
    ACT_TERM_LEFTOVERS = 1u << 4, // SIGTERM and SIGCONT to the leftovers not yet asked
    ACT_KILL_LEFTOVERS = 1u << 5, // SIGKILL to every leftover
    ACT_WARN_STUCK = 1u << 6,     // some did not end even so
    ACT_MEASURE_DRAIN = 1u << 7,  // what the pipe holds now is all that is still read
    ACT_TELL_RUN_END = 1u << 8,   // the run-end line
    ACT_ABANDON = 1u << 9,        // drop what the sinks hold, with a warning
    ACT_SAY_DROPPED = 1u << 10,   // the logger's unsaid count of dropped messages
    ACT_CLOSE_STREAM = 1u << 11,  // close the pipe; the relay waits for the next one
    ACT_RELEASE = 1u << 12,       // reap the command, held until its leftovers are gone
    ACT_FINISH_STREAM = 1u << 13, // hand out the unfinished rest; read no more
    ACT_SPAWN = 1u << 14,         // start the command again
    ACT_TELL_READY = 1u << 15,    // the start succeeded: the invoker and the host are told
    ACT_FAIL_START = 1u << 16,    // the start failed (`start_failure`): the invoker is told
    ACT_TELL_STOPPING = 1u << 17, // the host is told of the stop
};

// What does not change during the life of the supervisor.
struct run_rules {
    long restart_delay_ns = 0; // 0: no restart
    long stop_grace_ns = 0;    // a stop's drain: what sinks that block get
    long stop_timeout_ns = 0;  // -k; 0: a stop waits for the command
    long ready_timeout_ns = 0; // -N; 0: a run is ready once the command has been executed
    long unready_grace_ns = 0; // a run that is not ready: from its SIGTERM to the SIGKILL
    long backoff_max_ns = 0;   // -B; 0: every delay is the restart delay
};

// Why the run ended as the run-end line tells it.
enum class end_cause {
    own,           // the command's own end
    second_stop,   // killed at a second stop
    stop_timeout,  // killed at the stop timeout
    delay_stop,    // no command: stopped during the restart delay
    not_ready,     // -N: not ready in time
    unready_error, // -N: reported an error before it was ready
};

// Why the start failed after the command had been executed; the
// invoker is told once, at that moment.
enum class start_failure {
    none,
    not_ready,      // not ready in time
    reported_error, // ERRNO= before READY=1
    ended,          // the command ended before READY=1, with `wait_status`
    stopped,        // the supervisor was stopped first
};

struct run_state {
    run_phase phase = run_phase::starting;
    int stops = 0;         // stops asked for, whatever the phase
    int stop_signal = 0;   // the first stop's signal, passed on to the command
    int second_signal = 0; // the second stop's, for the run-end line
    end_cause cause = end_cause::own;
    bool hurried = false;   // asked twice: everything is killed and nothing waited for
    bool timed_out = false; // -k struck: the leftovers get SIGKILL, not SIGTERM
    bool failed = false;    // the supervisor ends with status 1
    int wait_status = 0;    // how the run's command ended
    bool told = false;      // the run-end line has been written
    bool released = false;
    leftover_clock leftovers;
    bool drain_measured = false;
    long drain_deadline = NO_DEADLINE; // a stop's drain gives up on sinks then
    long restart_at = NO_DEADLINE;     // delaying: when the next run may start
    long timeout_at = NO_DEADLINE;     // -k: when the stop is out of time
    long last_at = NO_DEADLINE;        // after the timeout: the sinks' last moment
    int exit_status = 0;               // ended
    // Readiness. Without -N a run is ready at its start.
    bool start_pending = true; // the first run: its invoker, or its host, awaits the outcome
    bool ready = false;
    long ready_at = NO_DEADLINE;        // starting with -N: READY=1 is due by then
    long started_at = NO_DEADLINE;      // the run's length, for the backoff, counts
    long ended_at = NO_DEADLINE;        // from its start to the command's end
    long unready_kill_at = NO_DEADLINE; // not ready: SIGKILL for all of the run then
    bool unready_killed = false;        // that SIGKILL was sent to a living command
    start_failure failure = start_failure::none;
    int reported_error = 0; // ERRNO=
    int ready_waited_s = 0; // not ready: how long the start was waited for
    // The delay before this run (0 before the first), and once it has
    // ended the delay before the next: the backoff doubles it.
    long delay_ns = 0;
};

struct decision {
    run_state next;
    unsigned todo = ACT_NONE;
};

decision on_event(const run_state &now_state, const run_event &event, long now,
                  const run_rules &rules);

// The nearest deadline of the run's own, or NO_DEADLINE. Each one moves
// the run on when it comes, so that a deadline in the past never wakes
// the loop twice: the drain's give-up counts only while `pending` pieces
// wait for a sink, the restart only once the leftovers are gone.
long run_deadline(const run_state &state, bool pending);

// Whether the command's stream is still to be read in this phase.
bool run_reads(const run_state &state);

// The delay the run-end line announces: 0 when no restart follows.
int run_end_delay_s(const run_state &state);

// The command ended by itself before it was ready: its run-end line says so.
bool run_ended_unready(const run_state &state, const run_rules &rules);
