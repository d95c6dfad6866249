#include "relay/stream_write.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

int stream_write(int fd, bool use_send, const char *bytes, size_t len, size_t *done) {
    while (*done < len) {
        ssize_t put = use_send ? send(fd, bytes + *done, len - *done, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : write(fd, bytes + *done, len - *done);
        if (put > 0) {
            *done += static_cast<size_t>(put);
            continue;
        }
        // A write of more than nothing never returns 0 on the descriptors
        // the sinks take; should one, waiting for room is the safe reading.
        if (put == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return EAGAIN;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}
