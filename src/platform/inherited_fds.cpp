#include "platform/inherited_fds.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// More than any real invoker passes; past it, the rest is closed at once.
static const int MAX_NOTED = 256;
static int noted[MAX_NOTED];
static int noted_count = 0;

static void note(int fd) {
    if (fd < 3) {
        return;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1) {
        return;
    }
    if (noted_count == MAX_NOTED) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    noted[noted_count++] = fd;
}

void note_inherited_fds() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        // No /proc: look at the usual range.
        for (int fd = 3; fd < 1024; fd++) {
            note(fd);
        }
        return;
    }
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != own && fd < 1L << 30) {
            note(static_cast<int>(fd));
        }
    }
    closedir(dir);
}

void close_inherited_fds(int keep) {
    for (int i = 0; i < noted_count; i++) {
        if (noted[i] != keep) {
            close(noted[i]);
        }
    }
    noted_count = 0;
}
