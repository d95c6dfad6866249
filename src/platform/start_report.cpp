#include "platform/start_report.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

static const size_t HEADER = 3; // status, then the length in two bytes

int start_report_write(int fd, int status, const char *message, size_t len) {
    if (len > START_REPORT_MESSAGE_MAX) {
        len = START_REPORT_MESSAGE_MAX;
    }
    char record[HEADER + START_REPORT_MESSAGE_MAX];
    record[0] = static_cast<char>(status);
    record[1] = static_cast<char>(len >> 8);
    record[2] = static_cast<char>(len & 0xff);
    std::memcpy(record + HEADER, message, len);
    ssize_t put;
    do {
        put = write(fd, record, HEADER + len);
    } while (put == -1 && errno == EINTR);
    if (put == -1) {
        return -1;
    }
    // One write of at most PIPE_BUF bytes is whole, on a pipe or a socket.
    return static_cast<size_t>(put) == HEADER + len ? 0 : (errno = EIO, -1);
}

void start_report_read(int fd, start_report *report) {
    char held[2 * (HEADER + START_REPORT_MESSAGE_MAX)];
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, held + used, sizeof held - used);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            report->read_error = errno;
            return;
        }
        if (got == 0) {
            return;
        }
        used += static_cast<size_t>(got);
        // Take every whole record; the last one is what counts.
        size_t at = 0;
        while (used - at >= HEADER) {
            size_t len = (static_cast<unsigned char>(held[at + 1]) << 8) |
                         static_cast<unsigned char>(held[at + 2]);
            if (len > START_REPORT_MESSAGE_MAX || used - at < HEADER + len) {
                break;
            }
            report->received = true;
            report->status = static_cast<unsigned char>(held[at]);
            std::memcpy(report->message, held + at + HEADER, len);
            report->message[len] = '\0';
            report->len = len;
            at += HEADER + len;
        }
        if (at == 0 && used == sizeof held) {
            // Not a record this reader knows: what follows cannot be one either.
            used = 0;
            continue;
        }
        std::memmove(held, held + at, used - at);
        used -= at;
    }
}
