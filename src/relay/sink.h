// What every sink offers the relay: one row of its sink table. The relay
// treats the rows alike, so that a new sink is a file of its own and one
// row: how it takes pieces, what it waits on, how it reopens, how it ends,
// and, for a sink that may be given up on for a while, its patience.
#pragma once

#include <cstddef>

#include "relay/pieces.h"

enum sink_status {
    SINK_DONE,    // taken, or dropped for good
    SINK_BLOCKED, // cannot take it now: wait until its descriptor is writable, then call again
    // Nobody takes it now, and there is nothing to wait on (a logger that
    // is absent or restarting): call again later.
    SINK_UNREACHABLE,
};

// Pieces a sink could not take, and rotations of its file that failed:
// each worth a warning.
struct sink_failure {
    const char *sink = nullptr; // the sink's name, as the warnings give it
    size_t count = 0;
    int error = 0; // errno of the last of them
    // The rotations that failed, with the step the last one failed in, as
    // the warning names it ("rename", ...), and that step's errno (0: the
    // step says it all).
    size_t rotations = 0;
    const char *rotation_step = nullptr;
    int rotation_error = 0;
};

struct sink_kind {
    // As the supervisor's messages name the sink: "syslog", "the output
    // file", "standard output".
    const char *name;
    // Takes the whole pieces of `ready` from *offset (a piece boundary, or
    // where a byte stream stopped) on, and advances *offset. SINK_DONE once
    // it is at ready->len, every piece taken or dropped; pieces dropped for
    // a failure go into *failed (count and errno, name left alone).
    // SINK_BLOCKED: the rest waits until wait_fd is writable;
    // SINK_UNREACHABLE: until a later call.
    sink_status (*write)(void *self, const pieces *ready, size_t *offset, sink_failure *failed);
    // The descriptor to watch for POLLOUT while the sink is blocked; -1 when
    // there is none now.
    int (*wait_fd)(const void *self);
    // Opens the sink anew under the same name (SIGHUP); -1 with errno set
    // when that fails, and the sink then drops its pieces until a reopen
    // succeeds. Null: nothing to reopen.
    int (*reopen)(void *self);
    // Ends the sink for good.
    void (*close)(void *self);
    // Ends it for a start that failed, taking back what the start created.
    void (*discard)(void *self);

    // Only for a sink that may be skipped: 0 waits for it as long as it
    // takes. Blocked or unreachable this long (monotonic ns), it is
    // skipped: its pieces are dropped and counted until it takes one of its
    // own messages again.
    long patience_ns;
    // Skipped: drops the pieces from *offset on, advances *offset to
    // ready->len, and returns how many messages that made.
    size_t (*drop)(const pieces *ready, size_t *offset);
    // The message that tells of `count` dropped ones, in `text` (room
    // bytes, cut to fit). Returns its length.
    size_t (*dropped_notice)(size_t count, char *text, size_t room);
    // Sends a message of the supervisor's own at a warning's severity.
    sink_status (*tell)(void *self, const char *text, size_t len);
};
