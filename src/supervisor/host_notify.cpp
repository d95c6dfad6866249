/*
 * Tells a host of the service's state over two independent channels: datagrams to `address`, and
 * one newline on `notification_fd`. host_notify_open records which of them exist, and the later
 * calls quietly skip a channel whose field is null or -1, so callers need not ask. Failed sends
 * and writes end in a warning and are not returned.
 */
#include "supervisor/host_notify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/notify_socket.h"
#include "supervisor/diagnostics.h"

int host_notify_open(host_notify *host, const char *address, int notification_fd) {
    // Stored before any return, so the newline still works with no address or no socket.
    host->notification_fd = notification_fd;
    if (address == nullptr || address[0] == '\0') {
        return 0;
    }
    host->fd = notify_socket_sender();
    if (host->fd == -1) {
        return -1;
    }
    // Set only once the socket exists, since send_text takes a non-null address to mean `fd` is
    // usable. The pointer is kept, not the text, so the string must outlive `host`.
    host->address = address;
    return 0;
}

static void send_text(host_notify *host, const char *text) {
    if (host->address == nullptr) {
        return;
    }
    if (notify_socket_send(host->fd, host->address, text, std::strlen(text)) == -1 &&
        !host->warned) {
        host->warned = true;
        diag_warn("NOTIFY_SOCKET %s", host->address);
    }
}

// s6 reads a newline as "ready", and the end of file that follows as
// "nothing more will come".
static void write_newline(host_notify *host) {
    if (host->notification_fd == -1) {
        return;
    }
    ssize_t put;
    do {
        put = write(host->notification_fd, "\n", 1);
    } while (put == -1 && errno == EINTR);
    if (put == -1) {
        diag_warn("notification descriptor %d", host->notification_fd);
    }
    // Closed even after a failed write; the -1 keeps host_notify_close from closing a reused
    // number.
    close(host->notification_fd);
    host->notification_fd = -1;
}

void host_notify_ready(host_notify *host) {
    if (host->ready_told) {
        return;
    }
    host->ready_told = true;
    send_text(host, "READY=1");
    write_newline(host);
}

void host_notify_status(host_notify *host, const char *text) {
    char message[1024];
    // Longer text is cut: 1024 less the prefix's 7 and the NUL leaves 1016 bytes.
    std::snprintf(message, sizeof message, "STATUS=%s", text);
    send_text(host, message);
}

void host_notify_stopping(host_notify *host) {
    send_text(host, "STOPPING=1");
}

void host_notify_close(host_notify *host) {
    if (host->fd != -1) {
        close(host->fd);
        host->fd = -1;
    }
    if (host->notification_fd != -1) {
        close(host->notification_fd);
        host->notification_fd = -1;
    }
}
