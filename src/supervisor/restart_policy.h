// When the next run starts once a run is over: after the restart delay
// (-r, -R). The one place that decides it, so that a delay that changes
// from run to run changes nothing else.
#pragma once

#include "supervisor/run_phase.h"

// The delay before the next run, in nanoseconds; 0 when none follows.
long restart_delay_ns(const run_rules &rules);
