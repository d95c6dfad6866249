// Descriptors above standard error that the invoker passed on: a lock, the
// write end of a $(...) capture. Held by a daemon, they would keep a lock
// or a caller waiting for as long as it runs.
#pragma once

#include <cstddef>

// Call first thing in main, before anything is opened: closes every
// descriptor from 3 up but the `count` ones in `keep` (descriptors the
// start is handed on purpose; numbers below 3 or not open are ignored).
// With close_range(2) where the kernel has it, else each descriptor listed
// in /proc/self/fd, else every number below the soft RLIMIT_NOFILE, which
// then leaves any at or above it.
void close_inherited_fds(const int *keep, size_t count);
