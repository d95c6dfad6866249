// The command's stream as the loop sees it: when it is worth a read, what
// a stop still owes of it, and the relay's sinks that the turn waits on.
// Everything the loop asks of the relay goes through here.
#pragma once

#include <cstddef>

#include "relay/relay.h"
#include "supervisor/run_phase.h"
#include "supervisor/turn_plan.h"

struct command_stream {
    int fd = -1;                             // the pipe's read end; the loop's copy of it
    bool open = false;                       // the pipe has not ended
    bool readable = false;                   // worth a read without waiting first
    size_t drain_left = 0;                   // a bounded drain: bytes still to read
    bool bounded = false;                    // only `drain_left` more bytes are read
    long syslog_blocked_since = NO_DEADLINE; // syslog is holding pieces back since then
    long release_at = NO_DEADLINE;           // when the buffer's pages go back
};

// A new run's pipe, open and worth a read.
void stream_begin(command_stream *stream, int fd);

// What the relay waits on this turn, and when; `reads`: the phase wants
// the stream read.
void stream_plan(command_stream *stream, const relay *relay, bool reads, turn_plan *plan, long now);

// After the wait: sinks that were watched and are ready take what waits,
// and a readable pipe is noted.
void stream_after_wait(command_stream *stream, relay *relay, const turn_plan *plan, long now);

// Reads and hands out what the pipe has, for a few milliseconds at most.
void stream_relay(command_stream *stream, relay *relay, bool reads, long now);

// A stop's command has ended: only what the pipe holds now is still read.
void stream_bound(command_stream *stream);

// The bounded drain is over: the unfinished rest goes out as the last
// piece, and the pipe is read no more.
void stream_finish(command_stream *stream, relay *relay, long now);

// The sinks' grace is over: what they hold is dropped, with a warning.
void stream_abandon(command_stream *stream, relay *relay);

// The logger's count of messages dropped while it was skipped, told now.
void stream_say_dropped(relay *relay);

// The run is over: the pipe is closed, and the relay waits for the next.
void stream_close(command_stream *stream, relay *relay, int *fd);

// The facts the run's phase is decided on.
run_event stream_facts(const command_stream *stream, const relay *relay, event_kind kind);
