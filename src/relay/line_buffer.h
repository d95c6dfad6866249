// The relay's line buffer: bytes read from the child's pipe, and how far
// the whole pieces (relay/pieces.h) in them go. The pieces are the same
// whatever sizes the reads come in. A full PIECE_MAX piece is ready only
// once the byte after it has come, so that a line of PIECE_MAX characters
// goes out with its newline, in one write, whatever the reads were. A
// stream that ends inside a line gets a newline of ours as a piece of its
// own, so that nothing that follows in a file glues onto that line. Knows
// nothing of descriptors or sinks.
#pragma once

#include <cstddef>

#include "relay/pieces.h"

struct line_buffer {
    char *data = nullptr;
    size_t capacity = 0; // more than PIECE_MAX
    size_t held = 0;     // bytes in data, from its start
    size_t ready = 0;    // data[0, ready) is whole pieces, to be handed out
    // The piece before data[0] was a full PIECE_MAX piece without its
    // newline, so a newline at data[0] is only that line's end.
    bool after_full_piece = false;
    // data[ready - 1] is the newline that ends the stream's unfinished last
    // line: it was never read, and no record has it.
    bool newline_added = false;
    size_t touched = 0; // highest byte written since the pages were released
};

// Uses `storage` (capacity bytes, page-aligned for line_buffer_release) as
// the buffer. Empty.
void line_buffer_init(line_buffer *buffer, char *storage, size_t capacity);

// Where the next read goes, and how much it may bring.
char *line_buffer_space(const line_buffer *buffer);
size_t line_buffer_room(const line_buffer *buffer);

// Counts `got` bytes read into the space, and moves `ready` to the end of
// the last whole piece that is not a full piece still waiting for the byte
// after it. With `at_end`, what is left is a piece too, and a stream that
// ended inside a line gets a newline after it.
void line_buffer_added(line_buffer *buffer, size_t got, bool at_end);

// The ready pieces, data[0, ready), as the sinks get them.
pieces line_buffer_ready(const line_buffer *buffer);

// Drops the ready pieces once every sink has had them, and moves the
// unfinished rest to the front.
void line_buffer_consume(line_buffer *buffer);

// Gives the pages above what the buffer holds back to the system, so that a
// burst leaves no memory behind. Returns whether there was anything to give.
bool line_buffer_release(line_buffer *buffer);
