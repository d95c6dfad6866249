#include "relay/relay.h"

#include <cerrno>
#include <unistd.h>

void relay_init(relay *state, relay_sinks *sinks, char *storage, size_t capacity) {
    *state = relay{};
    state->sinks = sinks;
    line_buffer_init(&state->buffer, storage, capacity);
}

// Ready pieces are dropped from the buffer once every sink has had them.
bool relay_pending(const relay *state) {
    return state->buffer.ready != 0;
}

void relay_new_stream(relay *state) {
    state->ended = false;
}

// Syslog takes each piece as a record of its own, from where it stopped.
// False while it is blocked.
static bool feed_syslog(relay *state) {
    line_buffer *buffer = &state->buffer;
    syslog_sink *sink = &state->sinks->syslog;
    while (state->syslog_offset < buffer->ready) {
        size_t offset = state->syslog_offset;
        size_t len = line_buffer_piece(buffer, offset);
        if (!line_buffer_lone_newline(buffer, offset)) {
            if (state->syslog_skipped) {
                state->syslog_dropped++;
            } else if (syslog_sink_send(sink, buffer->data + offset, len) == SINK_BLOCKED) {
                return false;
            }
        }
        state->syslog_offset = offset + len;
    }
    return true;
}

// False while the file, a character device, is blocked.
static bool feed_file(relay *state, relay_report *report) {
    if (state->file_offset == state->buffer.ready) {
        return true;
    }
    return file_sink_write(&state->sinks->file, state->buffer.data, state->buffer.ready,
                           &state->file_offset, &report->file_failures,
                           &report->file_error) != SINK_BLOCKED;
}

// False while standard output is blocked.
static bool feed_stdout(relay *state, relay_report *report) {
    if (state->stdout_done == state->buffer.ready) {
        return true;
    }
    stdout_sink *sink = &state->sinks->out;
    int error = 0;
    sink_status status = stdout_sink_write(sink, state->buffer.data, state->buffer.ready,
                                           &state->stdout_done, &error);
    if (error != 0) {
        report->stdout_error = error;
    }
    return status != SINK_BLOCKED;
}

// Every sink gets every ready piece it can take now, whatever another is
// waiting for, so that a logger that stalls holds no line back from the
// file or standard output; the pieces are let go once all have them.
static relay_report deliver(relay *state, relay_event done_event) {
    relay_report report;
    relay_sinks *sinks = state->sinks;
    state->syslog_waiting = sinks->use_syslog && !feed_syslog(state);
    state->stream_waiting = !feed_file(state, &report);
    if (sinks->use_stdout && !feed_stdout(state, &report)) {
        state->stream_waiting = true;
    }
    if (state->syslog_waiting || state->stream_waiting) {
        int fds[2];
        relay_wait_fds(state, fds);
        report.event = RELAY_BLOCKED;
        report.wait_fd = fds[0];
        return report;
    }
    line_buffer_consume(&state->buffer);
    if (state->ended) {
        state->buffer.after_full_piece = false;
    }
    report.event = state->ended ? RELAY_END : done_event;
    return report;
}

static relay_report hand_out(relay *state, relay_event done_event) {
    state->syslog_offset = 0;
    state->file_offset = 0;
    state->stdout_done = 0;
    return deliver(state, done_event);
}

relay_report relay_read(relay *state, int fd, size_t limit) {
    line_buffer *buffer = &state->buffer;
    relay_report report;
    size_t room = line_buffer_room(buffer);
    ssize_t got = read(fd, line_buffer_space(buffer), room < limit ? room : limit);
    if (got > 0) {
        line_buffer_added(buffer, static_cast<size_t>(got), false);
        if (buffer->ready == 0) {
            report.bytes = static_cast<size_t>(got);
            return report;
        }
        report = hand_out(state, RELAY_MORE);
        report.bytes = static_cast<size_t>(got);
        return report;
    }
    if (got == 0) {
        state->ended = true;
        line_buffer_added(buffer, 0, true);
        return hand_out(state, RELAY_END);
    }
    if (errno == EAGAIN || errno == EINTR) {
        report.event = RELAY_DRY;
        return report;
    }
    report.event = RELAY_READ_FAILED;
    report.error = errno;
    return report;
}

relay_report relay_finish(relay *state) {
    state->ended = true;
    line_buffer_added(&state->buffer, 0, true);
    return hand_out(state, RELAY_END);
}

relay_report relay_resume(relay *state) {
    if (!relay_pending(state)) {
        relay_report report;
        report.event = state->ended ? RELAY_END : RELAY_MORE;
        return report;
    }
    return deliver(state, RELAY_MORE);
}

size_t relay_wait_fds(const relay *state, int *fds) {
    size_t count = 0;
    const relay_sinks *sinks = state->sinks;
    if (state->syslog_waiting) {
        fds[count++] = sinks->syslog.fd;
    }
    if (state->stream_waiting) {
        fds[count++] = sinks->use_stdout ? sinks->out.fd : sinks->file.fd;
    }
    for (size_t i = count; i < 2; i++) {
        fds[i] = -1;
    }
    return count;
}

bool relay_syslog_waiting(const relay *state) {
    return state->syslog_waiting;
}

relay_report relay_skip_syslog(relay *state) {
    state->syslog_skipped = true;
    return relay_resume(state);
}

size_t relay_syslog_back(relay *state) {
    size_t dropped = state->syslog_dropped;
    state->syslog_skipped = false;
    state->syslog_dropped = 0;
    return dropped;
}

relay_sink_id relay_abandon(relay *state, size_t *bytes) {
    line_buffer *buffer = &state->buffer;
    relay_sink_id sink = RELAY_SINK_NONE;
    size_t taken = buffer->ready;
    if (state->syslog_waiting) {
        sink = RELAY_SINK_SYSLOG;
        taken = state->syslog_offset;
    } else if (state->stream_waiting && state->sinks->use_stdout) {
        sink = RELAY_SINK_STDOUT;
        taken = state->stdout_done;
    } else if (state->stream_waiting) {
        sink = RELAY_SINK_FILE;
        taken = state->file_offset;
    }
    *bytes = buffer->held - taken;
    buffer->held = 0;
    buffer->ready = 0;
    buffer->after_full_piece = false;
    state->syslog_waiting = false;
    state->stream_waiting = false;
    return sink;
}
