#include "supervisor/stream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "supervisor/diagnostics.h"

// A burst's pages are given back once the pipe has been quiet this long.
static const long RELEASE_AFTER_NS = 200L * 1000 * 1000;
// A logger that takes nothing for this long is skipped until it reads.
static const long SYSLOG_PATIENCE_NS = 1000L * 1000 * 1000;
// How long one turn may go on reading a pipe that stays full before the
// signals are looked at again.
static const long READING_PER_TURN_NS = 50L * 1000 * 1000;

void stream_begin(command_stream *stream, int fd) {
    stream->fd = fd;
    stream->open = true;
    stream->readable = true;
    stream->bounded = false;
    stream->drain_left = 0;
}

static bool can_read(const command_stream *stream, bool reads) {
    return reads && stream->open && (!stream->bounded || stream->drain_left > 0);
}

static void report_sink_failures(const relay_report *report) {
    for (size_t i = 0; i < report->file_failures; i++) {
        errno = report->file_error;
        diag_warn("write");
    }
    if (report->stdout_error != 0) {
        errno = report->stdout_error;
        diag_warn("write");
    }
}

static void note_report(command_stream *stream, const relay_report *report) {
    report_sink_failures(report);
    switch (report->event) {
    case RELAY_MORE:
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

static int dropped_line(char *line, size_t size, size_t dropped) {
    return snprintf(line, size,
                    "syslog: %zu messages dropped while the system logger was not reading",
                    dropped);
}

// The logger reads again: it hears first what it missed. Should it refuse
// that too, it stays skipped and the count goes on.
static void syslog_back(relay *relay) {
    size_t dropped = relay->syslog_dropped;
    if (dropped > 0) {
        char message[128];
        int len = dropped_line(message, sizeof message, dropped);
        if (syslog_sink_send_as(&relay->sinks->syslog, LOG_WARNING, message,
                                static_cast<size_t>(len)) == SINK_BLOCKED) {
            return;
        }
    }
    relay_syslog_back(relay);
}

// A logger that holds the relay back for too long is skipped, so that the
// file and standard output never wait behind it for more than a moment.
static void mind_syslog(command_stream *stream, relay *relay, long now) {
    if (!relay_syslog_waiting(relay)) {
        stream->syslog_blocked_since = NO_DEADLINE;
        return;
    }
    if (stream->syslog_blocked_since == NO_DEADLINE) {
        stream->syslog_blocked_since = now;
        return;
    }
    if (now - stream->syslog_blocked_since >= SYSLOG_PATIENCE_NS) {
        stream->syslog_blocked_since = NO_DEADLINE;
        relay_report report = relay_skip_syslog(relay);
        note_report(stream, &report);
    }
}

void stream_plan(command_stream *stream, const relay *relay, bool reads, turn_plan *plan,
                 long now) {
    bool pending = relay_pending(relay);
    if (pending) {
        int fds[2];
        relay_wait_fds(relay, fds);
        plan_watch(plan, WATCH_SINK, fds[0], POLLOUT);
        plan_watch(plan, WATCH_SINK, fds[1], POLLOUT);
        if (stream->syslog_blocked_since != NO_DEADLINE) {
            plan_deadline(plan, stream->syslog_blocked_since + SYSLOG_PATIENCE_NS);
        }
    } else if (relay->syslog_skipped) {
        // Skipped: watched for the moment it takes datagrams again.
        plan_watch(plan, WATCH_SINK, relay->sinks->syslog.fd, POLLOUT);
    }
    if (pending || !can_read(stream, reads)) {
        return;
    }
    if (stream->readable) {
        plan->at_once = true;
        return;
    }
    plan_watch(plan, WATCH_STREAM, stream->fd, POLLIN);
    const line_buffer *buffer = &relay->buffer;
    if (stream->release_at == NO_DEADLINE && buffer->touched > buffer->held + 4096) {
        stream->release_at = now + RELEASE_AFTER_NS;
    }
    plan_deadline(plan, stream->release_at);
}

void stream_after_wait(command_stream *stream, relay *relay, const turn_plan *plan, long now) {
    if (plan_ready(plan, WATCH_SINK)) {
        if (relay_pending(relay)) {
            relay_report report = relay_resume(relay);
            note_report(stream, &report);
        } else if (relay->syslog_skipped) {
            syslog_back(relay);
        }
    }
    if (plan_ready(plan, WATCH_STREAM)) {
        stream->readable = true;
    }
    mind_syslog(stream, relay, now);
}

static void release_when_quiet(command_stream *stream, relay *relay, long now) {
    if (stream->release_at != NO_DEADLINE && now >= stream->release_at) {
        line_buffer_release(&relay->buffer);
        stream->release_at = NO_DEADLINE;
    }
}

void stream_relay(command_stream *stream, relay *relay, bool reads, long now) {
    long stop_reading_at = clock_ns(CLOCK_MONOTONIC_COARSE) + READING_PER_TURN_NS;
    while (stream->readable && can_read(stream, reads) && !relay_pending(relay)) {
        size_t limit = stream->bounded ? stream->drain_left : SIZE_MAX;
        relay_report report = relay_read(relay, stream->fd, limit);
        if (stream->bounded) {
            stream->drain_left -= report.bytes;
        }
        if (report.bytes > 0) {
            stream->release_at = NO_DEADLINE;
        }
        note_report(stream, &report);
        if (clock_ns(CLOCK_MONOTONIC_COARSE) >= stop_reading_at) {
            break;
        }
    }
    mind_syslog(stream, relay, now);
    release_when_quiet(stream, relay, now);
}

static size_t pipe_holds(int fd) {
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) == -1 || held < 0) {
        return 0;
    }
    return static_cast<size_t>(held);
}

void stream_bound(command_stream *stream) {
    stream->bounded = true;
    stream->drain_left = stream->open ? pipe_holds(stream->fd) : 0;
    stream->readable = stream->open;
}

void stream_finish(command_stream *stream, relay *relay, long now) {
    relay_report report = relay_finish(relay);
    note_report(stream, &report);
    stream->open = false;
    stream->readable = false;
    mind_syslog(stream, relay, now);
}

static const char *sink_name(relay_sink_id sink) {
    switch (sink) {
    case RELAY_SINK_SYSLOG:
        return "syslog";
    case RELAY_SINK_FILE:
        return "the output file";
    case RELAY_SINK_STDOUT:
        return "standard output";
    case RELAY_SINK_NONE:
        break;
    }
    return "no sink";
}

void stream_abandon(command_stream *stream, relay *relay) {
    size_t bytes = 0;
    relay_sink_id sink = relay_abandon(relay, &bytes);
    diag_warnx("dropped %zu bytes for %s", bytes + stream->drain_left, sink_name(sink));
}

void stream_say_dropped(relay *relay) {
    size_t dropped = relay_syslog_back(relay);
    if (dropped > 0) {
        char line[128];
        dropped_line(line, sizeof line, dropped);
        diag_warnx("%s", line);
    }
}

void stream_close(command_stream *stream, relay *relay, int *fd) {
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
