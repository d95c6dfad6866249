/*
 * Decides when a run's remaining processes are to be signalled and, separately, signals them. The
 * clock functions only move the stage forward, towards done, and return the action wanted;
 * carrying it out is the caller's part, through leftovers_signal, whose count says whether others
 * were there. The record of who was asked is static and serves one run at a time, so
 * leftovers_forget has to come before the next run's first signal, or a reused pid would be passed
 * over.
 */
#include "supervisor/leftovers.h"

#include <csignal>
#include <unistd.h>

#include "platform/children.h"

unsigned leftovers_begin(leftover_clock *clock, bool remain, long now) {
    // Only the first call starts the grace; a repeat must not push `kill_at` back.
    if (clock->stage != leftover_stage::none) {
        return LEFT_NONE;
    }
    if (!remain) {
        clock->stage = leftover_stage::done;
        return LEFT_NONE;
    }
    clock->stage = leftover_stage::asked;
    clock->kill_at = now + LEFTOVER_GRACE_NS;
    return LEFT_TERM;
}

unsigned leftovers_hurry(leftover_clock *clock, bool remain, long now) {
    // From none this goes straight to the SIGKILL. Once killed, a repeat leaves `give_up_at` where
    // it is.
    if (clock->stage == leftover_stage::killed || clock->stage == leftover_stage::done) {
        return LEFT_NONE;
    }
    if (!remain) {
        clock->stage = leftover_stage::done;
        return LEFT_NONE;
    }
    clock->stage = leftover_stage::killed;
    clock->kill_at = NO_DEADLINE;
    clock->give_up_at = now + LEFTOVER_STUCK_NS;
    return LEFT_KILL;
}

unsigned leftovers_tick(leftover_clock *clock, bool remain, bool reaped, long now) {
    switch (clock->stage) {
    case leftover_stage::none:
    case leftover_stage::done:
        return LEFT_NONE;
    case leftover_stage::asked:
        if (!remain) {
            clock->stage = leftover_stage::done;
            return LEFT_NONE;
        }
        // Begun at 5 s, the SIGKILL is due at 7 s; a tick at 7.5 s sends it and sets `give_up_at`
        // to 8.5 s, counted from the actual kill.
        if (now >= clock->kill_at) {
            return leftovers_hurry(clock, remain, now);
        }
        // A reaped parent may have left us its orphans, so the round is repeated for them.
        return reaped ? LEFT_TERM : LEFT_NONE;
    case leftover_stage::killed:
        if (!remain) {
            clock->stage = leftover_stage::done;
            return LEFT_NONE;
        }
        if (now >= clock->give_up_at) {
            // Done is set first, so LEFT_STUCK is returned once and later ticks ask for nothing.
            clock->stage = leftover_stage::done;
            return LEFT_STUCK;
        }
        return reaped ? LEFT_KILL : LEFT_NONE;
    }
    return LEFT_NONE;
}

bool leftovers_settled(const leftover_clock *clock) {
    return clock->stage == leftover_stage::done;
}

long leftovers_deadline(const leftover_clock *clock) {
    switch (clock->stage) {
    case leftover_stage::asked:
        return clock->kill_at;
    case leftover_stage::killed:
        return clock->give_up_at;
    default:
        return NO_DEADLINE;
    }
}

// The children asked once, kept sorted; more than fit are asked again at
// each round, which a process that asked this many children to end must
// bear.
static const size_t ASKED_MAX = 1024;
static pid_t asked[ASKED_MAX];
static size_t asked_count = 0;
static bool group_asked = false;

static bool asked_before(pid_t pid) {
    // Halves the range [low, high), which relies on note_asked keeping the pids ascending.
    size_t low = 0;
    size_t high = asked_count;
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (asked[mid] == pid) {
            return true;
        }
        if (asked[mid] < pid) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return false;
}

static void note_asked(pid_t pid) {
    if (asked_count == ASKED_MAX) {
        return;
    }
    // Larger pids move up one place to open the gap: adding 20 to 10, 30 moves 30 and gives 10,
    // 20, 30.
    size_t at = asked_count;
    while (at > 0 && asked[at - 1] > pid) {
        asked[at] = asked[at - 1];
        at--;
    }
    asked[at] = pid;
    asked_count++;
}

void leftovers_forget() {
    asked_count = 0;
    group_asked = false;
}

static void send(pid_t target, int signo) {
    kill(target, signo);
    if (signo == SIGTERM) {
        // A stopped process could not act on it otherwise.
        kill(target, SIGCONT);
    }
}

size_t leftovers_signal(const command_run *command, int signo, bool once) {
    // With a pid of 0, the negated target would be our own process group.
    if (command->pid > 0 && !(once && group_asked)) {
        send(-command->pid, signo);
        group_asked = group_asked || once;
    }
    static pid_t children[4096];
    ssize_t count = children_list(children, sizeof children / sizeof children[0]);
    if (count < 0) {
        return 0;
    }
    // Keeps the loop inside the array; children past 4096 are neither signalled nor counted in
    // this call.
    size_t listed = static_cast<size_t>(count) < sizeof children / sizeof children[0]
                        ? static_cast<size_t>(count)
                        : sizeof children / sizeof children[0];
    size_t others = 0;
    for (size_t i = 0; i < listed; i++) {
        pid_t pid = children[i];
        if (pid == command->pid) {
            continue;
        }
        // Counted before the check below, so a child asked earlier still counts as there.
        others++;
        if (once && asked_before(pid)) {
            continue;
        }
        // A member of the command's group had it from the group already.
        if (!(group_asked && command->pid > 0 && getpgid(pid) == command->pid)) {
            send(pid, signo);
        }
        if (once) {
            note_asked(pid);
        }
    }
    return others;
}
