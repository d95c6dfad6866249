// The datagram socket of the sd_notify(3) protocol, both ways: one that the
// supervisor listens on under an abstract name with a random part (no file,
// so a SIGKILL leaves nothing behind), which tells who sent each message;
// and sending a message to the socket a host named in NOTIFY_SOCKET.
// Addresses are written as in NOTIFY_SOCKET: "@name" for an abstract name,
// otherwise a path.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Longer messages are cut; no field the supervisor reads comes near it.
constexpr size_t NOTIFY_DATAGRAM_MAX = 4096;
// "@ravlet/" and 32 hex digits, with room to spare.
constexpr size_t NOTIFY_NAME_MAX = 64;

// Binds a non-blocking, close-on-exec datagram socket under a fresh abstract
// name, with SO_PASSCRED so that every message comes with its sender's pid,
// and writes the name ("@...", terminated) into `name` of `size` bytes.
// Returns the descriptor, or -1 with errno set.
int notify_socket_listen(char *name, size_t size);

// As many descriptors as one message can carry (SCM_MAX_FD).
constexpr int NOTIFY_FDS_MAX = 253;

struct notify_datagram {
    char text[NOTIFY_DATAGRAM_MAX + 1]; // terminated after `len` bytes
    size_t len = 0;
    bool cut = false;  // the message was longer than the buffer
    pid_t sender = 0;  // as the kernel vouches for it; 0 when unknown
    int fds_given = 0; // descriptors that came with it, held in `fds`
    int fds[NOTIFY_FDS_MAX];
};

// Takes one message from `fd` without waiting. Descriptors passed with it
// (SCM_RIGHTS) are held, close-on-exec, until notify_datagram_release: a
// sender that waits for them to close, as systemd-notify does, lives on
// until its message has been looked at, so that who it is can still be
// read. Returns 1 when a message was taken, 0 when none waits, -1 with
// errno set.
int notify_socket_receive(int fd, notify_datagram *datagram);

// Closes the descriptors a message brought.
void notify_datagram_release(notify_datagram *datagram);

// A non-blocking, close-on-exec datagram socket to send from. Returns it,
// or -1 with errno set.
int notify_socket_sender();

// Sends `len` bytes to `address` as one message, without waiting and
// without SIGPIPE. Returns 0, or -1 with errno set (EINVAL for an address
// that is empty or too long).
int notify_socket_send(int fd, const char *address, const char *text, size_t len);
