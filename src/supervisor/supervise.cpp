#include "supervisor/supervise.h"

#include <cerrno>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/detach.h"
#include "platform/oom_protect.h"
#include "platform/proc_title.h"
#include "relay/line_buffer.h"
#include "supervisor/run_command.h"
#include "supervisor/shutdown.h"
#include "supervisor/signal_handling.h"

static void change_mask(int how, const sigset_t *set, supervisor_state *state,
                        const run_settings *settings) {
    if (sigprocmask(how, set, nullptr) == -1) {
        warn("sigprocmask");
        shutdown_and_exit(state, settings);
    }
}

// Runs in the forked child, before the command.
[[noreturn]] static void become_command(supervisor_state *state, const run_settings *settings) {
    // The supervisor's unwritten standard output is ours too now; a child
    // that exits before exec must not write it out a second time.
    __fpurge(stdout);
    // A SIGTERM forwarded during the fork is pending here; with the
    // dispositions put back it acts as it would on the command itself once
    // the mask is restored.
    restore_signal_dispositions();
    oom_unprotect();
    run_command(state, settings);
}

void spawn_child(supervisor_state *state, const run_settings *settings) {
    if (pipe2(state->pipe_fds, O_CLOEXEC) == -1) {
        err(EXIT_FAILURE_GENERAL, "pipe");
    }
    // The relay waits for data with the signals it must see let in, rather
    // than block in a read that SIGTERM could not interrupt (see relay_once).
    if (fcntl(state->pipe_fds[0], F_SETFL, O_NONBLOCK) == -1) {
        err(EXIT_FAILURE_GENERAL, "pipe");
    }
    child_reaped = 0;
    // A child that ends at once must not be reaped before its id is in
    // child_pid, or on_sigchld would take it for a stranger.
    change_mask(SIG_BLOCK, &state->mask_chld, state, settings);
    child_pid = fork();
    if (child_pid == -1) {
        warn("fork");
        shutdown_and_exit(state, settings);
    }
    if (child_pid == 0) {
        become_command(state, settings);
    }
    change_mask(SIG_UNBLOCK, &state->mask_wait, state, settings);
    close(state->pipe_fds[1]);
    state->pipe_fds[1] = -1;
    setproctitle("%s[%d]", settings->title, static_cast<int>(child_pid));
}

// Waits restart_delay seconds, going on with what remained when a signal
// interrupts, until done or a stop is requested.
static void sleep_before_restart(const run_settings *settings) {
    timespec left{settings->restart_delay, 0};
    while (!stop_requested) {
        if (nanosleep(&left, &left) == 0) {
            return;
        }
        if (errno != EINTR) {
            err(EXIT_FAILURE_GENERAL, "nanosleep");
        }
    }
}

static void wait_for_reaping(supervisor_state *state, const run_settings *settings) {
    change_mask(SIG_BLOCK, &state->mask_wait, state, settings);
    while (!stop_requested && !child_reaped) {
        sigsuspend(&state->mask_orig);
    }
    change_mask(SIG_UNBLOCK, &state->mask_wait, state, settings);
}

// One read of the child's stream; false once it has ended.
static bool relay_once(supervisor_state *state, const run_settings *settings) {
    bool more = true;
    change_mask(SIG_BLOCK, &state->mask_relay, state, settings);
    // Checked again with the signals blocked: a SIGTERM taken since the top
    // of the loop must not leave us waiting for output.
    if (!stop_requested) {
        more = listen_child(state->pipe_fds[0], &state->output_params);
    }
    change_mask(SIG_UNBLOCK, &state->mask_relay, state, settings);
    return more;
}

void supervise(supervisor_state *state, const run_settings *settings) {
    listen_wait_mask(&state->mask_listen);
    spawn_child(state, settings);
    // The first child has its copy of the readiness pipe until it execs.
    daemon_ready();
    bool pipe_at_eof = false;
    for (;;) {
        if (stop_requested) {
            shutdown_and_exit(state, settings);
        }
        if (pipe_at_eof) {
            wait_for_reaping(state, settings);
        } else {
            pipe_at_eof = !relay_once(state, settings);
        }
        if (!pipe_at_eof || !child_reaped) {
            continue;
        }
        if (settings->restart_delay == 0) {
            change_mask(SIG_BLOCK, &state->mask_term, state, settings);
            shutdown_and_exit(state, settings);
        }
        if (!stop_requested) {
            sleep_before_restart(settings);
        }
        change_mask(SIG_BLOCK, &state->mask_term, state, settings);
        if (stop_requested) {
            shutdown_and_exit(state, settings);
        }
        close(state->pipe_fds[0]);
        state->pipe_fds[0] = -1;
        spawn_child(state, settings);
        pipe_at_eof = false;
    }
}
