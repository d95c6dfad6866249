// Starting the command as the supervisor's child, connected by a pipe.
#pragma once

#include "cli/run_settings.h"
#include "supervisor/launch.h"
#include "supervisor/state.h"

// The first start: true once the command has exec'd and the child pidfile
// holds its id. Otherwise the failure has been reported to the waiting
// invoker, nothing of this start runs on, and *status is what to end with.
bool spawn_first_child(const launch_plan *plan, const run_settings *settings,
                       held_pidfiles *pidfiles, command_run *command, int *status);

// A restart: false, after a warning, when the pipe or the fork failed; the
// caller tries again after the delay. A failure of the command itself is
// the child's to report, on its standard error.
bool spawn_next_child(const launch_plan *plan, const run_settings *settings,
                      held_pidfiles *pidfiles, command_run *command);
