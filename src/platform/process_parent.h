// Who a process descends from, as /proc tells it: the one gate of the
// readiness socket, whose abstract name no permission guards, is that the
// sender is of the command's processes.
#pragma once

#include <sys/types.h>

// The parent of `pid`, 0 for a process whose parent is not in this pid
// namespace, or -1 with errno set when /proc cannot say (ESRCH: `pid` is
// gone). `proc` is the /proc mount.
pid_t process_parent(pid_t pid, const char *proc = "/proc");

// Whether the chain of parents from `pid` reaches `ancestor` (`pid` itself
// excluded). False when a link of the chain cannot be read.
bool process_descends_from(pid_t pid, pid_t ancestor, const char *proc = "/proc");
