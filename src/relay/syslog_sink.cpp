#include "relay/syslog_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// One datagram, header included. The relay's pieces are at most 4095
// bytes, so with any sane tag a piece always fits whole; 8 KiB is also what
// common loggers take by default. A longer message is cut to fit.
constexpr size_t DATAGRAM_MAX = 8192;
// A longer tag is cut, so that the tag alone can never crowd out the
// message.
constexpr int TAG_MAX = 256;
// The facility bits of a priority (as LOG_FACMASK).
constexpr int FACILITY_MASK = 0x3f8;

const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int connect_logger(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t path_len = std::strlen(path);
    if (path_len >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path, path_len + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void disconnect(syslog_sink *sink) {
    if (sink->fd != -1) {
        int saved = errno;
        close(sink->fd);
        errno = saved;
        sink->fd = -1;
    }
}

// The errors of a connection whose logger went away: its socket was closed
// (ECONNREFUSED, ECONNRESET), the connection was dropped (ENOTCONN), or
// shut down (EPIPE). A logger that restarted listens on a new socket under
// the same path.
bool logger_gone(int error) {
    return error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN || error == EPIPE;
}

// A logger that is not there now, but may be soon: no socket at the path
// (ENOENT), or one that nobody reads (ECONNREFUSED), as while it restarts.
// Anything else (EPROTOTYPE for a logger on a stream socket, EACCES) will
// not change by waiting.
sink_status absent_or_dropped(int error) {
    return error == ENOENT || error == ECONNREFUSED ? SINK_UNREACHABLE : SINK_DONE;
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: ", the header the C library's syslog()
// writes with LOG_PID. The month is named in English whatever the locale,
// as it does. Returns its length.
size_t format_header(const syslog_sink *sink, int priority, char *out, size_t room) {
    // As the C library does: a priority that names its own facility keeps
    // it, and one that does not gets the sink's.
    int pri = priority;
    if ((pri & FACILITY_MASK) == 0) {
        pri |= sink->facility;
    }
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        local = tm{};
        local.tm_mday = 1;
    }
    pid_t pid = sink->pid > 0 ? sink->pid : getpid();
    int len = std::snprintf(out, room, "<%d>%s %2d %02d:%02d:%02d %.*s[%d]: ", pri,
                            month_names[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec, TAG_MAX,
                            sink->tag != nullptr ? sink->tag : "", static_cast<int>(pid));
    if (len < 0) {
        return 0;
    }
    return static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room - 1;
}

} // namespace

int syslog_sink_open(syslog_sink *sink) {
    // Load the time zone now, before detaching: each message's timestamp
    // then costs no file access and no allocation.
    tzset();
    sink->pid = getpid();
    disconnect(sink);
    sink->fd = connect_logger(sink->path);
    return sink->fd == -1 ? -1 : 0;
}

sink_status syslog_sink_send(syslog_sink *sink, const char *piece, size_t len) {
    return syslog_sink_send_as(sink, sink->priority, piece, len);
}

sink_status syslog_sink_send_as(syslog_sink *sink, int priority, const char *piece, size_t len) {
    const void *zero = std::memchr(piece, '\0', len);
    if (zero != nullptr) {
        len = static_cast<size_t>(static_cast<const char *>(zero) - piece);
    }
    // The timestamp is taken now, also when this is a call again after
    // the logger held the message back.
    char datagram[DATAGRAM_MAX];
    size_t size = format_header(sink, priority, datagram, sizeof datagram);
    size_t message = len < sizeof datagram - size ? len : sizeof datagram - size;
    std::memcpy(datagram + size, piece, message);
    size += message;

    // A connection is tried once per call: either the one that failed at
    // open or at the previous call, or one after the logger went away.
    bool reconnected = false;
    if (sink->fd == -1) {
        sink->fd = connect_logger(sink->path);
        if (sink->fd == -1) {
            return absent_or_dropped(errno);
        }
        reconnected = true;
    }
    for (;;) {
        if (send(sink->fd, datagram, size, MSG_DONTWAIT | MSG_NOSIGNAL) != -1) {
            return SINK_DONE;
        }
        if (errno == EINTR) {
            continue;
        }
        // The logger's queue is full; POLLOUT on the socket tells when it
        // has room again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SINK_BLOCKED;
        }
        if (!logger_gone(errno)) {
            // EMSGSIZE, ENOBUFS: this message cannot go, the next may.
            return SINK_DONE;
        }
        disconnect(sink);
        if (reconnected) {
            // Gone again at once: restarting still.
            return SINK_UNREACHABLE;
        }
        sink->fd = connect_logger(sink->path);
        if (sink->fd == -1) {
            return absent_or_dropped(errno);
        }
        reconnected = true;
    }
}

void syslog_sink_close(syslog_sink *sink) {
    disconnect(sink);
}

// Syslog's row of the relay's sink table.

// A logger that holds the relay back this long is skipped, so that the
// file and standard output never wait behind it for more than a moment.
static const long PATIENCE_NS = 1000L * 1000 * 1000;

static sink_status write_records(void *self, const pieces *ready, size_t *offset, sink_failure *) {
    auto *sink = static_cast<syslog_sink *>(self);
    while (*offset < ready->len) {
        size_t len = piece_length(ready, *offset);
        if (piece_is_record(ready, *offset)) {
            sink_status sent = syslog_sink_send(sink, ready->data + *offset, len);
            if (sent != SINK_DONE) {
                return sent;
            }
        }
        *offset += len;
    }
    return SINK_DONE;
}

static int wait_fd(const void *self) {
    return static_cast<const syslog_sink *>(self)->fd;
}

static void close_syslog(void *self) {
    syslog_sink_close(static_cast<syslog_sink *>(self));
}

static size_t drop_records(const pieces *ready, size_t *offset) {
    size_t dropped = 0;
    while (*offset < ready->len) {
        if (piece_is_record(ready, *offset)) {
            ++dropped;
        }
        *offset += piece_length(ready, *offset);
    }
    return dropped;
}

static size_t dropped_notice(size_t count, char *text, size_t room) {
    int len = std::snprintf(
        text, room, "syslog: %zu messages dropped while the system logger was not reading", count);
    if (len < 0 || room == 0) {
        return 0;
    }
    return static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room - 1;
}

static sink_status tell(void *self, const char *text, size_t len) {
    return syslog_sink_send_as(static_cast<syslog_sink *>(self), LOG_WARNING, text, len);
}

const sink_kind syslog_sink_kind = {
    .name = "syslog",
    .write = write_records,
    .wait_fd = wait_fd,
    .reopen = nullptr,
    .close = close_syslog,
    .discard = close_syslog,
    .patience_ns = PATIENCE_NS,
    .drop = drop_records,
    .dropped_notice = dropped_notice,
    .tell = tell,
};
