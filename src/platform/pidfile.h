// Pidfiles held by an flock(2) lock for as long as the process (or the
// detached process that inherited the descriptor) lives. The lock belongs to
// the open file description, so it survives fork and the invoker's exit.
// Descriptors are close-on-exec: a command never inherits a lock.
#pragma once

#include <sys/types.h>

struct pidfh;

// The pid a pidfile's descriptor holds: only a whole line counts, digits
// and a newline; anything else (a file being written, not a pidfile of
// ours) is 0. Reads without moving the offset.
pid_t pidfile_read_pid(int fd);

// Opens or creates `path` with `mode` and locks it. The path is resolved
// once, here (see held_path.h): the file is opened, checked and removed
// through its directory as it was then, whatever is renamed or swapped on
// the path later. Returns a handle, or null with errno set; *other_pid is
// written only with EEXIST.
//   EEXIST       another live process holds the file. *other_pid is the pid
//                written in it while that process lives (a child pidfile
//                names the command, not the supervisor holding the lock),
//                otherwise the process found holding the lock. Never a pid
//                that neither holds the file nor was written in it.
//   EWOULDBLOCK  the file is held, and the holder cannot be named (its
//                descriptors cannot be examined). Reported at once.
//   EPERM        the file already exists and belongs to a user other than
//                the caller's effective user: it is left untouched, since
//                its owner could rewrite or hold it.
//   EMLINK       an existing file with more than one name.
//   EINVAL       an existing entry that is not a regular file.
//   ELOOP        a symbolic link at `path`, or one in its directory part
//                that neither root nor the caller's effective user owns.
//   EFBIG        an existing file longer than 4096 bytes: no pidfile, and
//                too long to be kept for pidfile_discard.
// A file created here and then refused (it could not be held or set to
// `mode`) is removed again before the error is returned.
// A new file gets exactly `mode`, whatever the umask. A file found in place
// (a dead holder's) is taken over, but left as it is, bytes and mode, until
// the first pidfile_write_pid or pidfile_clear, which set it to `mode`;
// its bytes, mode and times as found are kept for pidfile_discard.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);

// Rewrites the file whole with `pid` and a newline. Returns 0, or -1 with
// errno set (ENOSPC and the like come through; a write cut short is an
// error too), in which case the file is left empty rather than holding part
// of a pid. A null handle or a pid below 1 gives -1 and EINVAL.
int pidfile_write_pid(pidfh *handle, pid_t pid);

// Empties the file, keeping it, its name and its lock: for a pidfile whose
// process has ended while the holder goes on. Returns 0, or -1 with errno
// set. A null handle is a no-op returning 0.
int pidfile_clear(pidfh *handle);

// The locked descriptor, still owned by the handle (never close it), so
// that callers can compare the file with others; -1 for a null handle.
int pidfile_fd(const pidfh *handle);

// Removes the file, if it is still the one locked, and releases the handle.
// Works after the working directory has changed. A null handle is a no-op
// returning 0.
int pidfile_remove(pidfh *handle);

// For a start that failed: a file this open created is removed as by
// pidfile_remove; a file found in place gets back the bytes, mode and
// times it had at the open, if it was changed since, before the lock is
// let go. Releases the handle. Returns 0, or -1 with errno set when the
// file could not be put back whole. A null handle is a no-op returning 0.
int pidfile_discard(pidfh *handle);

// For a process that shares the lock with another that has gone away (the
// invoker of a start that died): lets go of its share and, when no live
// process holds the lock any more, does what pidfile_discard does: removes
// a file this open created, and puts back a file found in place whether or
// not the other process changed it. Releases the handle. A null handle is a
// no-op returning 0.
int pidfile_abandon(pidfh *handle);
