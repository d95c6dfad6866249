// The calling process's children, as the kernel lists them in
// /proc/self/task/TID/children (one thread: TID is the pid). A subreaper
// learns of the orphans re-parented to it only this way: no signal says
// that one has arrived.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Fills `pids` with up to `room` children (zombies included) and returns
// how many there are in all, which may exceed `room`; -1 with errno set
// when the list cannot be read (no /proc). `proc` is the /proc mount.
ssize_t children_list(pid_t *pids, size_t room, const char *proc = "/proc");
