// Detaching from the terminal like daemon(3), except that the invoking
// process stays until the detached side is ready, so that whatever it
// promised (its pidfiles above all) is true when the invoker returns 0.
#pragma once

// Forks. The invoking process waits until the detached side calls
// daemon_ready, execs or ends, then exits with status 0 (1 when the
// detached side failed to finish detaching). The detached side
// starts a new session; unless `nochdir` it changes to "/", unless `noclose`
// it puts /dev/null on standard input, output and error. Returns 0 in the
// detached side, or -1 with errno set when nothing was detached.
int daemon_detach(int nochdir, int noclose);

// Releases the waiting invoker. A process forked before this call keeps
// the invoker waiting until it execs or ends (the descriptor is
// close-on-exec). Calling it again does nothing.
void daemon_ready();
