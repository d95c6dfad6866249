#include "supervisor/signal_handling.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/oom_protect.h"
#include "supervisor/shutdown.h"

extern char *program_invocation_short_name;

// What the process had before we installed ours, for each forked child to
// get back before it starts the command.
static struct sigaction term_orig;
static struct sigaction chld_orig;
static struct sigaction hup_orig;
static bool hup_installed = false;

void on_sigterm(int signo) {
    int saved = errno;
    if (child_pid > 0 && child_reaped == 0) {
        kill(child_pid, signo);
    }
    stop_requested = 1;
    errno = saved;
}

// warn() would go through stdio, which a handler must not touch; the
// untranslated error text needs no locale either.
static void warn_from_handler(const char *what) {
    const char *reason = strerrordesc_np(errno);
    if (reason == nullptr) {
        reason = "Unknown error";
    }
    const char *parts[] = {program_invocation_short_name, ": ", what, ": ", reason, "\n"};
    for (const char *part : parts) {
        (void)!write(STDERR_FILENO, part, strlen(part));
    }
}

void on_sigchld(int) {
    int saved = errno;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid == child_pid) {
            child_reaped = 1;
            break;
        }
        if (pid == -1) {
            if (errno == EINTR) {
                continue;
            }
            warn_from_handler("waitpid");
            break;
        }
        if (pid == 0) {
            // Only a stopped child, or nothing: do not poll on.
            break;
        }
        // Some other process was reaped; look for ours.
    }
    errno = saved;
}

void on_sighup(int) {
    reopen_requested = 1;
}

static struct sigaction handler_disposition(void (*handler)(int), int also_blocked) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    if (also_blocked != 0) {
        sigaddset(&action.sa_mask, also_blocked);
    }
    return action;
}

static void build_masks(supervisor_state *state) {
    sigemptyset(&state->mask_wait);
    sigaddset(&state->mask_wait, SIGTERM);
    sigaddset(&state->mask_wait, SIGCHLD);
    sigemptyset(&state->mask_term);
    sigaddset(&state->mask_term, SIGTERM);
    sigemptyset(&state->mask_chld);
    sigaddset(&state->mask_chld, SIGCHLD);
    sigemptyset(&state->mask_relay);
    sigaddset(&state->mask_relay, SIGTERM);
    sigaddset(&state->mask_relay, SIGCHLD);
    sigaddset(&state->mask_relay, SIGHUP);
}

// While the relay waits for the pipe: SIGCHLD stays out (the end of stream
// comes first), SIGTERM comes in, SIGHUP as the process inherited it.
static void build_listen_mask(supervisor_state *state) {
    state->mask_listen = state->mask_orig;
    sigaddset(&state->mask_listen, SIGCHLD);
    sigdelset(&state->mask_listen, SIGTERM);
}

void install_signal_handling(supervisor_state *state, const run_settings *settings) {
    struct sigaction term_action = handler_disposition(on_sigterm, SIGCHLD);
    struct sigaction chld_action = handler_disposition(on_sigchld, SIGTERM);
    struct sigaction hup_action = handler_disposition(on_sighup, 0);
    build_masks(state);

    if (sigprocmask(SIG_BLOCK, &state->mask_term, &state->mask_orig) == -1) {
        warn("sigprocmask");
        shutdown_and_exit(state, settings);
    }
    build_listen_mask(state);
    if (sigaction(SIGTERM, &term_action, &term_orig) == -1 ||
        sigaction(SIGCHLD, &chld_action, &chld_orig) == -1) {
        warn("sigaction");
        shutdown_and_exit(state, settings);
    }
    oom_protect();
    if (settings->reopen_on_hup && state->output_params.output_fd >= 0) {
        if (sigaction(SIGHUP, &hup_action, &hup_orig) == -1) {
            warn("sigaction");
            shutdown_and_exit(state, settings);
        }
        hup_installed = true;
    }
}

void restore_signal_dispositions() {
    sigaction(SIGTERM, &term_orig, nullptr);
    sigaction(SIGCHLD, &chld_orig, nullptr);
    if (hup_installed) {
        sigaction(SIGHUP, &hup_orig, nullptr);
    }
}
