#include "relay/line_buffer.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

void line_buffer_init(line_buffer *buffer, char *storage, size_t capacity) {
    *buffer = line_buffer{};
    buffer->data = storage;
    buffer->capacity = capacity;
}

char *line_buffer_space(const line_buffer *buffer) {
    return buffer->data + buffer->held;
}

size_t line_buffer_room(const line_buffer *buffer) {
    return buffer->capacity - buffer->held;
}

// The next run's first line, or whatever else follows in a file, must not
// continue this run's last one. There is always room: at the end, what is
// held is at most one unfinished line, far less than the capacity.
static void end_unfinished_line(line_buffer *buffer) {
    bool inside_line =
        buffer->held > 0 ? buffer->data[buffer->held - 1] != '\n' : buffer->after_full_piece;
    if (!inside_line || buffer->held == buffer->capacity) {
        return;
    }
    buffer->data[buffer->held++] = '\n';
    buffer->newline_added = true;
    if (buffer->held > buffer->touched) {
        buffer->touched = buffer->held;
    }
}

// Pieces start at data[0], and each ends at a newline or after PIECE_MAX
// bytes. So everything up to the last newline is whole pieces, and what
// follows it is one line's bytes, of which every full PIECE_MAX run is a
// piece too.
void line_buffer_added(line_buffer *buffer, size_t got, bool at_end) {
    size_t scanned = buffer->held;
    buffer->held += got;
    if (buffer->held > buffer->touched) {
        buffer->touched = buffer->held;
    }
    if (at_end) {
        end_unfinished_line(buffer);
        buffer->ready = buffer->held;
        return;
    }
    // Called with nothing ready: what was held is one unfinished line.
    size_t line_start = 0;
    if (buffer->held > scanned) {
        const void *last = memrchr(buffer->data + scanned, '\n', buffer->held - scanned);
        if (last != nullptr) {
            line_start = static_cast<size_t>(static_cast<const char *>(last) - buffer->data) + 1;
        }
    }
    // Full pieces of the line are ready only with a byte after them: when
    // that byte is the newline, it went in above with line_start.
    size_t rest = buffer->held - line_start;
    buffer->ready = line_start + (rest == 0 ? 0 : (rest - 1) / PIECE_MAX * PIECE_MAX);
}

pieces line_buffer_ready(const line_buffer *buffer) {
    pieces ready;
    ready.data = buffer->data;
    ready.len = buffer->ready;
    ready.after_full_piece = buffer->after_full_piece;
    ready.newline_added = buffer->newline_added;
    return ready;
}

void line_buffer_consume(line_buffer *buffer) {
    size_t ready = buffer->ready;
    if (ready == 0) {
        return;
    }
    // Only a full piece ends without a newline (or the stream's last one,
    // after which the flag is cleared for the next stream).
    buffer->after_full_piece = buffer->data[ready - 1] != '\n';
    buffer->held -= ready;
    std::memmove(buffer->data, buffer->data + ready, buffer->held);
    buffer->ready = 0;
    buffer->newline_added = false;
}

bool line_buffer_release(line_buffer *buffer) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t keep = (buffer->held + page - 1) / page * page;
    if (buffer->touched <= keep) {
        return false;
    }
    // The storage is page-aligned and owned by us alone, so the pages
    // above what is held can be dropped; they read back as zeros.
    madvise(buffer->data + keep, buffer->capacity - keep, MADV_DONTNEED);
    buffer->touched = buffer->held;
    return true;
}
