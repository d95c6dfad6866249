// The ends of the supervisor's children, collected without waiting: the
// command's, which ends its run, and any other's (an orphan that came to
// us as the first process of a pid namespace).
#pragma once

#include "platform/pidfile.h"
#include "supervisor/run_phase.h"
#include "supervisor/state.h"

// Reaps every child that has ended. The command's end is noted in
// *command (its pid is -1 from then on; the child pidfile is emptied, so
// that it never names a process that has ended) and given as an event in
// *ended, with *command_ended set. Returns how many others were reaped.
int reap_children(command_run *command, pidfh *child_pidfile, bool first_process, run_event *ended,
                  bool *command_ended);
