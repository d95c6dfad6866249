// Flags shared between the signal handlers and the supervisor's loop. The
// handlers only set them; the loop acts on them, between its waits.
#pragma once

#include <csignal>

extern volatile sig_atomic_t stop_requested;   // SIGTERMs taken so far
extern volatile sig_atomic_t child_exited;     // SIGCHLD: some child may be reapable
extern volatile sig_atomic_t reopen_requested; // SIGHUP: reopen the output file
