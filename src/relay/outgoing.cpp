#include "relay/outgoing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Stamped lines go out in writes of at most this much: a whole read's
// worth of short lines in a few writes, and room for any piece with its
// stamp.
static const size_t STAGE_SIZE = size_t{64} * 1024;
static_assert(STAGE_SIZE > PIECE_MAX + LINE_STAMP_MAX, "a stamped piece fits in the stage");

int outgoing_stamp_lines(outgoing *way) {
    if (way->stage == nullptr) {
        way->stage = static_cast<char *>(std::malloc(STAGE_SIZE));
        if (way->stage == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    way->stamps = true;
    return 0;
}

void outgoing_rotate_at(outgoing *way, size_t size, size_t file_bytes) {
    way->rotate_size = size;
    outgoing_new_file(way, file_bytes);
}

void outgoing_new_file(outgoing *way, size_t file_bytes) {
    way->rotate_at = way->rotate_size;
    way->file_bytes = file_bytes;
    way->line_bytes = 0;
}

void outgoing_release(outgoing *way) {
    std::free(way->stage);
    *way = outgoing{};
}

// The two stamps a run can need: that of the line at data[0], whose first
// byte may have come with an earlier read, and that of every other line.
struct run_stamps {
    char text[2][LINE_STAMP_MAX];
    size_t len[2];
};

static void make_stamps(outgoing *way, const pieces *run, run_stamps *stamps) {
    stamps->len[0] = line_stamp_format(&way->stamp_cache, run->line_read_at, stamps->text[0]);
    stamps->len[1] = line_stamp_format(&way->stamp_cache, run->read_at, stamps->text[1]);
}

static bool line_starts_at(const pieces *run, size_t at) {
    return at == 0 ? !run->after_full_piece : run->data[at - 1] == '\n';
}

// Where the line that `at` is in ends within the run: after its newline,
// or at the run's end.
static size_t line_end(const pieces *run, size_t at) {
    const void *newline = std::memchr(run->data + at, '\n', run->len - at);
    if (newline == nullptr) {
        return run->len;
    }
    return static_cast<size_t>(static_cast<const char *>(newline) - run->data) + 1;
}

// How many bytes from `at`, a piece boundary of a line that ends at
// `end`, are whole pieces within `room` bytes.
static size_t pieces_within(const pieces *run, size_t at, size_t end, size_t room) {
    size_t taken = 0;
    while (at + taken < end) {
        size_t piece = piece_length(run, at + taken);
        if (taken + piece > room) {
            break;
        }
        taken += piece;
    }
    return taken;
}

// What goes to the file in the next write, and what the file holds then.
struct next_write {
    size_t end = 0;    // the run's bytes up to here
    size_t staged = 0; // with stamps: their bytes, stamps included, in the stage
    size_t file_bytes = 0;
    size_t line_bytes = 0;
    bool rotate = false; // a rotation is due before the piece at `end`
};

// The whole rest of the run fits: only the line the file ends in is to
// be found, from the end back.
static void take_rest(next_write *next, const pieces *run) {
    size_t from = next->end;
    size_t len = run->len - from;
    next->file_bytes += len;
    const void *last = memrchr(run->data + from, '\n', len);
    if (last == nullptr) {
        next->line_bytes = line_starts_at(run, from) ? len : next->line_bytes + len;
    } else {
        next->line_bytes = run->len - (static_cast<const char *>(last) - run->data + 1);
    }
    next->end = run->len;
}

// How much of the line at next->end (`bytes` of it in the run, from a
// piece boundary) goes into the file before a rotation; 0 when a rotation
// is due first. `may_rotate`: false right after a rotation failed here,
// so that the bytes go on into the file as the size allows.
static size_t share_before_rotation(const outgoing *way, const pieces *run, const next_write *next,
                                    size_t end, size_t stamp_len, bool start, bool may_rotate) {
    size_t limit = way->rotate_at;
    size_t bytes = end - next->end;
    if (start) {
        if (next->file_bytes + stamp_len + bytes <= limit) {
            return bytes;
        }
        if (next->file_bytes > 0 && may_rotate) {
            return 0;
        }
        // The line alone passes the size: as many of its pieces as the
        // room left holds, and at least the first.
        size_t used = next->file_bytes + stamp_len;
        size_t take = pieces_within(run, next->end, end, limit > used ? limit - used : 0);
        return take > 0 ? take : piece_length(run, next->end);
    }
    // The rest of a line already begun here stays with it, unless the line
    // alone passes the size in this file.
    if (next->line_bytes + bytes <= limit) {
        return bytes;
    }
    size_t take =
        pieces_within(run, next->end, end, limit > next->line_bytes ? limit - next->line_bytes : 0);
    if (take == 0 && next->line_bytes == 0) {
        take = piece_length(run, next->end);
    }
    return take;
}

// Walks the run from `from`, line by line: how far the next write goes,
// where a rotation falls, and, with stamps, the bytes staged for it.
static next_write plan_write(outgoing *way, const pieces *run, size_t from,
                             const run_stamps *stamps, bool may_rotate) {
    next_write next;
    next.end = from;
    next.file_bytes = way->file_bytes;
    next.line_bytes = way->line_bytes;
    bool rotating = way->rotate_size != 0;
    if (!way->stamps) {
        if (!rotating || next.file_bytes + (run->len - from) <= way->rotate_at) {
            take_rest(&next, run);
            return next;
        }
    }
    while (next.end < run->len) {
        bool start = line_starts_at(run, next.end);
        size_t end = line_end(run, next.end);
        size_t bytes = end - next.end;
        const char *stamp = nullptr;
        size_t stamp_len = 0;
        if (start && way->stamps) {
            int which = next.end == 0 ? 0 : 1;
            stamp = stamps->text[which];
            stamp_len = stamps->len[which];
        }
        size_t take = bytes;
        if (rotating) {
            take = share_before_rotation(way, run, &next, end, stamp_len, start,
                                         may_rotate || next.end != from);
            if (take == 0) {
                next.rotate = true;
                break;
            }
        }
        bool rotate_after = take < bytes;
        if (way->stamps) {
            size_t room = STAGE_SIZE - next.staged;
            if (stamp_len + take > room) {
                // The stage is full: the rest goes in the next write.
                take = pieces_within(run, next.end, next.end + take,
                                     room > stamp_len ? room - stamp_len : 0);
                rotate_after = false;
                if (take == 0) {
                    break;
                }
            }
            if (stamp_len > 0) {
                std::memcpy(way->stage + next.staged, stamp, stamp_len);
            }
            std::memcpy(way->stage + next.staged + stamp_len, run->data + next.end, take);
            next.staged += stamp_len + take;
        }
        bool line_done = take == bytes && run->data[end - 1] == '\n';
        next.file_bytes += stamp_len + take;
        next.line_bytes = line_done ? 0 : (start ? stamp_len : next.line_bytes) + take;
        next.end += take;
        if (rotate_after) {
            next.rotate = true;
            break;
        }
        if (take < bytes) {
            break;
        }
    }
    return next;
}

// Adds what a write said to what the caller is told. A file that lost
// bytes holds less than was handed to it: its size is looked at again.
static void after_write(outgoing *way, const byte_stream *stream, const void *sink,
                        const sink_failure *got, sink_failure *failed) {
    if (got->count == 0) {
        return;
    }
    failed->count += got->count;
    failed->error = got->error;
    if (stream->file_size != nullptr) {
        way->file_bytes = stream->file_size(sink);
        way->line_bytes = 0;
    }
}

static sink_status write_staged(outgoing *way, const byte_stream *stream, void *sink,
                                sink_failure *failed) {
    pieces staged;
    staged.data = way->stage;
    staged.len = way->stage_len;
    sink_failure got;
    sink_status status = stream->write(sink, &staged, &way->stage_done, &got);
    after_write(way, stream, sink, &got, failed);
    return status;
}

// Returns whether a new file has taken the old one's place. When not, the
// next try waits until the file has grown by the size once more.
static bool rotate(outgoing *way, const byte_stream *stream, void *sink, sink_failure *failed) {
    if (stream->rotate != nullptr && stream->rotate(sink, failed)) {
        outgoing_new_file(way, 0);
        return true;
    }
    way->rotate_at = way->file_bytes + way->rotate_size;
    return false;
}

sink_status outgoing_write(outgoing *way, const byte_stream *stream, void *sink,
                           const pieces *ready, size_t *offset, sink_failure *failed) {
    if (*offset >= ready->len) {
        *offset = ready->len;
        return SINK_DONE;
    }
    if (!way->stamps && way->rotate_size == 0) {
        return stream->write(sink, ready, offset, failed);
    }
    // What was staged for a run that has been given up on goes with it.
    if (way->staged && (way->staged_serial != ready->serial || way->staged_from != *offset)) {
        way->staged = false;
    }
    run_stamps stamps;
    if (way->stamps) {
        make_stamps(way, ready, &stamps);
    }
    bool may_rotate = true;
    for (;;) {
        if (way->staged) {
            sink_status status = write_staged(way, stream, sink, failed);
            if (status != SINK_DONE) {
                return status;
            }
            way->staged = false;
            *offset = way->staged_end;
        }
        if (*offset >= ready->len) {
            return SINK_DONE;
        }
        next_write next = plan_write(way, ready, *offset, &stamps, may_rotate);
        may_rotate = true;
        if (next.end == *offset) {
            // Only a rotation is due here; plan_write takes at least one
            // piece otherwise.
            may_rotate = rotate(way, stream, sink, failed);
            continue;
        }
        way->file_bytes = next.file_bytes;
        way->line_bytes = next.line_bytes;
        if (way->stamps) {
            way->staged = true;
            way->staged_serial = ready->serial;
            way->staged_from = *offset;
            way->staged_end = next.end;
            way->stage_len = next.staged;
            way->stage_done = 0;
            continue;
        }
        pieces part = *ready;
        part.len = next.end;
        part.newline_added = ready->newline_added && next.end == ready->len;
        sink_failure got;
        sink_status status = stream->write(sink, &part, offset, &got);
        after_write(way, stream, sink, &got, failed);
        if (status != SINK_DONE) {
            return status;
        }
        *offset = next.end;
    }
}
