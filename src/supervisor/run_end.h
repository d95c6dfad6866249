// The line the supervisor writes when a run of the command ends: how the
// command ended, what brought that about when it was the supervisor, and
// what the supervisor does next; and the invoker's message for a start that
// failed once the command had been executed (-N).
#pragma once

#include <cstddef>

#include "supervisor/run_phase.h"

struct run_end_facts {
    int wait_status = 0;
    int restart_delay_s = 0; // 0: no restart follows
    end_cause cause = end_cause::own;
    int second_signal = 0;        // second_stop: the second stop's signal
    int ready_waited_s = 0;       // not_ready: how long READY=1 was waited for
    int reported_error = 0;       // unready_error: the command's ERRNO=
    bool before_ready = false;    // the command ended by itself before its READY=1
    const char *status = nullptr; // the command's last STATUS=, escaped; null or "" for none
};

// "command exited with status N" or "command killed by signal N (NAME)",
// NAME as `kill -l` prints it (KILL, RTMIN+2), then " before it was ready"
// with `before_ready`; for a command that the supervisor killed,
// " at a second SIGTERM" (`second_signal`'s name) or " at the stop timeout".
// A run that was not ready is "command not ready within W s" or "command
// reported error E (TEXT)" instead, whatever its end; a stop in the
// restart delay, with no command to tell of, is "stop during the restart
// delay". Then ` (last status "STATUS")` when the command gave one, and
// "; restarting in D s" when `restart_delay_s` is a delay, or "; stopping"
// when it is 0. Writes it into `buf`, cut to `size` - 1 bytes and
// terminated; returns its length. Allocates nothing.
size_t format_run_end(char *buf, size_t size, const run_end_facts &facts);

// The invoker's message for `failure`: "start-up failed: the command was
// not ready within W s", "... the command reported error E (TEXT)", "...
// the command exited with status N before it was ready" (or "was killed
// by signal N (NAME) before it was ready"), or "... the supervisor was
// stopped before the command was ready"; then the last status as above.
// Without the name and the newline, which the report adds. Cut and
// terminated as format_run_end.
size_t format_failed_start(char *buf, size_t size, start_failure failure,
                           const run_end_facts &facts);
