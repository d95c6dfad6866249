// A terminal's job control under -F. The terminal stops and continues the
// foreground process group, which is ours and not the command's (it leads
// a group of its own): so ^Z is passed to the command's group first, and
// then we stop ourselves the way the terminal would have stopped us. Out of
// a terminal's foreground group these signals are the command's alone.
#pragma once

#include "supervisor/state.h"

// SIGTSTP, SIGTTIN or SIGTTOU came in. Returns once we are continued.
void job_suspend(const command_run *command, int signo);

// SIGCONT came in: the command's group goes on too.
void job_continue(const command_run *command);
