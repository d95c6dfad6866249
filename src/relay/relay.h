// The relay: reads of the child's pipe, and their pieces handed to every
// sink in its table. It knows nothing of the supervisor, nor of what each
// sink is: it returns what happened, and the caller decides what to warn
// about, when to wait, and when to stop. It never blocks (the pipe and the
// sinks that could stall are non-blocking, and the caller waits for the
// descriptors relay_watch names), never prints, and takes the time from
// its caller: `now` is the caller's monotonic clock, in ns. The one clock
// it reads itself is the wall clock, once after each read(2) that brought
// bytes, and only when asked to (relay_read_wall_clock): the time of the
// lines that read brought, for the stamps a sink puts before them.
//
// Each turn of the caller's loop: wait on relay_watch's descriptors
// (POLLOUT) and until relay_deadline, as well as on the pipe while
// !relay_pending; then relay_step once; then relay_read while the pipe has
// more and !relay_pending.
#pragma once

#include <cstddef>
#include <poll.h>

#include "relay/line_buffer.h"
#include "relay/sink.h"

// Rows in the sink table: every kind of sink, once.
constexpr size_t RELAY_SINKS_MAX = 4;

enum relay_event {
    RELAY_MORE,        // bytes were read and handed out; read again
    RELAY_DRY,         // the pipe is empty for now
    RELAY_END,         // end of stream; everything has been handed out
    RELAY_READ_FAILED, // the read failed with `error`; the stream counts as ended
    RELAY_BLOCKED,     // a sink is full: wait on relay_watch, then relay_step
};

struct relay_report {
    relay_event event = RELAY_MORE;
    int error = 0;    // RELAY_READ_FAILED: the read's errno
    size_t bytes = 0; // bytes this read took from the pipe
    // The sinks that dropped pieces for a failure, in table order: each is
    // worth `count` warnings with its `error`.
    size_t failed_sinks = 0;
    sink_failure failures[RELAY_SINKS_MAX];
};

// A row of the table: a sink, and how far it has got.
struct relay_sink {
    const sink_kind *kind = nullptr;
    void *self = nullptr;
    // Its progress through the ready pieces: one that is blocked holds the
    // others back only once they have had every ready piece.
    size_t offset = 0;
    sink_status state = SINK_DONE; // SINK_DONE: it has had every ready piece
    long waiting_since = -1;       // holding the others back since then
    // Unreachable, it is tried again at growing intervals: next at
    // `retry_at`, then `retry_after` later.
    long retry_at = -1;
    long retry_after = 0;
    // Out of patience: its pieces are dropped and counted, until it takes
    // its notice of them.
    bool skipped = false;
    size_t dropped = 0; // messages dropped while skipped, not yet told
};

struct relay {
    line_buffer buffer;
    relay_sink sinks[RELAY_SINKS_MAX];
    size_t sink_count = 0;
    bool ended = false;       // end of stream read; the rest is among the pending pieces
    long release_at = -1;     // when the pages of the last burst go back; -1: not due
    unsigned long serial = 0; // of the ready run, for pieces::serial
    // Each read that brings bytes reads the wall clock (-d): its time is
    // `read_at`, and `line_read_at` that of the read that brought the
    // buffer's first byte.
    bool wall_clock = false;
    long read_at = 0;
    long line_read_at = 0;
};

// Uses `storage` (capacity bytes, page-aligned, more than PIECE_MAX) as the
// buffer; no sinks yet.
void relay_init(relay *state, char *storage, size_t capacity);

// Adds a sink as the next row: `self` is the record of `kind`, opened, and
// must outlive the relay. The rows get each piece in the order they were
// added. Returns false, adding nothing, when the table is full.
bool relay_add_sink(relay *state, const sink_kind *kind, void *self);

// From now on each read(2) that brings bytes is followed by one reading of
// the wall clock (CLOCK_REALTIME), shared by every line it brought: the
// pieces carry it to the sinks.
void relay_read_wall_clock(relay *state);

// One read from `fd` (non-blocking) of at most `limit` bytes, then its
// pieces to the sinks. Must not be called while relay_pending. A read that
// finds the pipe dry after a burst sets the time the burst's pages go back.
relay_report relay_read(relay *state, int fd, size_t limit, long now);

// What is due at `now`, called once per turn: sinks that are blocked, or
// unreachable and due to be tried again, get the pieces they can take now
// (RELAY_BLOCKED while one still holds them, RELAY_END when the stream's
// last ones are out, else RELAY_MORE); a sink held up for longer than its
// patience is skipped; a skipped sink is asked to take the notice of what
// it missed (one that is unreachable no more often than its retries fall
// due, and only in a turn that happens anyway, so that an idle supervisor
// never wakes for it), and takes pieces again once it has; and the pages
// of a burst go back once the pipe has been quiet.
relay_report relay_step(relay *state, long now);

// Hands out what is left of an unfinished line as the stream's last piece,
// as the end of stream would, for a stream given up while still open.
// Must not be called while relay_pending.
relay_report relay_finish(relay *state, long now);

// Whether ready pieces are still to reach some sink: after RELAY_BLOCKED,
// until relay_step has handed them all out.
bool relay_pending(const relay *state);

// The descriptors to wait on for POLLOUT now: those of the blocked sinks,
// and of a skipped one, which is watched for the moment it has room again.
// Fills at most `room` entries of `out` (RELAY_SINKS_MAX is always enough)
// and returns how many.
size_t relay_watch(const relay *state, pollfd *out, size_t room);

// The nearest time relay_step has something to do by itself: the end of a
// waiting sink's patience, the next try of an unreachable one that holds
// pieces, or the release of a burst's pages. -1: none.
long relay_deadline(const relay *state);

// Gives up on every piece still held, for a caller that cannot wait any
// longer. Returns the name of the first sink that was waiting (nullptr
// when none was) and, in *bytes, what it never got: its share of the
// ready pieces and the unfinished rest.
const char *relay_abandon(relay *state, size_t *bytes);

// Forgets the stream's end, for the next child's pipe. The unfinished
// rest of a failed read stays and begins the next child's first piece.
void relay_new_stream(relay *state);

// Opens anew every sink that can be (the output file, on SIGHUP). Returns
// 0, or -1 with the errno of the first that failed; each goes on either
// way.
int relay_reopen(relay *state);

// The notice of messages a sink dropped and has not been told of: written
// into `text` (room bytes), the count forgotten and the sink no longer
// skipped. Returns its length; 0 once every count has been told. For the
// end of the supervisor, which says it in its own messages instead.
size_t relay_take_unsaid(relay *state, char *text, size_t room);

// Ends every sink, and empties the table.
void relay_close_sinks(relay *state);

// The same for a start that failed: what the start created goes too (the
// output file, when the start made it).
void relay_discard_sinks(relay *state);
