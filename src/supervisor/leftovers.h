// The leftovers of a run: the command's process group and every
// descendant re-parented to the supervisor, which is a child subreaper.
// They are ended the same way each time: SIGTERM and SIGCONT, then SIGKILL
// for those still there after a grace, and one warning for any still there
// a second after that (stuck in the kernel), after which the run goes on.
// The clock below is pure, for the run's phase; the signalling is the
// loop's, through leftovers_signal.
#pragma once

#include "platform/clock.h"
#include "supervisor/state.h"

// Between the SIGTERM and the SIGKILL.
constexpr long LEFTOVER_GRACE_NS = 2L * 1000 * 1000 * 1000;
// Between the SIGKILL and giving up on what is stuck.
constexpr long LEFTOVER_STUCK_NS = 1L * 1000 * 1000 * 1000;

enum class leftover_stage {
    none,   // not asked to end yet
    asked,  // SIGTERM and SIGCONT sent; SIGKILL due at `kill_at`
    killed, // SIGKILL sent; given up on at `give_up_at`
    done,   // gone, or given up on
};

struct leftover_clock {
    leftover_stage stage = leftover_stage::none;
    long kill_at = NO_DEADLINE;
    long give_up_at = NO_DEADLINE;
};

// What the clock asks the loop to do; bits of the run's own actions.
enum leftover_action : unsigned {
    LEFT_NONE = 0,
    LEFT_TERM = 1u << 0,  // SIGTERM and SIGCONT to those not yet asked
    LEFT_KILL = 1u << 1,  // SIGKILL to all
    LEFT_STUCK = 1u << 2, // warn of those still there
};

// Asks them to end; with none left, they are done at once.
unsigned leftovers_begin(leftover_clock *clock, bool remain, long now);

// Asked twice, or out of time: SIGKILL now, whatever the grace had left.
unsigned leftovers_hurry(leftover_clock *clock, bool remain, long now);

// After a reap or at a deadline: done once none remain; the SIGKILL when
// the grace is over; giving up when that has not ended them either. An
// orphan re-parented meanwhile gets what the others got.
unsigned leftovers_tick(leftover_clock *clock, bool remain, bool reaped, long now);

bool leftovers_settled(const leftover_clock *clock);
long leftovers_deadline(const leftover_clock *clock);

// Sends `signo` to the command's group, while the command (alive, or its
// zombie held) keeps the group's id from being reused, and to every child
// but the command. With `once`, a child already sent `signo` since the
// last leftovers_forget is passed over, so that a newcomer is asked as the
// others were and nobody twice. Returns the children that were there.
size_t leftovers_signal(const command_run *command, int signo, bool once);

// A new run's leftovers are a new set.
void leftovers_forget();
