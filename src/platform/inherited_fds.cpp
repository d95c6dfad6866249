#include "platform/inherited_fds.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// More than the start will ever be handed; the rest would be closed.
static const size_t KEEP_MAX = 16;

struct kept_fds {
    int fds[KEEP_MAX]; // ascending, each at least 3, no repeats
    size_t count = 0;
};

static kept_fds sorted_keep(const int *keep, size_t count) {
    kept_fds kept;
    for (size_t i = 0; i < count && kept.count < KEEP_MAX; i++) {
        int fd = keep[i];
        size_t at = 0;
        while (at < kept.count && kept.fds[at] < fd) {
            at++;
        }
        if (fd < 3 || (at < kept.count && kept.fds[at] == fd)) {
            continue;
        }
        for (size_t j = kept.count; j > at; j--) {
            kept.fds[j] = kept.fds[j - 1];
        }
        kept.fds[at] = fd;
        kept.count++;
    }
    return kept;
}

static bool is_kept(const kept_fds *kept, long fd) {
    for (size_t i = 0; i < kept->count; i++) {
        if (kept->fds[i] == fd) {
            return true;
        }
    }
    return false;
}

// The system call itself: glibc before 2.34 has no wrapper for it.
static int close_fd_range(unsigned int first, unsigned int last) {
#ifdef SYS_close_range
    return static_cast<int>(syscall(SYS_close_range, first, last, 0U));
#else
    (void)first;
    (void)last;
    errno = ENOSYS;
    return -1;
#endif
}

// Linux 5.9 and later: the gaps between the kept ones, each in one call.
// False when the kernel (or a seccomp filter) refuses it; nothing was
// closed then but what earlier calls closed, which the fallbacks redo.
static bool close_with_close_range(const kept_fds *kept) {
    unsigned int from = 3;
    for (size_t i = 0; i < kept->count; i++) {
        unsigned int fd = static_cast<unsigned int>(kept->fds[i]);
        if (fd > from && close_fd_range(from, fd - 1) == -1) {
            return false;
        }
        from = fd + 1;
    }
    return close_fd_range(from, UINT_MAX) == 0;
}

// Closing while reading is safe: the directory is read by descriptor
// number, not from a list made at the open.
static bool close_listed_in_proc(const kept_fds *kept) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return false;
    }
    int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd >= 3 && fd != own && fd <= INT_MAX &&
            !is_kept(kept, fd)) {
            close(static_cast<int>(fd));
        }
    }
    closedir(dir);
    return true;
}

// No /proc: every number that can be open under the soft limit, never the
// hard one, which can be a billion in a container.
static void close_below_limit(const kept_fds *kept) {
    rlimit limit{};
    long last = 1023;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        last = limit.rlim_cur > static_cast<rlim_t>(INT_MAX)
                   ? INT_MAX
                   : static_cast<long>(limit.rlim_cur) - 1;
    }
    for (long fd = 3; fd <= last; fd++) {
        if (!is_kept(kept, fd)) {
            // EBADF for most: a number nobody opened.
            close(static_cast<int>(fd));
        }
    }
}

void close_inherited_fds(const int *keep, size_t count) {
    kept_fds kept = sorted_keep(keep, count);
    if (close_with_close_range(&kept) || close_listed_in_proc(&kept)) {
        return;
    }
    close_below_limit(&kept);
}
