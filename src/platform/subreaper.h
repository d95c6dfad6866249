// Orphans come to us: the supervisor is a child subreaper, so that a
// descendant of the command whose parent ends is re-parented to it, and
// can be reaped and ended with the run, instead of living on under init.
#pragma once

// Returns 0, or -1 with errno set.
int become_subreaper();
