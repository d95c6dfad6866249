// The signal mask and dispositions a process was given, saved once so that
// they can be handed back: to a command before its exec, or to the invoker
// while it waits for the start to report.
#pragma once

#include <csignal>
#include <cstddef>

// Enough for every signal a supervisor holds or ignores.
constexpr size_t SIGNAL_STATE_MAX = 16;

struct signal_state {
    sigset_t mask;
    int signos[SIGNAL_STATE_MAX];
    struct sigaction actions[SIGNAL_STATE_MAX];
    size_t count = 0;
};

// Blocks `blocked`, each with the default disposition, and ignores each of
// `ignored` (`ignored_count` signals), saving into *saved the mask in force
// and the disposition of every signal it changes, first. Returns 0, or -1
// with errno set, in which case what was changed is put back.
int signal_state_save_and_set(const sigset_t *blocked, const int *ignored, size_t ignored_count,
                              signal_state *saved);

// Puts back the saved dispositions; the mask stays. Async-signal-safe.
void signal_state_restore_actions(const signal_state *saved);

// Puts back the saved dispositions, then the mask. Async-signal-safe.
void signal_state_restore(const signal_state *saved);
