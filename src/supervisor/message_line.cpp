/*
 * Builds the line in one pass of copies, after adding up the parts that must go in whole and
 * leaving WHAT the rest. Each put returns the next free offset, and the last one is the line's
 * length.
 */
#include "supervisor/message_line.h"

#include <cstring>

extern char *program_invocation_short_name;

static const char ELLIPSIS[] = "...";

static size_t put(char *buf, size_t at, const char *part, size_t len) {
    std::memcpy(buf + at, part, len);
    return at + len;
}

size_t message_line_body(void) {
    return std::strlen(program_invocation_short_name) + 2;
}

size_t message_line(char *buf, size_t size, const char *what, size_t what_len, const char *reason) {
    const char *name = program_invocation_short_name;
    size_t name_len = std::strlen(name);
    size_t reason_len = reason != nullptr ? std::strlen(reason) : 0;
    // The name, ": ", the reason with its ": ", and the newline always go
    // in; what is left is WHAT's.
    size_t fixed = name_len + 2 + (reason != nullptr ? 2 + reason_len : 0) + 1;
    // Nothing is written when this fails. ELLIPSIS counts its NUL here, so a cut WHAT keeps at
    // least one byte before the dots.
    if (fixed + sizeof ELLIPSIS > size) {
        return 0;
    }
    size_t room = size - fixed;
    bool cut = what_len > room;
    size_t at = put(buf, 0, name, name_len);
    at = put(buf, at, ": ", 2);
    if (cut) {
        // With size 32, name "ravlet" and reason "Bad", `fixed` is 14 and `room` 18: a longer WHAT
        // keeps 15 bytes plus the dots.
        at = put(buf, at, what, room - (sizeof ELLIPSIS - 1));
        at = put(buf, at, ELLIPSIS, sizeof ELLIPSIS - 1);
    } else {
        at = put(buf, at, what, what_len);
    }
    if (reason != nullptr) {
        at = put(buf, at, ": ", 2);
        at = put(buf, at, reason, reason_len);
    }
    return put(buf, at, "\n", 1);
}
