#include "platform/standard_fds.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

static bool is_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

int fill_standard_fds(const char *null_path) {
    for (int fd = 0; fd <= 2; fd++) {
        if (!is_closed(fd)) {
            continue;
        }
        // Not close-on-exec: the command inherits its standard streams.
        // The lowest free descriptor is `fd` itself, as every one below it
        // is open by now.
        int opened = -1;
        do {
            opened = open(null_path, O_RDWR | O_NOCTTY);
        } while (opened == -1 && errno == EINTR);
        if (opened == -1) {
            return -1;
        }
        if (opened != fd) {
            // Cannot happen while the descriptors below are open; rather
            // than leave `fd` closed, say so.
            close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}
