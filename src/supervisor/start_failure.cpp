/*
 * Formats a start's failure into one bounded message and hands it, with the exit status, to
 * daemon_fail.
 */
#include "supervisor/start_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/daemon.h"
#include "platform/start_report.h"
#include "supervisor/message_line.h"

void report_start_failure(int status, bool with_errno, const char *format, ...) {
    // Read first, since the formatting below may change errno.
    const char *reason = with_errno ? std::strerror(errno) : nullptr;
    char what[4096];
    va_list args;
    va_start(args, format);
    int what_len = std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    size_t len = what_len < 0 ? 0 : static_cast<size_t>(what_len);
    char message[START_REPORT_MESSAGE_MAX + 1];
    // vsnprintf returns the untruncated length: for a 5000-byte text, the 4095 bytes kept are
    // used.
    len = message_line(message, sizeof message - 1, what, len < sizeof what ? len : sizeof what - 1,
                       reason);
    message[len] = '\0';
    daemon_fail(status, message);
}
