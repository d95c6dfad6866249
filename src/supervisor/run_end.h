// The line the supervisor writes when a run of the command ends: how the
// command ended and what the supervisor does next.
#pragma once

#include <cstddef>

// "command exited with status N" or "command killed by signal N (NAME)",
// NAME as `kill -l` prints it (KILL, RTMIN+2), then "; restarting in D s"
// when `restart_delay_or_0` is a delay, or "; stopping" when it is 0.
// Writes it into `buf`, cut to `size` - 1 bytes and terminated; returns its
// length. Allocates nothing.
size_t format_run_end(char *buf, size_t size, int wait_status, int restart_delay_or_0);
