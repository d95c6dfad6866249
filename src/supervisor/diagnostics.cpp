#include "supervisor/diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "relay/stream_sink.h"
#include "supervisor/message_line.h"

// What fits in one line on standard error and in one datagram with room to
// spare; a longer message is cut.
static const size_t MESSAGE_MAX = 2048;

static syslog_sink *diag_sink = nullptr;

void diagnostics_use_syslog(syslog_sink *sink) {
    diag_sink = sink;
}

// Until the supervisor has its own way to standard error, a plain
// blocking write, as warn(3) makes.
static bool stderr_opened = false;
static stream_sink stderr_stream;

int diagnostics_open_stderr() {
    int opened = stream_sink_open(&stderr_stream, STDERR_FILENO);
    stderr_opened = true;
    return opened;
}

// One write for the whole line, so that lines of two processes sharing the
// stream cannot interleave. Once taken, standard error never blocks: a
// reader that stopped reading loses the line (a pipe takes a short line
// whole or not at all) instead of holding the supervisor, and a standard
// error that refuses it has nowhere better to report that.
static void write_line(const char *text, size_t len) {
    if (stderr_opened) {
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

// `reason` null: no system error text. The message is formatted once;
// standard error gets it with the name and a newline, syslog without.
[[gnu::format(printf, 3, 0)]] static void emit(int priority, const char *reason, const char *format,
                                               va_list args, bool to_stderr = true) {
    char what[MESSAGE_MAX];
    int what_len = std::vsnprintf(what, sizeof what, format, args);
    size_t len = what_len < 0 ? 0 : static_cast<size_t>(what_len);
    char line[MESSAGE_MAX + 64];
    size_t line_len =
        message_line(line, sizeof line, what, len < sizeof what ? len : sizeof what - 1, reason);
    if (line_len == 0) {
        return;
    }
    if (to_stderr) {
        write_line(line, line_len);
    }
    // A full queue drops the message: the supervisor must not wait for the
    // logger, and the relay keeps its own pending piece apart from this.
    size_t body = message_line_body();
    if (diag_sink != nullptr) {
        (void)syslog_sink_send_as(diag_sink, priority, line + body, line_len - body - 1);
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

void diag_notice_logged(const char *format, ...) {
    int saved = errno;
    va_list args;
    va_start(args, format);
    emit(LOG_NOTICE, nullptr, format, args, false);
    va_end(args);
    errno = saved;
}
