// The stop timeout, -k: the whole stop is bounded. At that many seconds
// after the stop's first signal, the command, its group and every leftover
// get SIGKILL, whatever their own grace had left; the sinks then get a
// last second, and the supervisor ends with status 1.
#pragma once

#include "platform/clock.h"

// What the sinks get once the timeout has struck.
constexpr long STOP_TIMEOUT_LAST_NS = 1L * 1000 * 1000 * 1000;

// When a stop asked for `now` is out of time; NO_DEADLINE without -k.
long stop_timeout_at(long timeout_ns, long now);
