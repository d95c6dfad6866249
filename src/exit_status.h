// Exit statuses, of the invoker and of the supervisor. The invoker's tell
// the caller whether the command was started as asked; the supervisor's
// tell a service manager how the supervised run ended.
#pragma once

enum exit_status {
    EXIT_STOPPED = 0,          // supervisor: a requested stop
    EXIT_USAGE = 1,            // usage errors, a failed detach, a pipe or fork failure at start
    EXIT_PIDFILE_OPEN = 2,     // a pidfile cannot be opened or written
    EXIT_PIDFILE_HELD = 3,     // a pidfile is held by a running process
    EXIT_BAD_PRIORITY = 4,     // unrecognized syslog priority
    EXIT_BAD_FACILITY = 5,     // unrecognized syslog facility
    EXIT_BAD_NUMBER = 6,       // an invalid number: -m, -R, -B, -k, -N, -U
    EXIT_OUTPUT_OPEN = 7,      // the output file cannot be opened
    EXIT_USER = 8,             // the -u user is unknown, or the switch to it was refused
    EXIT_NOT_READY = 9,        // -N: the command was not ready in time, reported an error or ended
    EXIT_CANNOT_EXECUTE = 126, // the command was found but could not be executed
    EXIT_NOT_FOUND = 127,      // the command was not found
};

// The supervisor's own failures, and a second SIGTERM.
constexpr int EXIT_SUPERVISOR_FAILED = 1;
// A command that ended by a signal: this plus the signal's number.
constexpr int EXIT_SIGNAL_BASE = 128;

// The status query -Q, with the codes of an init script's status action.
enum query_status {
    QUERY_RUNNING = 0,      // a live ravlet holds the pidfile
    QUERY_DEAD_PIDFILE = 1, // not running, but the pidfile exists
    QUERY_NOT_RUNNING = 3,  // not running, no pidfile
    QUERY_UNKNOWN = 4,      // the query's own failures, usage errors included
};
