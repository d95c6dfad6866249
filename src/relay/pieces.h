// What the sinks get: pieces, and the run of them that is ready. A piece
// is a complete line, newline included; or PIECE_MAX bytes of a longer
// line; or what is left of a line at the end of the stream, followed by a
// newline of ours that is a piece of its own. Every sink takes a piece
// whole or not at all, and from a piece boundary on. This is the one place
// that says where a piece ends; the line buffer says only how far the
// ready ones go.
#pragma once

#include <cstddef>

// The longest piece: a line longer than this is handed out in pieces of
// this size, the last of them with the newline.
constexpr size_t PIECE_MAX = 4095;

// Whole pieces lying next to each other: data[0, len).
struct pieces {
    const char *data = nullptr;
    size_t len = 0;
    // The piece before data[0] was a full PIECE_MAX piece without its
    // newline, so a newline at data[0] is only that line's end.
    bool after_full_piece = false;
    // data[len - 1] is the newline that ends the stream's unfinished last
    // line: it was never read, and is no record of its own.
    bool newline_added = false;
    // Which run this is: it changes whenever the pieces handed out are let
    // go, so that a sink can tell a run it has begun from a new one.
    unsigned long serial = 0;
    // The wall clock (ns) of the read that brought the first byte of the
    // line that begins at data[0]; every other line that begins in the run
    // came with the last read, at `read_at`. 0 while nothing reads the wall
    // clock (relay_read_wall_clock).
    long line_read_at = 0;
    long read_at = 0;
};

// Length of the piece that starts at `offset`, a piece boundary below len.
size_t piece_length(const pieces *run, size_t offset);

// Whether the piece at `offset` is a record of its own, as a logger takes
// it: not when it is only the newline of a line whose first PIECE_MAX bytes
// went before it, nor the newline added at the end of the stream. Such a
// newline belongs in a byte stream (a file) all the same.
bool piece_is_record(const pieces *run, size_t offset);
