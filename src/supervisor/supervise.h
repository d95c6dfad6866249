// Supervised mode: run the command as a child, relay its output until the
// run is over, then end or start it again after the restart delay.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Makes the pipe and forks one child; returns in the supervisor only.
// SIGTERM is blocked on entry and open again on return.
void spawn_child(supervisor_state *state, const run_settings *settings);

[[noreturn]] void supervise(supervisor_state *state, const run_settings *settings);
