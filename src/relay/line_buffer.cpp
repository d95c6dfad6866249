#include "relay/line_buffer.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <poll.h>
#include <unistd.h>

#include "exit_status.h"
#include "relay/sinks.h"
#include "supervisor/flags.h"

char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;

static const sigset_t *wait_mask = nullptr;

// Invariant checks stay on in every build: a relay that goes on with a
// broken count would hand out memory it never read.
#define RELAY_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            errx(EXIT_FAILURE_GENERAL, "relay invariant failed: %s", #cond);                       \
        }                                                                                          \
    } while (0)

void listen_wait_mask(const sigset_t *mask) {
    wait_mask = mask;
}

void do_output(size_t len, output_params *logpar) {
    RELAY_CHECK(len <= LBUF_SIZE);
    RELAY_CHECK(logpar != nullptr);
    if (len == 0) {
        return;
    }
    send_to_streams(line_buffer, len, logpar);
    send_to_file(line_buffer, len, logpar);
}

static void reopen_output(output_params *logpar) {
    reopen_requested = 0;
    int fd = open_output_file(logpar->output_path);
    if (logpar->output_fd >= 0) {
        close(logpar->output_fd);
    }
    // Silent on failure: -1 means the file gets nothing until a later
    // SIGHUP reopens it.
    logpar->output_fd = fd;
}

// ppoll lets the wait mask in only while it waits, so a signal that came
// before is taken at once rather than after the next output.
static void wait_readable(int fd) {
    pollfd watch{fd, POLLIN, 0};
    ppoll(&watch, 1, nullptr, wait_mask);
}

// Hands out every complete line of the buffer, or the whole buffer when it
// is full without one. `fresh` is where the bytes of this read begin: what
// came before holds no newline. The lines lie next to each other, so the
// file takes them in one write, after syslog has had each one.
static void relay_lines(size_t fresh, output_params *logpar) {
    size_t start = 0;
    size_t search = fresh;
    for (;;) {
        void *newline = std::memchr(line_buffer + search, '\n', bytes_read - search);
        if (newline == nullptr) {
            break;
        }
        size_t end = static_cast<size_t>(static_cast<char *>(newline) - line_buffer) + 1;
        RELAY_CHECK(end - start <= bytes_read);
        send_to_streams(line_buffer + start, end - start, logpar);
        start = end;
        search = end;
    }
    if (start == 0 && bytes_read >= LBUF_SIZE - 1) {
        send_to_streams(line_buffer, bytes_read, logpar);
        start = bytes_read;
    }
    send_to_file(line_buffer, start, logpar);
    bytes_read -= start;
    std::memmove(line_buffer, line_buffer + start, bytes_read);
}

bool listen_child(int fd, output_params *logpar) {
    RELAY_CHECK(bytes_read < LBUF_SIZE - 1);
    if (reopen_requested) {
        reopen_output(logpar);
    }
    ssize_t got = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
    if (got > 0) {
        size_t fresh = bytes_read;
        bytes_read += static_cast<size_t>(got);
        RELAY_CHECK(bytes_read <= LBUF_SIZE - 1);
        relay_lines(fresh, logpar);
        return true;
    }
    if (got == 0) {
        do_output(bytes_read, logpar);
        bytes_read = 0;
        return false;
    }
    if (errno == EINTR) {
        return true;
    }
    if (errno == EAGAIN) {
        // Nothing to read yet: wait, and let the caller come back for the
        // read, checking its flags on the way.
        wait_readable(fd);
        return true;
    }
    warn("read");
    return false;
}
