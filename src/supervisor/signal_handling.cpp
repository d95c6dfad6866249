// One rule for signals. The supervisor keeps SIGTERM, SIGCHLD and (when -H
// installs its handler) SIGHUP blocked for its whole life, and lets them in
// only inside its one waiting call, a ppoll whose mask is the one we were
// given minus those signals. So a handler can only run where the loop is
// ready for it: never between a flag check and a wait (the wait would miss
// the signal), never inside a write to a sink. The wait mask is built from
// what we inherited rather than from nothing, because an invoker may have
// blocked anything and expects it to stay blocked; and it is built
// explicitly rather than by unblocking, because an inherited block of
// SIGCHLD or SIGTERM would otherwise survive and hang us. Without -H,
// SIGHUP is left exactly as inherited, blocked or not, so that a pending
// one never turns fatal. SIGPIPE and SIGXFSZ are ignored: a sink's reader
// that goes away, or an output file at the size limit, is a failed write to
// report, not a reason to die.
#include "supervisor/signal_handling.h"

#include <cerrno>
#include <err.h>

#include "exit_status.h"
#include "platform/oom_protect.h"
#include "supervisor/diagnostics.h"
#include "supervisor/shutdown.h"

// What the invoker gave us, for each child to get back before its command.
static struct sigaction term_orig;
static struct sigaction chld_orig;
static struct sigaction hup_orig;
static struct sigaction pipe_orig;
static struct sigaction xfsz_orig;
static bool installed = false;
static bool hup_installed = false;

void on_sigterm(int) {
    stop_requested = stop_requested + 1;
}

void on_sigchld(int) {
    child_exited = 1;
}

void on_sighup(int) {
    reopen_requested = 1;
}

static struct sigaction handler_disposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = 0;
    // The handlers only store a flag, so nothing needs blocking around them.
    sigemptyset(&action.sa_mask);
    return action;
}

static struct sigaction ignore_disposition() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return action;
}

[[noreturn]] static void fail(const char *what, supervisor_state *state,
                              const run_settings *settings) {
    diag_warn("%s", what);
    shutdown_and_exit(state, settings, EXIT_SUPERVISOR_FAILED);
}

void install_signal_handling(supervisor_state *state, const run_settings *settings) {
    bool want_hup = settings->reopen_on_hup && state->sinks.file.state == FILE_OPEN;
    sigset_t ours;
    sigemptyset(&ours);
    sigaddset(&ours, SIGTERM);
    sigaddset(&ours, SIGCHLD);
    if (want_hup) {
        sigaddset(&ours, SIGHUP);
    }
    // Blocked before any handler exists, so none can run outside the wait.
    if (sigprocmask(SIG_BLOCK, &ours, &state->mask_orig) == -1) {
        fail("sigprocmask", state, settings);
    }
    state->mask_wait = state->mask_orig;
    sigdelset(&state->mask_wait, SIGTERM);
    sigdelset(&state->mask_wait, SIGCHLD);
    if (want_hup) {
        sigdelset(&state->mask_wait, SIGHUP);
    }

    struct sigaction term_action = handler_disposition(on_sigterm);
    struct sigaction chld_action = handler_disposition(on_sigchld);
    struct sigaction ignore_action = ignore_disposition();
    if (sigaction(SIGTERM, &term_action, &term_orig) == -1 ||
        sigaction(SIGCHLD, &chld_action, &chld_orig) == -1 ||
        sigaction(SIGPIPE, &ignore_action, &pipe_orig) == -1 ||
        sigaction(SIGXFSZ, &ignore_action, &xfsz_orig) == -1) {
        fail("sigaction", state, settings);
    }
    installed = true;
    oom_protect();
    if (want_hup) {
        struct sigaction hup_action = handler_disposition(on_sighup);
        if (sigaction(SIGHUP, &hup_action, &hup_orig) == -1) {
            fail("sigaction", state, settings);
        }
        hup_installed = true;
    }
}

void restore_signal_dispositions() {
    if (!installed) {
        return;
    }
    sigaction(SIGTERM, &term_orig, nullptr);
    sigaction(SIGCHLD, &chld_orig, nullptr);
    sigaction(SIGPIPE, &pipe_orig, nullptr);
    sigaction(SIGXFSZ, &xfsz_orig, nullptr);
    if (hup_installed) {
        sigaction(SIGHUP, &hup_orig, nullptr);
    }
}
