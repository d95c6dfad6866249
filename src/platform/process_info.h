// What /proc tells about another process: whether it lives, its parent,
// how long it has run, what program it runs and its current child. Every
// answer is of the moment it was read; the process may end right after.
#pragma once

#include <sys/types.h>

struct process_facts {
    pid_t parent = 0;
    char state = '?';    // R, S, D, T, Z...: a zombie has ended
    long long age_s = 0; // seconds since it started
};

// Fills *facts from /proc/PID/stat and the boot-time clock. Returns 0, or
// -1 with errno set (ENOENT: no such process).
int process_facts_of(pid_t pid, process_facts *facts);

// Whether the process exists and has not ended (is no zombie).
bool process_lives(pid_t pid);

// Whether `pid` runs this same program: its executable has our
// executable's file name, also when it has been replaced on disk since the
// process started, or is the very same file. False when its executable
// cannot be looked at (another user's process, for anyone but root).
bool runs_this_program(pid_t pid);

// The child that a supervisor's process title "title[PID]" names, when it
// is still that process's child and alive; 0 otherwise.
pid_t child_in_title(pid_t pid);
