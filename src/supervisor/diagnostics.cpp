#include "supervisor/diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "relay/stream_sink.h"

extern char *program_invocation_short_name;

// What fits in one line on standard error and in one datagram with room to
// spare; a longer message is cut.
static const size_t MESSAGE_MAX = 2048;

static syslog_sink *diag_sink = nullptr;

void diagnostics_use_syslog(syslog_sink *sink) {
    diag_sink = sink;
}

// Until the supervisor has its own way to standard error, a plain
// blocking write, as warn(3) makes.
static bool stderr_taken = false;
static stream_sink stderr_stream;

int diagnostics_take_stderr() {
    int taken = stream_sink_open(&stderr_stream, STDERR_FILENO);
    stderr_taken = true;
    return taken;
}

// One write for the whole line, so that lines of two processes sharing the
// stream cannot interleave. Once taken, standard error never blocks: a
// reader that stopped reading loses the line (a pipe takes a short line
// whole or not at all) instead of holding the supervisor, and a standard
// error that refuses it has nowhere better to report that.
static void write_line(const char *text, size_t len) {
    if (stderr_taken) {
        size_t done = 0;
        int error = 0;
        (void)stream_sink_write(&stderr_stream, text, len, &done, &error);
        return;
    }
    while (len > 0) {
        ssize_t put = write(STDERR_FILENO, text, len);
        if (put == -1 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        text += put;
        len -= static_cast<size_t>(put);
    }
}

static size_t clamp(int len, size_t room) {
    if (len < 0) {
        return 0;
    }
    return static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room - 1;
}

// `reason` null: no system error text. The message is formatted once; the
// line on standard error adds the name and a newline around it.
[[gnu::format(printf, 3, 0)]] static void emit(int priority, const char *reason, const char *format,
                                               va_list args) {
    char message[MESSAGE_MAX];
    size_t len = clamp(std::vsnprintf(message, sizeof message, format, args), sizeof message);
    if (reason != nullptr) {
        len += clamp(std::snprintf(message + len, sizeof message - len, ": %s", reason),
                     sizeof message - len);
    }
    char line[MESSAGE_MAX + 64];
    size_t line_len =
        clamp(std::snprintf(line, sizeof line, "%s: %.*s\n", program_invocation_short_name,
                            static_cast<int>(len), message),
              sizeof line);
    if (line_len > 0 && line[line_len - 1] != '\n') {
        line[line_len - 1] = '\n';
    }
    write_line(line, line_len);
    // A full queue drops the message: the supervisor must not wait for the
    // logger, and the relay keeps its own pending piece apart from this.
    if (diag_sink != nullptr) {
        (void)syslog_sink_send_as(diag_sink, priority, message, len);
    }
}

void diag_warn(const char *format, ...) {
    int saved = errno;
    va_list args;
    va_start(args, format);
    emit(LOG_WARNING, std::strerror(saved), format, args);
    va_end(args);
    errno = saved;
}

void diag_warnx(const char *format, ...) {
    int saved = errno;
    va_list args;
    va_start(args, format);
    emit(LOG_WARNING, nullptr, format, args);
    va_end(args);
    errno = saved;
}

void diag_notice(const char *format, ...) {
    int saved = errno;
    va_list args;
    va_start(args, format);
    emit(LOG_NOTICE, nullptr, format, args);
    va_end(args);
    errno = saved;
}
