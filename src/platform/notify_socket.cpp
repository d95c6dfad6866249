/*
 * Both ends of a Unix datagram exchange: a listening socket bound to a random abstract name, and a
 * socket that sends to a given address. Listening and sending both build their address with
 * fill_address, so the two ends read "@name" alike. notify_socket_receive fills the caller's
 * notify_datagram, whose descriptors stay open until notify_datagram_release; that must run before
 * the same datagram is filled again, since receiving resets the count.
 */
#include "platform/notify_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// "@name" is the abstract name, a NUL and then "name"; anything else a path.
static int fill_address(const char *address, sockaddr_un *un, socklen_t *len) {
    size_t given = std::strlen(address);
    // A path needs one byte of sun_path for its terminator; an abstract name is held to the same
    // limit.
    if (given == 0 || given >= sizeof un->sun_path) {
        errno = EINVAL;
        return -1;
    }
    std::memset(un, 0, sizeof *un);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address, given);
    // The NUL takes the place of the '@', so "@ab" adds 3 bytes to the offset of sun_path, while
    // the path "/ab" adds 4 with its terminator.
    if (address[0] == '@') {
        un->sun_path[0] = '\0';
        // The abstract name is exactly its bytes, without a terminator.
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + given);
    } else {
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + given + 1);
    }
    return 0;
}

static int random_name(char *name, size_t size) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    int len = std::snprintf(name, size, "@ravlet/");
    // The 8 characters of the prefix and 2 for each of 16 bytes make 40, or 41 with the NUL,
    // within the NOTIFY_NAME_MAX that notify_socket_listen demands.
    for (unsigned char byte : bytes) {
        len += std::snprintf(name + len, size - static_cast<size_t>(len), "%02x", byte);
    }
    return 0;
}

// Always returns -1, so that a failing caller can close and return in one statement.
static int close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int notify_socket_listen(char *name, size_t size) {
    if (size < NOTIFY_NAME_MAX) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        return -1;
    }
    // Set before bind, so that no message can reach the name while credentials are still off.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == -1) {
        return close_keeping_errno(fd);
    }
    // A name already taken, by chance or by someone who guessed it, is
    // passed over for another.
    for (int tries = 0;; tries++) {
        sockaddr_un un;
        socklen_t len = 0;
        if (random_name(name, size) == -1 || fill_address(name, &un, &len) == -1) {
            return close_keeping_errno(fd);
        }
        if (bind(fd, reinterpret_cast<const sockaddr *>(&un), len) == 0) {
            return fd;
        }
        // With tries counting from 0 to 8, nine names are tried before EADDRINUSE is reported;
        // other errors end the loop at once.
        if (errno != EADDRINUSE || tries == 8) {
            return close_keeping_errno(fd);
        }
    }
}

// Whatever came with the message: the sender's credentials, and
// descriptors, which are closed here.
static void take_control(msghdr *message, notify_datagram *datagram) {
    for (cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            datagram->sender = credentials.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the header: with 4-byte ints, three descriptors leave 12 bytes
            // after the subtraction, so count is 3.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                // The descriptors are already open in this process, so one that finds no place in
                // the array must be closed or it would leak.
                if (datagram->fds_given < NOTIFY_FDS_MAX) {
                    datagram->fds[datagram->fds_given++] = passed;
                } else {
                    close(passed);
                }
            }
        }
    }
}

int notify_socket_receive(int fd, notify_datagram *datagram) {
    // Room for the credentials and as many descriptors as one message can
    // carry (SCM_MAX_FD); the kernel closes those that would not fit.
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(NOTIFY_FDS_MAX * sizeof(int))];
    // One byte less than text holds, which leaves room for the NUL written at text[len] even when
    // the message fills the buffer.
    iovec data{datagram->text, NOTIFY_DATAGRAM_MAX};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got == -1 && errno == EINTR);
    if (got == -1) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    datagram->len = static_cast<size_t>(got);
    datagram->text[datagram->len] = '\0';
    datagram->cut = (message.msg_flags & MSG_TRUNC) != 0;
    // Reset before take_control, which appends at fds_given and sets sender only if credentials
    // came.
    datagram->sender = 0;
    datagram->fds_given = 0;
    take_control(&message, datagram);
    return 1;
}

void notify_datagram_release(notify_datagram *datagram) {
    for (int i = 0; i < datagram->fds_given; i++) {
        close(datagram->fds[i]);
    }
    // With the count at zero, a second release cannot close descriptor numbers that have since
    // been reused.
    datagram->fds_given = 0;
}

int notify_socket_sender() {
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int notify_socket_send(int fd, const char *address, const char *text, size_t len) {
    sockaddr_un un;
    socklen_t un_len = 0;
    if (fill_address(address, &un, &un_len) == -1) {
        return -1;
    }
    ssize_t put;
    do {
        put = sendto(fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(&un), un_len);
    } while (put == -1 && errno == EINTR);
    // A datagram is sent whole or not at all, so there is no partial count to check.
    return put == -1 ? -1 : 0;
}
