#include "supervisor/readiness.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/process_parent.h"
#include "supervisor/diagnostics.h"

// Past this an extension means "for ever" as well as any longer one.
static const long EXTEND_MAX_US = static_cast<long>(INT_MAX) * 1000000L;

static bool starts_with(const char *line, size_t len, const char *prefix, size_t *value_at) {
    size_t prefix_len = std::strlen(prefix);
    if (len < prefix_len || std::memcmp(line, prefix, prefix_len) != 0) {
        return false;
    }
    *value_at = prefix_len;
    return true;
}

// A whole decimal number, nothing before or after it. One past `most` is
// `most` and *over is set.
static bool whole_number(const char *text, size_t len, long most, long *value, bool *over) {
    if (len == 0) {
        return false;
    }
    long parsed = 0;
    *over = false;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        int digit = text[i] - '0';
        if (*over || parsed > (most - digit) / 10) {
            *over = true;
            continue;
        }
        parsed = parsed * 10 + digit;
    }
    *value = *over ? most : parsed;
    return true;
}

static void parse_line(const char *line, size_t len, notify_fields *fields) {
    size_t at = 0;
    long number = 0;
    bool over = false;
    if (len == 7 && std::memcmp(line, "READY=1", 7) == 0) {
        fields->ready = true;
    } else if (starts_with(line, len, "STATUS=", &at)) {
        status_escape(line + at, len - at, fields->status, sizeof fields->status);
        fields->has_status = true;
    } else if (starts_with(line, len, "ERRNO=", &at)) {
        if (whole_number(line + at, len - at, INT_MAX, &number, &over) && !over && number > 0) {
            fields->error = static_cast<int>(number);
        }
    } else if (starts_with(line, len, "EXTEND_TIMEOUT_USEC=", &at)) {
        if (whole_number(line + at, len - at, EXTEND_MAX_US, &number, &over)) {
            fields->extend_ns = number * 1000L;
        }
    }
}

void notify_fields_parse(const char *text, size_t len, bool cut, notify_fields *fields) {
    *fields = notify_fields{};
    size_t start = 0;
    while (start < len) {
        const void *newline = std::memchr(text + start, '\n', len - start);
        size_t end = newline != nullptr
                         ? static_cast<size_t>(static_cast<const char *>(newline) - text)
                         : len;
        if (newline == nullptr && cut) {
            return;
        }
        parse_line(text + start, end - start, fields);
        start = end + 1;
    }
}

static bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
}

size_t status_escape(const char *text, size_t len, char *out, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t used = 0;
    size_t i = 0;
    for (; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t piece = needs_escape(c) ? 4 : 1;
        if (used + piece > size - 1) {
            break;
        }
        if (piece == 4) {
            std::snprintf(out + used, 5, "\\x%02x", c);
        } else {
            out[used] = static_cast<char>(c);
        }
        used += piece;
    }
    if (i < len) {
        // Cut: a UTF-8 sequence begun at the end and not finished goes.
        size_t back = used;
        while (back > 0 && (static_cast<unsigned char>(out[back - 1]) & 0xc0) == 0x80) {
            back--;
        }
        if (back > 0 && static_cast<unsigned char>(out[back - 1]) >= 0xc0) {
            unsigned char lead = static_cast<unsigned char>(out[back - 1]);
            size_t wanted = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            if (used - (back - 1) < wanted) {
                used = back - 1;
            }
        }
    }
    out[used] = '\0';
    return used;
}

int readiness_open(readiness *r) {
    r->fd = notify_socket_listen(r->name, sizeof r->name);
    return r->fd == -1 ? -1 : 0;
}

// The command, or a process it started, however re-parented: as a child
// subreaper the supervisor is the ancestor of all of them, and of nothing
// else (the previous run's leftovers are gone before a run starts).
static bool of_the_command(pid_t sender, pid_t command, pid_t supervisor) {
    if (sender <= 0 || sender == supervisor) {
        return false;
    }
    return sender == command || process_descends_from(sender, supervisor);
}

// One message at a time, in static storage: no stack for 4 KiB, and no
// guard of a function's static, which would pull in the C++ runtime.
static notify_datagram datagram;

int readiness_next(readiness *r, pid_t command, pid_t supervisor, notify_fields *fields,
                   int *budget) {
    if (r->fd == -1) {
        return 0;
    }
    while (*budget > 0) {
        int got = notify_socket_receive(r->fd, &datagram);
        if (got <= 0) {
            return got;
        }
        --*budget;
        // Looked at before what came with it is closed: a sender that waits
        // for that close is still there to be traced to the command.
        bool believed = of_the_command(datagram.sender, command, supervisor);
        notify_datagram_release(&datagram);
        if (!believed) {
            if (!r->warned) {
                r->warned = true;
                diag_warnx("notification from pid %d ignored: not of the command's processes",
                           static_cast<int>(datagram.sender));
            }
            continue;
        }
        notify_fields_parse(datagram.text, datagram.len, datagram.cut, fields);
        if (fields->has_status) {
            std::memcpy(r->status, fields->status, sizeof r->status);
        }
        return 1;
    }
    return 0;
}

void readiness_discard(readiness *r) {
    while (r->fd != -1 && notify_socket_receive(r->fd, &datagram) == 1) {
        notify_datagram_release(&datagram);
    }
    readiness_forget_status(r);
}

void readiness_forget_status(readiness *r) {
    r->status[0] = '\0';
}

void readiness_close(readiness *r) {
    if (r->fd != -1) {
        close(r->fd);
        r->fd = -1;
    }
}
