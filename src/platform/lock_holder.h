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
