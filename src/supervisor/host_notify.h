// Telling the host that started us in the foreground (-F) how the service
// is: a systemd unit of Type=notify through the NOTIFY_SOCKET of our own
// environment (READY=1, then STATUS= at each run's end and restart, and
// STOPPING=1 at a stop), and s6 through its notification-fd (-U), which
// gets one newline when the service is ready and is closed. Nothing here
// waits; a host that cannot be reached is warned of once.
#pragma once

struct host_notify {
    const char *address = nullptr; // NOTIFY_SOCKET; null: no such host
    int fd = -1;                   // the socket the messages go from
    int notification_fd = -1;      // -U, until the newline has been written
    bool ready_told = false;
    bool warned = false;
};

// The host named by `address` (null for none) and `notification_fd` (-1
// for none). Returns 0, or -1 with errno set when no socket could be made
// to tell it from.
int host_notify_open(host_notify *host, const char *address, int notification_fd);

// The service is ready; told once.
void host_notify_ready(host_notify *host);

// A line of what the service does now, for `systemctl status`.
void host_notify_status(host_notify *host, const char *text);

void host_notify_stopping(host_notify *host);

void host_notify_close(host_notify *host);
