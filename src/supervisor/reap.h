// The ends of the supervisor's children, collected without waiting. The
// command's end is seen without reaping it (waitid with WNOWAIT): its
// zombie keeps its group's id from being reused while the group may still
// be signalled, and is reaped by command_release once the leftovers are
// gone. Every other child (an orphan re-parented to the supervisor, a
// subreaper) is reaped as it ends, so that no zombie stays.
#pragma once

#include "platform/pidfile.h"
#include "supervisor/state.h"

struct reap_news {
    bool command_ended = false;    // just now; its wait status is in the command_run
    int others = 0;                // other children reaped
    bool leftovers_remain = false; // children other than the command are still there
};

// Reaps what has ended. The command's end empties the child pidfile, so
// that it never names a process that has ended. Where the children cannot
// be listed (no /proc), every child is reaped as it ends, the command too.
reap_news reap_children(command_run *command, pidfh *child_pidfile);

// Whether children other than the command are there, without reaping.
bool leftovers_there(const command_run *command);

// Reaps the command's zombie; its pid is -1 from then on.
void command_release(command_run *command);
