/*
 * Changes the signal mask and dispositions while recording what was in force.
 * signal_state_save_and_set stores the mask, then has save_disposition record each signal just
 * before changing it, and the restore functions replay that record. saved->count bounds the valid
 * entries, so undoing a partial failure touches only signals already recorded.
 */
#include "platform/signal_state.h"

#include <cerrno>

static bool already_saved(const signal_state *saved, int signo) {
    for (size_t i = 0; i < saved->count; i++) {
        if (saved->signos[i] == signo) {
            return true;
        }
    }
    return false;
}

static int save_disposition(signal_state *saved, int signo) {
    // A signal both blocked and ignored comes here twice; saving it again would record our own
    // default as the original.
    if (already_saved(saved, signo)) {
        return 0;
    }
    if (saved->count == SIGNAL_STATE_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (sigaction(signo, nullptr, &saved->actions[saved->count]) == -1) {
        return -1;
    }
    saved->signos[saved->count++] = signo;
    return 0;
}

int signal_state_save_and_set(const sigset_t *blocked, const int *ignored, size_t ignored_count,
                              signal_state *saved) {
    saved->count = 0;
    // Blocking comes first, so a signal arriving while its disposition changes stays pending. If
    // this fails, nothing has changed yet and there is nothing to undo.
    if (sigprocmask(SIG_BLOCK, blocked, &saved->mask) == -1) {
        return -1;
    }
    // A blocked signal is queued whatever its disposition, except that an
    // ignored SIGCHLD would have the kernel reap our children unseen: the
    // blocked ones get the default, which a queued signal never acts on.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signo = 1; signo < NSIG; signo++) {
        if (sigismember(blocked, signo) != 1) {
            continue;
        }
        if (save_disposition(saved, signo) == -1 || sigaction(signo, &fallback, nullptr) == -1) {
            // The restoring calls may overwrite errno, so the cause is kept across them.
            int error = errno;
            signal_state_restore(saved);
            errno = error;
            return -1;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < ignored_count; i++) {
        if (save_disposition(saved, ignored[i]) == -1 ||
            sigaction(ignored[i], &ignore, nullptr) == -1) {
            int error = errno;
            signal_state_restore(saved);
            errno = error;
            return -1;
        }
    }
    return 0;
}

void signal_state_restore_actions(const signal_state *saved) {
    for (size_t i = 0; i < saved->count; i++) {
        sigaction(saved->signos[i], &saved->actions[i], nullptr);
    }
}

void signal_state_restore(const signal_state *saved) {
    // The dispositions go first: unblocking earlier would deliver pending signals to the temporary
    // ones.
    signal_state_restore_actions(saved);
    sigprocmask(SIG_SETMASK, &saved->mask, nullptr);
}
