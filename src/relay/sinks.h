// Where relayed pieces go: syslog, the output file, or the supervisor's own
// standard output. Knows nothing of how the pieces were cut.
#pragma once

#include <cstddef>

#include "relay/output_params.h"

// Opens the output file as start-up and reopening both do. Returns the
// descriptor, or -1 with errno set.
int open_output_file(const char *path);

// Sends one piece to syslog and, when neither syslog nor a file takes it
// and the standard streams were kept, to standard output. Both see the
// piece only up to its first zero byte.
void send_to_streams(const char *piece, size_t len, const output_params *logpar);

// Writes `len` bytes, which are whole pieces lying next to each other, to
// the output file, if there is one. One write carries them all; should it
// fail, the pieces are written one by one, each failure warning "write".
// Short writes are completed.
void send_to_file(const char *pieces, size_t len, const output_params *logpar);
