// The system logger's side of syslog for a test: a socket bound at a path
// of the test's choosing, which only the test reads (or never reads).
// Header-only and free of the test framework, so that the fuzz targets can
// take it too.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A socket of `type` bound at `path`, close-on-exec, and non-blocking when
// asked. Returns its descriptor, or -1 with errno set (ENAMETOOLONG for a
// path that does not fit an address).
inline int bind_logger_socket(const std::string &path, bool nonblocking = false,
                              int type = SOCK_DGRAM) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd == -1) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
