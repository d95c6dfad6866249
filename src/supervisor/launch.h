// Launching the command, in direct mode in the detached process itself and
// in supervised mode in each forked child. Everything is prepared before
// the fork; the child side then makes only async-signal-safe calls and
// ends in execve or _exit.
#pragma once

#include <sys/types.h>

#include "cli/run_settings.h"
#include "platform/signal_state.h"
#include "platform/user_context.h"

struct launch_plan {
    char *const *argv = nullptr;
    char *const *environment = nullptr;
    // Where to look for argv[0], in order, as execvp would: the name itself
    // when it holds a slash, else each directory of PATH.
    char **candidates = nullptr;
    // "/bin/sh", a slot for the candidate, then argv[1] on: for a file that
    // is not a binary the kernel knows, as execvp would run it.
    char **shell_argv = nullptr;
    const user_context *user = nullptr;    // null: no switch
    const signal_state *signals = nullptr; // the invoker's, given back to the command
    int output_mask = 3;
    bool null_stdin = false; // -u without -f: the command must not read root's terminal
};

// The child's ends of what connects it to the supervisor; -1 for none.
struct launch_links {
    int pipe_read = -1;  // closed in the child
    int pipe_write = -1; // becomes standard output and/or error
    // Where the start is reported (platform/start_report.h): a success
    // just before the exec, and after it the failure if the exec fails.
    // Close-on-exec, so the command never holds it.
    int report_fd = -1;
    // When set, the child waits here for one byte before it goes on; end
    // of stream makes it leave quietly.
    int go_fd = -1;
    // Also write the message to standard error, as every restart does.
    bool print_failure = false;
    // The supervisor's pid: the command is to die with it. 0 in direct mode.
    pid_t supervisor = 0;
    // A supervised command leads a process group of its own, so that its
    // leftovers can be ended as a group, and a terminal's ^C or a signal
    // to the host's group reaches it once, through the supervisor.
    bool own_group = false;
};

// Builds the plan. `user` may be null; `invoker` is what the command gets
// back of the signal mask and dispositions, and must outlive the plan.
// `notify_address`, when not null, is the readiness socket the command is
// given as NOTIFY_SOCKET (-N); under -F or with it, the NOTIFY_SOCKET of
// our own environment, which is the host's, is never passed on.
// Returns 0, or -1 with errno set.
int prepare_launch(launch_plan *plan, const run_settings *settings, const user_context *user,
                   const signal_state *invoker, const char *notify_address = nullptr);

[[noreturn]] void exec_command(const launch_plan *plan, const launch_links *links);
