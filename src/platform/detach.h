// Detaching from the terminal like daemon(3), except that the invoking
// process stays until the detached side is ready, so that whatever it
// promised (a running command, its pidfiles) is true when the invoker
// returns 0, and a start that failed is reported with its own status.
#pragma once

// Forks. The invoking process waits until the detached side calls
// daemon_ready or daemon_fail, execs or ends, then exits: with status 0,
// or with the status and message given to daemon_fail. The detached side
// starts a new session; unless `nochdir` it changes to "/", unless
// `noclose` it puts /dev/null on standard input, output and error. Returns
// 0 in the detached side, or -1 with errno set when detaching failed (in
// the invoker, when nothing was forked; in the detached side, after the
// fork).
int daemon_detach(int nochdir, int noclose);

// Releases the waiting invoker with status 0. A process forked before
// this call keeps the invoker waiting until it execs or ends (the
// descriptor is close-on-exec). Calling it again does nothing.
void daemon_ready();

// Tells the waiting invoker that the start failed: it prints `message` (a
// whole diagnostic, newline included) on its standard error and exits with
// `status` once every copy of the channel is closed, which our exit does.
// Before detaching, or once released, the message goes to our own standard
// error instead.
void daemon_fail(int status, const char *message);

// The channel's descriptor (close-on-exec), for a process about to exec in
// the detached side's place; -1 when there is none.
int daemon_report_fd();
