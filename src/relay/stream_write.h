// Writing to a descriptor that does not block: as much as it takes now.
#pragma once

#include <cstddef>

// Writes bytes [*done, len) and advances *done past what went in. With
// `use_send`, through send() with MSG_DONTWAIT (a socket shared with
// others, whose flags are not ours to change). Returns 0 once all are in,
// EAGAIN when the descriptor takes no more now, or the errno of a failure.
int stream_write(int fd, bool use_send, const char *bytes, size_t len, size_t *done);
