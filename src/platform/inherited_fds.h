// Descriptors above standard error that the invoker passed on: a lock, the
// write end of a $(...) capture. Held by a daemon, they would keep a lock
// or a caller waiting for as long as it runs.
#pragma once

// Call first thing in main: marks each inherited descriptor from 3 up
// close-on-exec and remembers it. Paths like /dev/fd/N still open them.
void note_inherited_fds();

// Closes every descriptor note_inherited_fds found but `keep` (-1 for
// none), which stays open and close-on-exec. Descriptors opened since then
// are never among them: those numbers were taken.
void close_inherited_fds(int keep = -1);
