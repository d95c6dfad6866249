// What one turn of the loop waits for, and the one wait: the signals
// always, first; then whichever of the command's stream and the sinks
// matter now, packed, so that the wait names only what it waits for; and
// the nearest deadline as its timeout.
#pragma once

#include <cstddef>
#include <poll.h>

#include "platform/clock.h"

enum watch_role { WATCH_SIGNALS, WATCH_NOTIFY, WATCH_STREAM, WATCH_SINK };

// The signals, the readiness socket, the stream, and the sinks that can
// block.
constexpr size_t WATCH_MAX = 8;

struct turn_plan {
    pollfd watch[WATCH_MAX];
    watch_role role[WATCH_MAX];
    nfds_t count = 0;
    long deadline = NO_DEADLINE; // monotonic ns; NO_DEADLINE waits without one
    bool at_once = false;        // work is waiting: only look, do not wait
};

// Adds `fd` for `events` in `role`; -1 adds nothing.
void plan_watch(turn_plan *plan, watch_role role, int fd, short events);

// Keeps the nearer of the plan's deadline and `deadline`.
void plan_deadline(turn_plan *plan, long deadline);

// The one wait of the turn, ppoll with the signals blocked as they always
// are. Returns ppoll's result; EINTR counts as nothing ready.
int plan_wait(turn_plan *plan, long now);

// Whether a descriptor of `role` came back ready.
bool plan_ready(const turn_plan *plan, watch_role role);
