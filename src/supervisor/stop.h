// What a stop does to the command: its signal passed on, and SIGKILL when
// it is asked for twice. Each is a signal sent, never a wait: the
// command's end comes back to the loop as an event.
#pragma once

#include "supervisor/state.h"

// Once a stop's command has ended, what sinks that block get in all.
constexpr long STOP_GRACE_NS = 2L * 1000 * 1000 * 1000;

// The stop's signal, then SIGCONT: a stopped command could not act on it
// otherwise.
void pass_stop(const command_run *command, int signo);

// Any other signal meant for the command alone.
void pass_signal(const command_run *command, int signo);

void kill_command_now(const command_run *command);
