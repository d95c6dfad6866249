#include "relay/pieces.h"

#include <cstring>

size_t piece_length(const pieces *run, size_t offset) {
    size_t end = run->len;
    // The added newline is a piece of its own, after the line it ends.
    if (run->newline_added && offset + 1 < end) {
        --end;
    }
    size_t left = end - offset;
    size_t span = left < PIECE_MAX ? left : PIECE_MAX;
    const void *newline = std::memchr(run->data + offset, '\n', span);
    if (newline == nullptr) {
        return span;
    }
    return static_cast<size_t>(static_cast<const char *>(newline) - (run->data + offset)) + 1;
}

// Walks back over the pieces before `offset` only as far as needed: the
// piece before a lone newline must be a full one without a newline.
bool piece_is_record(const pieces *run, size_t offset) {
    if (run->data[offset] != '\n') {
        return true;
    }
    if (run->newline_added && offset + 1 == run->len) {
        return false;
    }
    if (offset == 0) {
        return !run->after_full_piece;
    }
    if (offset < PIECE_MAX) {
        return true;
    }
    const char *before = run->data + offset - PIECE_MAX;
    // A full piece without a newline, and itself a piece: it began at a
    // boundary, which the caller's walk guarantees when the bytes before it
    // hold no newline in PIECE_MAX bytes.
    return std::memchr(before, '\n', PIECE_MAX) != nullptr;
}
