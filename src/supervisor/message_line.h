// The one shape of the supervisor's diagnostics, "ravlet: WHAT: REASON",
// as err(3) and warn(3) print them, built without allocating or
// formatting, so that a forked child may build it between fork and exec.
#pragma once

#include <cstddef>

// Writes "NAME: WHAT: REASON\n" (without ": REASON" when `reason` is
// null) into `buf` and returns its length; NAME is the invocation name.
// When it does not fit in `size` bytes, WHAT is cut and ends in "...", so
// that the reason and the newline are never lost. Not NUL-terminated.
// Async-signal-safe.
size_t message_line(char *buf, size_t size, const char *what, size_t what_len, const char *reason);

// Where WHAT begins in a line message_line built: the same message
// without the name, for syslog, which names the sender itself.
size_t message_line_body(void);
