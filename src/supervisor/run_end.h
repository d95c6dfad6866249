// The line the supervisor writes when a run of the command ends: how the
// command ended, what brought that about when it was the supervisor, and
// what the supervisor does next.
#pragma once

#include <cstddef>

#include "supervisor/run_phase.h"

// "command exited with status N" or "command killed by signal N (NAME)",
// NAME as `kill -l` prints it (KILL, RTMIN+2); then, for a command that the
// supervisor killed, " at a second SIGTERM" (`second_signal`'s name) or
// " at the stop timeout"; then "; restarting in D s" when
// `restart_delay_or_0` is a delay, or "; stopping" when it is 0. A stop in
// the restart delay, with no command to tell of, is "stop during the
// restart delay; stopping". Writes it into `buf`, cut to `size` - 1 bytes
// and terminated; returns its length. Allocates nothing.
size_t format_run_end(char *buf, size_t size, int wait_status, int restart_delay_or_0,
                      end_cause cause = end_cause::own, int second_signal = 0);
