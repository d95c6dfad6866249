// The one place a line's bytes pass on their way from the ready pieces to
// a sink that takes bytes (the output file, a standard stream): each such
// sink's row writes through outgoing_write, so that whatever is to happen
// to the bytes on that way (a stamp before each line, a size limit that
// rotates the file) is done here, alike for every byte stream.
#pragma once

#include "relay/sink.h"

// How a byte-stream sink puts the bytes of whole pieces: [*done, run->len)
// of `run`, advancing *done, with the statuses of sink_kind::write.
using byte_stream_write = sink_status (*)(void *sink, const pieces *run, size_t *done,
                                          sink_failure *failed);

// Hands `sink` the pieces of `ready` from *offset on, through `write`, as
// sink_kind::write: a sink that has them all already is not called.
sink_status outgoing_write(void *sink, byte_stream_write write, const pieces *ready, size_t *offset,
                           sink_failure *failed);
