// Who holds a flock(2) lock on a file, found through /proc: the process
// the kernel recorded as taking it, or, when that one has let it go or
// ended, any process with a descriptor on the file that carries the lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The process holding a flock lock on the file `st` describes, or 0 when
// none can be found: a process whose descriptors cannot be examined (another
// user's, for anyone but root) is never named.
pid_t lock_holder(const struct stat *st);

// Whether a list in the format of /proc/locks (normally /proc/locks itself)
// shows a flock lock held on the file `st` describes; a process that only
// waits for one is not counted. Returns 1 with *locker set to the pid the
// kernel recorded when the lock was taken (that process may have ended
// since, its descriptor living on in a child; 0 when it is outside our pid
// namespace), 0 when none is listed, or -1 with errno set when the list
// cannot be read.
int flock_listed(const char *locks_path, const struct stat *st, pid_t *locker);

// Whether `pid` has a descriptor on the file `st` describes that carries a
// flock lock. Another user's descriptors can be examined only by root; such
// a process gives false.
bool holds_lock(pid_t pid, const struct stat *st);
