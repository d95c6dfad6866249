/*
 * Compares files in two independent ways. path_names_file and find_same_file ask the kernel for
 * device and inode, and treat whatever cannot be examined as no match. same_spelling works on the
 * two strings alone, stepping through both with next_component in parallel.
 */
#include "platform/same_file.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

static bool same_inode(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// False when either is -1 or cannot be examined.
static bool same_file(int fd, int other_fd) {
    struct stat a {
    }, b{};
    if (fd == -1 || other_fd == -1 || fstat(fd, &a) == -1 || fstat(other_fd, &b) == -1) {
        return false;
    }
    return same_inode(&a, &b);
}

bool path_names_file(const char *path, int fd) {
    struct stat named {
    }, open_file{};
    if (fd == -1 || fstat(fd, &open_file) == -1 ||
        fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == -1) {
        return false;
    }
    return same_inode(&named, &open_file);
}

bool find_same_file(const int *fds, size_t count, size_t *first, size_t *second) {
    for (size_t i = 0; i < count; i++) {
        // Starting past i tries each pair once and keeps *first below *second: {5, -1, 7, 5} gives
        // 0 and 3.
        for (size_t j = i + 1; j < count; j++) {
            if (same_file(fds[i], fds[j])) {
                *first = i;
                *second = j;
                return true;
            }
        }
    }
    return false;
}

// The next component at or after `p`, past slashes and "." components; its
// length goes to *len, 0 at the end of the path.
static const char *next_component(const char *p, size_t *len) {
    for (;;) {
        while (*p == '/') {
            p++;
        }
        size_t n = std::strcspn(p, "/");
        // Only a lone dot is skipped; ".." has length 2 and is returned as a component.
        if (n == 1 && p[0] == '.') {
            p++;
            continue;
        }
        *len = n;
        return p;
    }
}

bool same_spelling(const char *path, const char *other) {
    // next_component drops leading slashes, so without this check "/a" and "a" would compare
    // equal.
    if ((path[0] == '/') != (other[0] == '/')) {
        return false;
    }
    size_t len = 0, other_len = 0;
    path = next_component(path, &len);
    other = next_component(other, &other_len);
    while (len != 0 && other_len != 0) {
        if (len != other_len || std::memcmp(path, other, len) != 0) {
            return false;
        }
        path = next_component(path + len, &len);
        other = next_component(other + other_len, &other_len);
    }
    // Both must run out together: "a//b/." matches "a/b", but "a/b" against "a" leaves b over.
    return len == 0 && other_len == 0;
}
