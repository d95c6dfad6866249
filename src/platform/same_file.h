// Whether names and descriptors lead to one file. Files are compared by
// device and inode, so two spellings of one path and two hard links of one
// file are the same file, while two files that merely share a name (one
// replaced the other) are not.
#pragma once

#include <cstddef>

// Whether `path` names the file open on `fd`, looked up as an open with
// O_NOFOLLOW would: a symbolic link at `path` is the link, not its target.
// False when `fd` is -1, or when `path` names another file or cannot be
// looked up at all (the open that follows then reports why).
bool path_names_file(const char *path, int fd);

// Looks among `count` descriptors for two on the same file, skipping entries
// of -1 and any that cannot be examined. True with their indices in
// *first < *second for the first such pair, in the order given; false when
// every file is different.
bool find_same_file(const int *fds, size_t count, size_t *first, size_t *second);

// Whether two paths are spelt alike but for what never changes the file
// they name: repeated slashes, "." components and a trailing slash. Needs
// nothing to exist, so it can refuse before anything is created. ".." is
// compared as written: only the file system can resolve it.
bool same_spelling(const char *path, const char *other);
