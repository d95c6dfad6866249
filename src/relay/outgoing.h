// The one place a line's bytes pass on their way from the ready pieces to
// a sink that takes bytes (the output file, a standard stream): each such
// sink's row writes through outgoing_write, so that what happens to the
// bytes on that way is done here, alike for every byte stream: a stamp
// before each line (-d), and a size past which the sink's file is rotated
// (-z), decided before a line's first piece.
#pragma once

#include <cstddef>

#include "relay/line_stamp.h"
#include "relay/sink.h"

// How a byte-stream sink puts the bytes of whole pieces: [*done, run->len)
// of `run`, advancing *done, with the statuses of sink_kind::write.
using byte_stream_write = sink_status (*)(void *sink, const pieces *run, size_t *done,
                                          sink_failure *failed);

// What a byte-stream sink offers outgoing_write.
struct byte_stream {
    byte_stream_write write;
    // Only for a sink whose file may be rotated, else null. Rotates the
    // file: true when a new, empty file has taken its place; false when the
    // old one goes on taking the bytes, with failed->rotations counted when
    // that is worth a warning.
    bool (*rotate)(void *sink, sink_failure *failed);
    // What the sink's file holds now, looked at after a write that failed.
    size_t (*file_size)(const void *sink);
};

// The way's own state, one per byte-stream sink.
struct outgoing {
    // -d: each line's first piece goes out after its stamp, in the same
    // write(2); the stamped bytes are staged here first.
    bool stamps = false;
    line_stamp_cache stamp_cache;
    char *stage = nullptr;
    // Staged and not all written yet (a stream that blocked): stage[0,
    // stage_len) stands for the bytes [staged_from, staged_end) of run
    // `staged_serial`, and stage_done of it is out.
    bool staged = false;
    unsigned long staged_serial = 0;
    size_t staged_from = 0;
    size_t staged_end = 0;
    size_t stage_len = 0;
    size_t stage_done = 0;

    // -z: the size past which the file is rotated; 0: never.
    size_t rotate_size = 0;
    // The size a rotation is due at now: rotate_size, or `rotate_size`
    // beyond what the file held when the last rotation failed.
    size_t rotate_at = 0;
    size_t file_bytes = 0; // what the file holds, stamps included
    // Bytes in the file of the line it ends inside; 0 at a line's end.
    size_t line_bytes = 0;
};

// Turns stamps on; the stage is allocated now. Returns 0, or -1 with errno
// set (ENOMEM).
int outgoing_stamp_lines(outgoing *way);

// Turns rotation on: a rotation is due before the piece that would take
// the file past `size` bytes. The file holds `file_bytes` now.
void outgoing_rotate_at(outgoing *way, size_t size, size_t file_bytes);

// The sink's file has been opened anew (a reopen) and holds `file_bytes`.
void outgoing_new_file(outgoing *way, size_t file_bytes);

// Frees the stage; the way is as new, stamps and rotation off.
void outgoing_release(outgoing *way);

// Hands the sink the pieces of `ready` from *offset on, through `stream`,
// as sink_kind::write: a sink that has them all already is not called.
// Without stamps or rotation the run goes to stream->write unchanged.
// With rotation, a rotation happens only between pieces, and before a
// line's first piece only when the file holds something already and that
// line (as far as the run has it) would take it past the size: lines stay
// whole in one file. A line that alone passes the size goes on in a new
// file after as many of its pieces as the size holds, the first always.
// A rotation that fails is tried again once the file has grown by the
// size once more.
sink_status outgoing_write(outgoing *way, const byte_stream *stream, void *sink,
                           const pieces *ready, size_t *offset, sink_failure *failed);
