// A file named by a directory held open and a name within it. The path is
// resolved once, at start; every later open, look and removal goes through
// the held directory, so that a directory on the path renamed or replaced
// afterwards can never move the file somewhere else.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

struct held_path {
    int dir_fd = -1;      // O_PATH|O_DIRECTORY, close-on-exec; owned here
    char *name = nullptr; // the last component; owned here
};

// Resolves `path` against the working directory of now. Every component of
// its directory part must be a directory, or a symbolic link owned by root
// or by the effective user (the target is followed); a link of anyone else
// gives ELOOP, as do more than 40 links. A path that ends in '/' names no
// file: EISDIR; an empty one ENOENT. Returns 0, or -1 with errno set (also
// ENOENT, ENOTDIR, EACCES, ENAMETOOLONG, EMFILE, ENOMEM) and *where empty.
int held_path_resolve(held_path *where, const char *path);

// openat(2) on the held directory, with O_NOFOLLOW, O_CLOEXEC and O_NOCTTY
// added to `flags`. Returns the descriptor, or -1 with errno set.
int held_path_open(const held_path *where, int flags, mode_t mode);

// What the name leads to now, the name itself when it is a link.
// Returns 0, or -1 with errno set.
int held_path_stat(const held_path *where, struct stat *st);

// Removes the name if it still leads to the file `st` describes (its
// device and inode): another file put there since is left alone. Returns
// 0 (also when there was nothing of ours to remove), or -1 with errno set.
int held_path_remove_file(const held_path *where, const struct stat *st);

// For a file just created with O_EXCL whose descriptor cannot say what it
// is (its fstat failed): removes the name if it leads to an empty regular
// file of the effective user, as the new one is. Returns as
// held_path_remove_file does.
int held_path_remove_new_file(const held_path *where);

// Other entries of the held directory, by their names (no '/' in them),
// for the files that are kept beside the named one. None follows a link.

// Renames entry `from` to entry `to` in the held directory; null for
// either is the held name. Never replaces what is at `to`: EEXIST when
// something is there. Returns 0, or -1 with errno set.
int held_path_rename(const held_path *where, const char *from, const char *to);

// Swaps entry `entry` and the held name in one step, whatever each is:
// neither name is ever missing. EINVAL where the file system cannot swap;
// ENOENT when either is missing. Returns 0, or -1 with errno set.
int held_path_exchange(const held_path *where, const char *entry);

// openat(2) of `entry` in the held directory, as held_path_open.
int held_path_open_entry(const held_path *where, const char *entry, int flags, mode_t mode);

// What `entry` is (a link itself, not what it leads to). Returns 0, or -1
// with errno set.
int held_path_stat_entry(const held_path *where, const char *entry, struct stat *st);

// Removes `entry` if it is still the file `st` describes (device and
// inode) and not a directory. Returns 0 (also when it is gone or was
// replaced), or -1 with errno set.
int held_path_remove_entry(const held_path *where, const char *entry, const struct stat *st);

// A listing of the held directory's entries, read in blocks into the
// record itself, so that a listing takes no memory from the heap.
struct held_listing {
    int fd = -1;
    size_t len = 0; // bytes of entries in `block`
    size_t at = 0;  // the next entry's place in it
    alignas(8) char block[4096];
};

// Opens the listing. Returns 0, or -1 with errno set.
int held_path_list(const held_path *where, held_listing *listing);

// The next entry's name ("." and ".." skipped), valid until the next call;
// null at the end (errno 0) or on a failure (errno set).
const char *held_listing_next(held_listing *listing);

// Starts the listing over. Returns 0, or -1 with errno set.
int held_listing_rewind(held_listing *listing);

void held_listing_close(held_listing *listing);

// Closes the directory and frees the name; *where is empty after. An empty
// one is a no-op.
void held_path_release(held_path *where);
