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
static bool feed_syslog(relay *state, relay_report *report) {
    line_buffer *buffer = &state->buffer;
    syslog_sink *sink = &state->sinks->syslog;
    while (state->syslog_offset < buffer->ready) {
        size_t offset = state->syslog_offset;
        size_t len = line_buffer_piece(buffer, offset);
        if (!line_buffer_lone_newline(buffer, offset) &&
            syslog_sink_send(sink, buffer->data + offset, len) == SINK_BLOCKED) {
            report->event = RELAY_BLOCKED;
            report->wait_fd = sink->fd;
            return false;
        }
        state->syslog_offset = offset + len;
    }
    return true;
}

static bool feed_stdout(relay *state, relay_report *report) {
    stdout_sink *sink = &state->sinks->out;
    int error = 0;
    sink_status status = stdout_sink_write(sink, state->buffer.data, state->buffer.ready,
                                           &state->stdout_done, &error);
    if (error != 0) {
        report->stdout_error = error;
    }
    if (status == SINK_BLOCKED) {
        report->event = RELAY_BLOCKED;
        report->wait_fd = sink->fd;
        return false;
    }
    return true;
}

// Every sink in its order: syslog first, then the file, then standard
// output; a blocked one is taken up again where it stopped.
static relay_report deliver(relay *state, relay_event done_event) {
    relay_report report;
    relay_sinks *sinks = state->sinks;
    if (sinks->use_syslog && !feed_syslog(state, &report)) {
        return report;
    }
    if (!state->file_done) {
        if (file_sink_write(&sinks->file, state->buffer.data, state->buffer.ready,
                            &state->file_offset, &report.file_failures,
                            &report.file_error) == SINK_BLOCKED) {
            report.event = RELAY_BLOCKED;
            report.wait_fd = sinks->file.fd;
            return report;
        }
        state->file_done = true;
    }
    if (sinks->use_stdout && !feed_stdout(state, &report)) {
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
    state->file_done = false;
    state->file_offset = 0;
    state->stdout_done = 0;
    return deliver(state, done_event);
}

relay_report relay_read(relay *state, int fd) {
    line_buffer *buffer = &state->buffer;
    relay_report report;
    ssize_t got = read(fd, line_buffer_space(buffer), line_buffer_room(buffer));
    if (got > 0) {
        line_buffer_added(buffer, static_cast<size_t>(got), false);
        if (buffer->ready == 0) {
            return report;
        }
        return hand_out(state, RELAY_MORE);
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
