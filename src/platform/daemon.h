// Detaching from the terminal like daemon(3), except that the invoking
// process stays until the detached side reports, so that whatever it
// promised (a running command, its pidfiles) is true when the invoker
// returns 0, and a start that failed is reported with its own status.
#pragma once

#include <sys/types.h>

#include "platform/start_report.h"

enum daemon_side {
    DAEMON_FAILED = -1,  // errno set; in the invoker when nothing was forked
    DAEMON_DETACHED = 0, // the detached side, in a session of its own
    DAEMON_INVOKER = 1,  // the invoking process: call daemon_wait next
};

// Forks. The detached side starts a new session; unless `nochdir` it
// changes to "/", unless `noclose` it puts /dev/null on standard input,
// output and error. A failure of those returns DAEMON_FAILED in the
// detached side, which can still report it with daemon_fail.
daemon_side daemon_detach(int nochdir, int noclose);

// The foreground's counterpart: no fork and no new session, so the process
// its host started stays the one the host watches, with no invoker to
// report to. Unless `nochdir` it changes to "/", unless `noclose` it puts
// /dev/null on standard input, output and error. Returns DAEMON_DETACHED,
// or DAEMON_FAILED with errno set.
daemon_side daemon_stay(int nochdir, int noclose);

// In the invoker: waits until every copy of the channel is closed (the
// detached side and whatever it forked have exec'd or ended) and fills
// *report with the last report sent. No report at all means the detached
// side ended without saying how the start went.
void daemon_wait(start_report *report);

// Tells the waiting invoker that the start succeeded, and lets it go.
// Calling it again does nothing.
void daemon_ready();

// Tells the waiting invoker that the start failed: it prints `message` (a
// whole diagnostic, newline included) on its standard error and exits with
// `status` once every copy of the channel is closed, which our exit does.
// Before detaching, or once released, the message goes to our own standard
// error instead.
void daemon_fail(int status, const char *message);

// In the invoker: the detached side's pid, or -1.
pid_t daemon_detached_pid();

// The channel's descriptor (close-on-exec), for a process about to exec in
// the detached side's place; -1 when there is none.
int daemon_report_fd();
