// When the next run starts once a run is over: after the restart delay
// (-r, -R), or with -B after the backoff's. The one place that decides it,
// so that a delay that changes from run to run changes nothing else.
#pragma once

#include "supervisor/run_phase.h"

// The delay before the run that follows `ended`, in nanoseconds. `ended`
// holds the delay before itself and how long it ran; a run that was never
// ready counts as a short one.
long restart_delay_ns(const run_rules &rules, const run_state &ended);
