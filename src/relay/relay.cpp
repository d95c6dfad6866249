#include "relay/relay.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

// A burst's pages go back once the pipe has been quiet this long.
static const long RELEASE_AFTER_NS = 200L * 1000 * 1000;
// Less than a page above what is held is not worth the system call.
static const size_t RELEASE_WORTH = 4096;
// An unreachable sink (a logger that restarts) is tried again this soon,
// then at twice the interval each time, up to the longest.
static const long RETRY_FIRST_NS = 10L * 1000 * 1000;
static const long RETRY_LONGEST_NS = 500L * 1000 * 1000;

void relay_init(relay *state, char *storage, size_t capacity) {
    *state = relay{};
    line_buffer_init(&state->buffer, storage, capacity);
}

bool relay_add_sink(relay *state, const sink_kind *kind, void *self) {
    if (state->sink_count == RELAY_SINKS_MAX) {
        return false;
    }
    relay_sink *row = &state->sinks[state->sink_count++];
    *row = relay_sink{};
    row->kind = kind;
    row->self = self;
    return true;
}

void relay_read_wall_clock(relay *state) {
    state->wall_clock = true;
}

// Ready pieces are dropped from the buffer once every sink has had them.
bool relay_pending(const relay *state) {
    return state->buffer.ready != 0;
}

void relay_new_stream(relay *state) {
    state->ended = false;
}

// Adds what `from` tells to `into`: counts add up, the errors are the last.
static void add_failure(sink_failure *into, const sink_failure *from) {
    if (from->count > 0) {
        into->count += from->count;
        into->error = from->error;
    }
    if (from->rotations > 0) {
        into->rotations += from->rotations;
        into->rotation_step = from->rotation_step;
        into->rotation_error = from->rotation_error;
    }
}

static void note_failure(relay_report *report, const char *sink, const sink_failure *failed) {
    if (failed->count == 0 && failed->rotations == 0) {
        return;
    }
    for (size_t i = 0; i < report->failed_sinks; i++) {
        if (report->failures[i].sink == sink) {
            add_failure(&report->failures[i], failed);
            return;
        }
    }
    if (report->failed_sinks < RELAY_SINKS_MAX) {
        sink_failure *entry = &report->failures[report->failed_sinks++];
        *entry = *failed;
        entry->sink = sink;
    }
}

// The sink said SINK_UNREACHABLE (or refused its notice so): the next try
// comes later each time.
static void retry_later(relay_sink *row, long now) {
    row->retry_after = row->retry_after == 0 ? RETRY_FIRST_NS : 2 * row->retry_after;
    if (row->retry_after > RETRY_LONGEST_NS) {
        row->retry_after = RETRY_LONGEST_NS;
    }
    row->retry_at = now + row->retry_after;
}

static void reached(relay_sink *row) {
    row->retry_at = -1;
    row->retry_after = 0;
}

static bool retry_due(const relay_sink *row, long now) {
    return row->retry_at == -1 || now >= row->retry_at;
}

// One sink gets the ready pieces it can take now, from where it stopped; a
// skipped one has them counted instead, and an unreachable one is tried
// only when its retry is due.
static void feed(relay_sink *row, const pieces *ready, long now, relay_report *report) {
    if (row->offset >= ready->len) {
        row->state = SINK_DONE;
    } else if (row->skipped) {
        row->dropped += row->kind->drop(ready, &row->offset);
        row->state = SINK_DONE;
    } else if (row->state != SINK_UNREACHABLE || retry_due(row, now)) {
        sink_failure failed;
        row->state = row->kind->write(row->self, ready, &row->offset, &failed);
        note_failure(report, row->kind->name, &failed);
        if (row->state == SINK_UNREACHABLE) {
            retry_later(row, now);
        } else {
            reached(row);
        }
    }
    if (row->state == SINK_DONE) {
        row->waiting_since = -1;
    } else if (row->waiting_since == -1) {
        row->waiting_since = now;
    }
}

// Every sink gets every ready piece it can take now, whatever another is
// waiting for, so that a logger that stalls holds no line back from the
// file or standard output; the pieces are let go once all have them.
static void deliver(relay *state, long now, relay_report *report) {
    pieces ready = line_buffer_ready(&state->buffer);
    ready.serial = state->serial;
    ready.line_read_at = state->line_read_at;
    ready.read_at = state->read_at;
    bool holding = false;
    for (size_t i = 0; i < state->sink_count; i++) {
        relay_sink *row = &state->sinks[i];
        feed(row, &ready, now, report);
        holding = holding || row->state != SINK_DONE;
    }
    if (holding) {
        report->event = RELAY_BLOCKED;
        return;
    }
    line_buffer_consume(&state->buffer);
    ++state->serial;
    // What is left holds no newline: it is the rest of a line that began
    // with the last read, or goes on one whose first piece is out.
    state->line_read_at = state->read_at;
    for (size_t i = 0; i < state->sink_count; i++) {
        state->sinks[i].offset = 0;
    }
    if (state->ended) {
        state->buffer.after_full_piece = false;
        report->event = RELAY_END;
    }
}

// The one reading of the wall clock per read: the time each line that the
// read began is stamped with. The buffer's first byte came with this read
// when nothing was held before it.
static void note_read_time(relay *state) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    state->read_at = wall.tv_sec * 1000000000L + wall.tv_nsec;
    if (state->buffer.held == 0) {
        state->line_read_at = state->read_at;
    }
}

relay_report relay_read(relay *state, int fd, size_t limit, long now) {
    line_buffer *buffer = &state->buffer;
    relay_report report;
    size_t room = line_buffer_room(buffer);
    ssize_t got = read(fd, line_buffer_space(buffer), room < limit ? room : limit);
    if (got > 0) {
        state->release_at = -1;
        if (state->wall_clock) {
            note_read_time(state);
        }
        report.bytes = static_cast<size_t>(got);
        line_buffer_added(buffer, static_cast<size_t>(got), false);
        if (buffer->ready != 0) {
            deliver(state, now, &report);
        }
        return report;
    }
    if (got == 0) {
        return relay_finish(state, now);
    }
    if (errno == EAGAIN || errno == EINTR) {
        // Quiet now: a burst's pages go back unless more comes soon.
        if (state->release_at == -1 && buffer->touched > buffer->held + RELEASE_WORTH) {
            state->release_at = now + RELEASE_AFTER_NS;
        }
        report.event = RELAY_DRY;
        return report;
    }
    report.event = RELAY_READ_FAILED;
    report.error = errno;
    return report;
}

relay_report relay_finish(relay *state, long now) {
    relay_report report;
    state->ended = true;
    line_buffer_added(&state->buffer, 0, true);
    deliver(state, now, &report);
    return report;
}

// A skipped sink takes pieces again once it has taken the notice of what
// it missed; should it refuse that too, it stays skipped and the count
// goes on. One with a descriptor is watched for room and asked each turn;
// one without (a logger that is absent) only when its retry is due.
static void try_come_back(relay_sink *row, long now) {
    if (row->kind->wait_fd(row->self) == -1 && !retry_due(row, now)) {
        return;
    }
    if (row->dropped > 0) {
        char text[160];
        size_t len = row->kind->dropped_notice(row->dropped, text, sizeof text);
        sink_status told = row->kind->tell(row->self, text, len);
        if (told == SINK_UNREACHABLE) {
            retry_later(row, now);
        } else {
            reached(row);
        }
        if (told != SINK_DONE) {
            return;
        }
    }
    reached(row);
    row->skipped = false;
    row->dropped = 0;
}

static bool out_of_patience(const relay_sink *row, long now) {
    return row->state != SINK_DONE && row->kind->patience_ns > 0 &&
           now - row->waiting_since >= row->kind->patience_ns;
}

relay_report relay_step(relay *state, long now) {
    relay_report report;
    if (relay_pending(state)) {
        deliver(state, now, &report);
        bool skipping = false;
        for (size_t i = 0; i < state->sink_count; i++) {
            relay_sink *row = &state->sinks[i];
            if (out_of_patience(row, now)) {
                row->skipped = true;
                skipping = true;
            }
        }
        // The pieces it held back go on to the others.
        if (skipping) {
            report.event = RELAY_MORE;
            deliver(state, now, &report);
        }
    }
    for (size_t i = 0; i < state->sink_count; i++) {
        if (state->sinks[i].skipped) {
            try_come_back(&state->sinks[i], now);
        }
    }
    if (state->release_at != -1 && now >= state->release_at) {
        line_buffer_release(&state->buffer);
        state->release_at = -1;
    }
    return report;
}

size_t relay_watch(const relay *state, pollfd *out, size_t room) {
    size_t count = 0;
    for (size_t i = 0; i < state->sink_count && count < room; i++) {
        const relay_sink *row = &state->sinks[i];
        if (row->state != SINK_BLOCKED && !row->skipped) {
            continue;
        }
        int fd = row->kind->wait_fd(row->self);
        if (fd != -1) {
            out[count++] = pollfd{fd, POLLOUT, 0};
        }
    }
    return count;
}

static void nearer(long *deadline, long candidate) {
    if (*deadline == -1 || candidate < *deadline) {
        *deadline = candidate;
    }
}

long relay_deadline(const relay *state) {
    long deadline = state->release_at;
    for (size_t i = 0; i < state->sink_count; i++) {
        const relay_sink *row = &state->sinks[i];
        if (row->state != SINK_DONE && row->kind->patience_ns > 0) {
            nearer(&deadline, row->waiting_since + row->kind->patience_ns);
        }
        // Only while it holds pieces: a skipped one is tried in turns that
        // happen anyway.
        if (row->state == SINK_UNREACHABLE) {
            nearer(&deadline, row->retry_at);
        }
    }
    return deadline;
}

const char *relay_abandon(relay *state, size_t *bytes) {
    line_buffer *buffer = &state->buffer;
    const char *sink = nullptr;
    size_t taken = buffer->ready;
    for (size_t i = 0; i < state->sink_count; i++) {
        relay_sink *row = &state->sinks[i];
        if (row->state != SINK_DONE && sink == nullptr) {
            sink = row->kind->name;
            taken = row->offset;
        }
        row->state = SINK_DONE;
        row->offset = 0;
        row->waiting_since = -1;
        if (!row->skipped) {
            reached(row);
        }
    }
    *bytes = buffer->held - taken;
    ++state->serial;
    buffer->held = 0;
    buffer->ready = 0;
    buffer->after_full_piece = false;
    buffer->newline_added = false;
    return sink;
}

int relay_reopen(relay *state) {
    int failure = 0;
    for (size_t i = 0; i < state->sink_count; i++) {
        const relay_sink *row = &state->sinks[i];
        if (row->kind->reopen != nullptr && row->kind->reopen(row->self) == -1 && failure == 0) {
            failure = errno;
        }
    }
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return 0;
}

size_t relay_take_unsaid(relay *state, char *text, size_t room) {
    for (size_t i = 0; i < state->sink_count; i++) {
        relay_sink *row = &state->sinks[i];
        if (row->dropped == 0) {
            continue;
        }
        size_t len = row->kind->dropped_notice(row->dropped, text, room);
        row->dropped = 0;
        row->skipped = false;
        return len;
    }
    return 0;
}

void relay_close_sinks(relay *state) {
    for (size_t i = 0; i < state->sink_count; i++) {
        state->sinks[i].kind->close(state->sinks[i].self);
    }
    state->sink_count = 0;
}

void relay_discard_sinks(relay *state) {
    for (size_t i = 0; i < state->sink_count; i++) {
        state->sinks[i].kind->discard(state->sinks[i].self);
    }
    state->sink_count = 0;
}
