#include "platform/held_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// As the kernel allows in one lookup.
static const int LINKS_MAX = 40;

static void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// A link in the directory part decides where every later write goes. One
// that root or the invoker made says what they meant (/var/run to /run);
// one that anybody else could have made, or swapped in, is refused.
static bool link_trusted(const struct stat *st) {
    return st->st_uid == 0 || st->st_uid == geteuid();
}

static int walk(int from, const char *path, int *links_left);

// Takes one step from directory `dir` to `component`. Returns a new
// directory descriptor; `dir` stays open.
static int step(int dir, const char *component, int *links_left) {
    // O_PATH|O_NOFOLLOW gives the link itself when there is one, so that
    // what is checked below is what is followed: no second lookup by name.
    int next = openat(dir, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next == -1) {
        return -1;
    }
    struct stat st {};
    if (fstat(next, &st) == -1) {
        close_keeping_errno(next);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        return next;
    }
    if (!S_ISLNK(st.st_mode)) {
        close(next);
        errno = ENOTDIR;
        return -1;
    }
    if (!link_trusted(&st) || --*links_left < 0) {
        close(next);
        errno = ELOOP;
        return -1;
    }
    char target[PATH_MAX];
    ssize_t len = readlinkat(next, "", target, sizeof target - 1);
    close_keeping_errno(next);
    if (len == -1) {
        return -1;
    }
    target[len] = '\0';
    // A relative target starts from the directory that holds the link.
    return walk(dir, target, links_left);
}

// Every component of `path` as a directory, from `from` (or from "/").
// Returns a new directory descriptor; `from` stays open.
static int walk(int from, const char *path, int *links_left) {
    int fd = openat(path[0] == '/' ? AT_FDCWD : from, path[0] == '/' ? "/" : ".",
                    O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *at = path;
    while (fd != -1) {
        while (*at == '/') {
            ++at;
        }
        if (*at == '\0') {
            return fd;
        }
        size_t len = std::strcspn(at, "/");
        char component[NAME_MAX + 1];
        if (len > NAME_MAX) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(component, at, len);
        component[len] = '\0';
        at += len;
        int next = step(fd, component, links_left);
        close_keeping_errno(fd);
        fd = next;
    }
    return -1;
}

int held_path_resolve(held_path *where, const char *path) {
    *where = held_path{};
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    const char *slash = std::strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    if (*name == '\0') {
        errno = EISDIR;
        return -1;
    }
    char *dir = nullptr;
    if (slash == nullptr) {
        dir = strdup(".");
    } else if (slash == path) {
        dir = strdup("/");
    } else {
        dir = strndup(path, static_cast<size_t>(slash - path));
    }
    char *own_name = strdup(name);
    if (dir == nullptr || own_name == nullptr) {
        std::free(dir);
        std::free(own_name);
        errno = ENOMEM;
        return -1;
    }
    int links_left = LINKS_MAX;
    int dir_fd = walk(AT_FDCWD, dir, &links_left);
    int saved = errno;
    std::free(dir);
    if (dir_fd == -1) {
        std::free(own_name);
        errno = saved;
        return -1;
    }
    *where = held_path{dir_fd, own_name};
    return 0;
}

int held_path_open(const held_path *where, int flags, mode_t mode) {
    return openat(where->dir_fd, where->name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

int held_path_stat(const held_path *where, struct stat *st) {
    return fstatat(where->dir_fd, where->name, st, AT_SYMLINK_NOFOLLOW);
}

int held_path_remove_file(const held_path *where, const struct stat *st) {
    struct stat named {};
    if (held_path_stat(where, &named) == -1) {
        return errno == ENOENT ? 0 : -1;
    }
    if (named.st_dev != st->st_dev || named.st_ino != st->st_ino) {
        return 0;
    }
    return unlinkat(where->dir_fd, where->name, 0);
}

int held_path_remove_new_file(const held_path *where) {
    struct stat named {};
    if (held_path_stat(where, &named) == -1) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(named.st_mode) || named.st_size != 0 || named.st_uid != geteuid()) {
        return 0;
    }
    return unlinkat(where->dir_fd, where->name, 0);
}

static const char *entry_or_name(const held_path *where, const char *entry) {
    return entry == nullptr ? where->name : entry;
}

int held_path_rename(const held_path *where, const char *from, const char *to) {
    const char *old_name = entry_or_name(where, from);
    const char *new_name = entry_or_name(where, to);
    if (renameat2(where->dir_fd, old_name, where->dir_fd, new_name, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // A file system without RENAME_NOREPLACE: a check, then the rename.
    // Whatever appears in between is replaced; a directory cannot be, and
    // a link is replaced itself, never followed.
    struct stat st {};
    if (fstatat(where->dir_fd, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) {
        return -1;
    }
    return renameat(where->dir_fd, old_name, where->dir_fd, new_name);
}

int held_path_exchange(const held_path *where, const char *entry) {
    return renameat2(where->dir_fd, entry, where->dir_fd, where->name, RENAME_EXCHANGE);
}

int held_path_open_entry(const held_path *where, const char *entry, int flags, mode_t mode) {
    return openat(where->dir_fd, entry, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

int held_path_stat_entry(const held_path *where, const char *entry, struct stat *st) {
    return fstatat(where->dir_fd, entry, st, AT_SYMLINK_NOFOLLOW);
}

int held_path_remove_entry(const held_path *where, const char *entry, const struct stat *st) {
    struct stat named {};
    if (held_path_stat_entry(where, entry, &named) == -1) {
        return errno == ENOENT ? 0 : -1;
    }
    if (named.st_dev != st->st_dev || named.st_ino != st->st_ino || S_ISDIR(named.st_mode)) {
        return 0;
    }
    // Without AT_REMOVEDIR a directory swapped in since is refused
    // (EISDIR), and a link is removed itself.
    if (unlinkat(where->dir_fd, entry, 0) == -1) {
        return errno == ENOENT ? 0 : -1;
    }
    return 0;
}

int held_path_list(const held_path *where, held_listing *listing) {
    // The held descriptor is O_PATH, which cannot be read: "." through it
    // is the same directory, opened for reading.
    listing->fd = openat(where->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    listing->len = 0;
    listing->at = 0;
    return listing->fd == -1 ? -1 : 0;
}

const char *held_listing_next(held_listing *listing) {
    for (;;) {
        if (listing->at >= listing->len) {
            ssize_t got = getdents64(listing->fd, listing->block, sizeof listing->block);
            if (got == -1 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got == 0) {
                    errno = 0;
                }
                return nullptr;
            }
            listing->len = static_cast<size_t>(got);
            listing->at = 0;
        }
        const auto *entry = reinterpret_cast<const dirent64 *>(listing->block + listing->at);
        listing->at += entry->d_reclen;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            return name;
        }
    }
}

int held_listing_rewind(held_listing *listing) {
    listing->len = 0;
    listing->at = 0;
    return lseek(listing->fd, 0, SEEK_SET) == -1 ? -1 : 0;
}

void held_listing_close(held_listing *listing) {
    if (listing->fd != -1) {
        close_keeping_errno(listing->fd);
    }
    listing->fd = -1;
}

void held_path_release(held_path *where) {
    if (where->dir_fd != -1) {
        close_keeping_errno(where->dir_fd);
    }
    std::free(where->name);
    *where = held_path{};
}
