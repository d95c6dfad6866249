// Turning the current process into the command: in direct mode the
// detached process itself, in supervised mode each forked child.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/state.h"

// Never returns: ends in the command or in an exit with status 1.
[[noreturn]] void run_command(supervisor_state *state, const run_settings *settings);
