// Pidfiles held by an flock(2) lock for as long as the process (or the
// detached process that inherited the descriptor) lives. The lock belongs to
// the open file description, so it survives fork and the invoker's exit.
// Descriptors are close-on-exec: a command never inherits a lock.
#pragma once

#include <sys/types.h>

struct pidfh;

// Opens or creates `path` with `mode` and locks it. Returns a handle, or null
// with errno set. errno EEXIST: another live process holds the file and
// *other_pid is the pid read from it. A symlink at `path` is refused (ELOOP).
// The file is emptied once it is held; a dead holder's file is taken over.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);

// Rewrites the file whole with the caller's pid and a newline.
// Returns 0, or -1 with errno set; a null handle gives -1 and EINVAL.
int pidfile_write(pidfh *handle);

int pidfile_write_pid(pidfh *handle, pid_t pid);
int pidfile_clear(pidfh *handle);
int pidfile_fd(const pidfh *handle);

// Removes the file, if it is still the one locked, and releases the handle.
// Works after the working directory has changed. A null handle is a no-op
// returning 0.
int pidfile_remove(pidfh *handle);
