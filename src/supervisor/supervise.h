// Supervised mode: run the command as a child, relay its output until the
// run is over, then end or start it again after the restart delay; on
// SIGTERM, pass the signal on and end once the command has.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Returns the status the supervisor is to end with, for the caller's
// shutdown: 0 after a stop, the command's own when it ended and no restart
// follows, 1 on a failure (reported already) or a second SIGTERM.
int supervise(supervisor_state *state, const run_settings *settings);
