/*
 * Moves the command's output from its pipe through the relay to the sinks, one turn of the loop at
 * a time. stream_plan says what to wait for, stream_after_wait steps the relay and notes a
 * readable pipe, and stream_relay then reads while nothing is pending. The relay's reports go
 * through note_report, which keeps `open` and `readable` in step with the pipe. After
 * stream_bound, no more is read than the pipe held at that moment.
 */
#include "supervisor/stream.h"

#include <cerrno>
#include <cstdint>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/clock.h"
#include "supervisor/diagnostics.h"

// How long one turn may go on reading a pipe that stays full before the
// signals are looked at again.
static const long READING_PER_TURN_NS = 50L * 1000 * 1000;

void stream_begin(command_stream *stream, int fd) {
    stream->fd = fd;
    stream->open = true;
    // Assumed until a read finds the pipe dry, so the first turn reads without polling.
    stream->readable = true;
    stream->bounded = false;
    stream->drain_left = 0;
}

static bool can_read(const command_stream *stream, bool reads) {
    return reads && stream->open && (!stream->bounded || stream->drain_left > 0);
}

static void report_sink_failures(const relay_report *report) {
    for (size_t i = 0; i < report->failed_sinks; i++) {
        const sink_failure *failure = &report->failures[i];
        for (size_t n = 0; n < failure->count; n++) {
            // Set again for each line, as writing a warning may change errno; a count of 3 gives
            // three lines.
            errno = failure->error;
            diag_warn("write");
        }
        for (size_t n = 0; n < failure->rotations; n++) {
            errno = failure->rotation_error;
            if (errno != 0) {
                diag_warn("rotation: %s", failure->rotation_step);
            } else {
                diag_warnx("rotation: %s", failure->rotation_step);
            }
        }
    }
}

static void note_report(command_stream *stream, const relay_report *report) {
    report_sink_failures(report);
    switch (report->event) {
    case RELAY_MORE:
    // `readable` stays set: the pipe may hold more, to be read once the sinks have caught up.
    case RELAY_BLOCKED:
        break;
    case RELAY_DRY:
        stream->readable = false;
        break;
    case RELAY_END:
        stream->open = false;
        stream->readable = false;
        break;
    case RELAY_READ_FAILED:
        errno = report->error;
        diag_warn("read");
        stream->open = false;
        stream->readable = false;
        break;
    }
}

void stream_plan(const command_stream *stream, const relay *relay, bool reads, turn_plan *plan) {
    pollfd sinks[RELAY_SINKS_MAX];
    size_t count = relay_watch(relay, sinks, RELAY_SINKS_MAX);
    for (size_t i = 0; i < count; i++) {
        plan_watch(plan, WATCH_SINK, sinks[i].fd, sinks[i].events);
    }
    plan_deadline(plan, relay_deadline(relay));
    // While pieces are pending the pipe is not watched: its unread data would end each wait at
    // once.
    if (relay_pending(relay) || !can_read(stream, reads)) {
        return;
    }
    if (stream->readable) {
        plan->at_once = true;
        return;
    }
    plan_watch(plan, WATCH_STREAM, stream->fd, POLLIN);
}

void stream_after_wait(command_stream *stream, relay *relay, const turn_plan *plan, long now) {
    relay_report report = relay_step(relay, now);
    note_report(stream, &report);
    if (plan_ready(plan, WATCH_STREAM)) {
        stream->readable = true;
    }
}

void stream_relay(command_stream *stream, relay *relay, bool reads, long now) {
    // A clock of its own, since `now` stays fixed for the turn; checked after each read, so one
    // read can happen even when time is short.
    long stop_reading_at = clock_ns(CLOCK_MONOTONIC_COARSE) + READING_PER_TURN_NS;
    while (stream->readable && can_read(stream, reads) && !relay_pending(relay)) {
        // The limit keeps drain_left from wrapping below zero: with 10000 left, a read of 4096
        // leaves 5904.
        size_t limit = stream->bounded ? stream->drain_left : SIZE_MAX;
        relay_report report = relay_read(relay, stream->fd, limit, now);
        if (stream->bounded) {
            stream->drain_left -= report.bytes;
        }
        note_report(stream, &report);
        if (clock_ns(CLOCK_MONOTONIC_COARSE) >= stop_reading_at) {
            break;
        }
    }
}

static size_t pipe_holds(int fd) {
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) == -1 || held < 0) {
        // A pipe that cannot be asked counts as empty, so a bounded stream then reads nothing more
        // from it.
        return 0;
    }
    return static_cast<size_t>(held);
}

void stream_bound(command_stream *stream) {
    stream->bounded = true;
    // Counted once, so a descendant that keeps writing cannot prolong the drain.
    stream->drain_left = stream->open ? pipe_holds(stream->fd) : 0;
    stream->readable = stream->open;
}

void stream_finish(command_stream *stream, relay *relay, long now) {
    relay_report report = relay_finish(relay, now);
    note_report(stream, &report);
    stream->open = false;
    stream->readable = false;
}

void stream_abandon(const command_stream *stream, relay *relay) {
    size_t bytes = 0;
    const char *sink = relay_abandon(relay, &bytes);
    // Bytes still unread in the pipe are lost too: 300 in the relay and 200 left to drain are told
    // as 500.
    diag_warnx("dropped %zu bytes for %s", bytes + stream->drain_left,
               sink != nullptr ? sink : "no sink");
}

void stream_say_dropped(relay *relay) {
    char text[160];
    size_t len;
    while ((len = relay_take_unsaid(relay, text, sizeof text)) > 0) {
        diag_warnx("%.*s", static_cast<int>(len), text);
    }
}

void stream_close(command_stream *stream, relay *relay, int *fd) {
    // The caller's descriptor is cleared as well, so that a number since reused is not closed by
    // mistake.
    close(*fd);
    *fd = -1;
    stream->fd = -1;
    stream->open = false;
    stream->readable = false;
    relay_new_stream(relay);
}

run_event stream_facts(const command_stream *stream, const relay *relay, event_kind kind) {
    run_event event;
    event.kind = kind;
    event.stream_open = stream->open;
    event.pending = relay_pending(relay);
    event.drain_left = stream->drain_left;
    return event;
}
