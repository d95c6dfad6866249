#include "relay/file_open.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Each extra round is a file removed between our two opens (a rotation
// at that moment); a name that keeps changing that often is given up on.
static const int OPEN_ROUNDS = 16;

void file_close_quietly(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// Creates the file, or opens the one in place; *created tells which.
// O_NOFOLLOW (held_path_open adds it): whoever can write the log directory
// must not be able to point root at another file. O_NONBLOCK: a FIFO
// planted at the path fails the open (ENXIO) or opens at once to be
// refused, instead of waiting for a reader; it also keeps a leased file
// from blocking.
static int open_or_create(const held_path *where, bool *created) {
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK;
    for (int round = 0; round < OPEN_ROUNDS; round++) {
        int fd = held_path_open(where, flags | O_CREAT | O_EXCL, 0600);
        if (fd != -1 || errno != EEXIST) {
            *created = true;
            return fd;
        }
        fd = held_path_open(where, flags, 0);
        if (fd != -1 || errno != ENOENT) {
            *created = false;
            return fd;
        }
    }
    errno = EAGAIN;
    return -1;
}

// A file found in place must be one that only the invoker could have put
// there: in a sticky directory another user can leave a file open to all,
// then read what root writes into it and add lines of their own. A second
// name may be a link to a file that is no log at all. A character device
// is allowed for /dev/null and consoles, which belong to root. Anything
// else (a FIFO that had a reader, a block device) is refused with EINVAL:
// Linux has no errno meaning "wrong type of file", and ENXIO would read as
// if nothing were at the path.
static int check_found(const struct stat *st) {
    if (!S_ISREG(st->st_mode) && !S_ISCHR(st->st_mode)) {
        errno = EINVAL;
        return -1;
    }
    bool owner_ok = st->st_uid == geteuid() || (S_ISCHR(st->st_mode) && st->st_uid == 0);
    if (!owner_ok) {
        errno = EPERM;
        return -1;
    }
    if (st->st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    return 0;
}

int file_open_checked(const held_path *where, bool *stream, bool *created, struct stat *st) {
    int fd = open_or_create(where, created);
    if (fd == -1) {
        return -1;
    }
    if (fstat(fd, st) == -1) {
        // A file of ours must not stay behind for a start that failed.
        int saved = errno;
        if (*created) {
            held_path_remove_new_file(where);
        }
        close(fd);
        errno = saved;
        return -1;
    }
    if (!*created && check_found(st) == -1) {
        file_close_quietly(fd);
        return -1;
    }
    *stream = S_ISCHR(st->st_mode);
    // The description is ours alone, so a device may keep O_NONBLOCK
    // without another process seeing it.
    if (*stream) {
        return fd;
    }
    int flags = fcntl(fd, F_GETFL);
    // Exactly 0600 for a file we create, whatever the umask took from it.
    if ((*created && fchmod(fd, 0600) == -1) || flags == -1 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int saved = errno;
        if (*created) {
            held_path_remove_file(where, st);
        }
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
