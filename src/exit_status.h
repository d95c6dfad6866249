// Exit statuses the invoker can see. Every status but EXIT_FAILURE_GENERAL
// arises only before the process detaches.
#pragma once

enum exit_status {
    EXIT_USAGE = 1,        // usage errors, a failed detach, every end after detaching
    EXIT_PIDFILE_OPEN = 2, // a pidfile cannot be opened
    EXIT_PIDFILE_HELD = 3, // a pidfile is held by a running process
    EXIT_BAD_PRIORITY = 4, // unrecognized syslog priority
    EXIT_BAD_FACILITY = 5, // unrecognized syslog facility
    EXIT_BAD_NUMBER = 6,   // invalid output mask or restart delay
    EXIT_OUTPUT_OPEN = 7,  // the output file cannot be opened
};

// After detaching, every end of the process has this status.
constexpr int EXIT_FAILURE_GENERAL = EXIT_USAGE;
