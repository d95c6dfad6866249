#include "relay/sinks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

int open_output_file(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void send_to_streams(const char *piece, size_t len, const output_params *logpar) {
    int precision = static_cast<int>(len);
    if (logpar->use_syslog) {
        syslog(logpar->syslog_priority, "%.*s", precision, piece);
    }
    if (logpar->keep_stdio && !logpar->use_syslog && logpar->output_fd == -1) {
        std::printf("%.*s", precision, piece);
    }
}

// Returns how many bytes went out before a failure (errno set then).
static size_t write_fully(int fd, const char *bytes, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t put = write(fd, bytes + done, len - done);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            return done;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

// The pieces of one read are either complete lines or a single piece, so a
// piece ends after a newline or at the end of the range.
static size_t piece_length(const char *from, size_t left) {
    const void *newline = std::memchr(from, '\n', left);
    if (newline == nullptr) {
        return left;
    }
    return static_cast<size_t>(static_cast<const char *>(newline) - from) + 1;
}

void send_to_file(const char *pieces, size_t len, const output_params *logpar) {
    if (logpar->output_fd == -1 || len == 0) {
        return;
    }
    size_t done = write_fully(logpar->output_fd, pieces, len);
    // From the piece the failure hit on, go piece by piece, so that each
    // piece that cannot be written is warned about once and the next one is
    // tried again, as if each had had a write of its own.
    while (done < len) {
        size_t piece = piece_length(pieces + done, len - done);
        if (write_fully(logpar->output_fd, pieces + done, piece) < piece) {
            warn("write");
        }
        done += piece;
    }
}
