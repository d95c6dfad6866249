#include "supervisor/start_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/detach.h"

extern char *program_invocation_short_name;

void report_start_failure(int status, bool with_errno, const char *format, ...) {
    const char *reason = with_errno ? std::strerror(errno) : nullptr;
    char what[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    char message[1280];
    if (reason != nullptr) {
        std::snprintf(message, sizeof message, "%s: %s: %s\n", program_invocation_short_name, what,
                      reason);
    } else {
        std::snprintf(message, sizeof message, "%s: %s\n", program_invocation_short_name, what);
    }
    daemon_fail(status, message);
}
