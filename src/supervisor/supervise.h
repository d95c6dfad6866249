// Supervised mode: run the command as a child, relay its output until the
// run is over, then end or start it again after the restart delay; on
// SIGTERM, pass the signal on and end once the command has.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

[[noreturn]] void supervise(supervisor_state *state, const run_settings *settings);
