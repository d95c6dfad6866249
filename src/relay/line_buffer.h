// The relay's line buffer: what the child wrote into the pipe, cut into
// lines and pieces of at most LBUF_SIZE - 1 bytes and handed to the sinks.
// The buffer is static and survives from one child to the next.
#pragma once

#include <csignal>
#include <cstddef>

#include "relay/output_params.h"

constexpr size_t LBUF_SIZE = 4096;

extern char line_buffer[LBUF_SIZE];
extern size_t bytes_read;

// One read from `fd`, then every complete line, or a full buffer, to the
// sinks. A pending reopen request is honoured first. Returns true while
// the stream is to be read further, false at its end or on a failed read
// (warning "read"). A descriptor with O_NONBLOCK is waited on instead when
// empty, with listen_wait_mask in force for that wait.
bool listen_child(int fd, output_params *logpar);

// The signal mask the wait for readability lets in, atomically with
// starting the wait. Null (the default): the mask in force.
void listen_wait_mask(const sigset_t *mask);

// Sends the first `len` bytes of line_buffer to every sink.
void do_output(size_t len, output_params *logpar);
