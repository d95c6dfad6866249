// The command's stream as the loop sees it: when it is worth a read, what
// a stop still owes of it, and what the relay waits on. Everything the
// loop asks of the relay goes through here.
#pragma once

#include <cstddef>

#include "relay/relay.h"
#include "supervisor/run_phase.h"
#include "supervisor/turn_plan.h"

struct command_stream {
    int fd = -1;           // the pipe's read end; the loop's copy of it
    bool open = false;     // the pipe has not ended
    bool readable = false; // worth a read without waiting first
    size_t drain_left = 0; // a bounded drain: bytes still to read
    bool bounded = false;  // only `drain_left` more bytes are read
};

// A new run's pipe, open and worth a read.
void stream_begin(command_stream *stream, int fd);

// What the relay waits on this turn, and when; `reads`: the phase wants
// the stream read.
void stream_plan(const command_stream *stream, const relay *relay, bool reads, turn_plan *plan);

// After the wait: what the relay has due (sinks with room again, a
// logger's patience, a burst's pages), and a readable pipe noted.
void stream_after_wait(command_stream *stream, relay *relay, const turn_plan *plan, long now);

// Reads and hands out what the pipe has, for a few milliseconds at most.
void stream_relay(command_stream *stream, relay *relay, bool reads, long now);

// A stop's command has ended: only what the pipe holds now is still read.
void stream_bound(command_stream *stream);

// The bounded drain is over: the unfinished rest goes out as the last
// piece, and the pipe is read no more.
void stream_finish(command_stream *stream, relay *relay, long now);

// The sinks' grace is over: what they hold is dropped, with a warning.
void stream_abandon(const command_stream *stream, relay *relay);

// What the sinks dropped and never heard of, told in the supervisor's own
// messages at its end.
void stream_say_dropped(relay *relay);

// The run is over: the pipe is closed, and the relay waits for the next.
void stream_close(command_stream *stream, relay *relay, int *fd);

// The facts the run's phase is decided on.
run_event stream_facts(const command_stream *stream, const relay *relay, event_kind kind);
