// Whether a child got as far as its exec. The channel the start reports on
// is close-on-exec, so its end of file comes at the exec's point of no
// return, or at the child's death before it: only the child can tell the
// two apart, and a success it reported before the exec would be a lie if a
// signal killed it in between. So just before its exec the child takes a
// name of its own (its comm, /proc/PID/comm), which the exec replaces with
// the command's: a child that ended still bearing it never ran the command.
#pragma once

#include <sys/types.h>

// In the child, last before execve. Async-signal-safe.
void exec_marker_set();

enum exec_outcome {
    EXEC_RUNNING, // alive: past its exec, since only an exec closes the channel
    EXEC_DONE,    // ended after its exec: the command ran
    EXEC_NEVER,   // ended before its exec
    EXEC_UNKNOWN, // ended, and /proc cannot say when
};

// For the parent, at the channel's end of file: looks at `child` without
// reaping it. For EXEC_NEVER and EXEC_UNKNOWN, *wait_status is how it ended.
exec_outcome exec_marker_check(pid_t child, int *wait_status);
