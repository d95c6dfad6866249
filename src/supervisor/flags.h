// Flags shared between the signal handlers and the rest of the program,
// read and written with plain loads and stores.
#pragma once

#include <csignal>

// Id of the current child in the supervisor, 0 in a freshly forked child,
// -1 before the first fork and in direct mode.
extern volatile sig_atomic_t child_pid;
extern volatile sig_atomic_t child_reaped;     // the current child has been reaped
extern volatile sig_atomic_t stop_requested;   // SIGTERM has arrived; never cleared
extern volatile sig_atomic_t reopen_requested; // SIGHUP: reopen the output file
