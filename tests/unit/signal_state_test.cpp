// What the supervisor takes over of its signals, and what it hands back:
// the command and the waiting invoker must get exactly what was given.
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/signal_state.h"

namespace {

void (*disposition(int signo))(int) {
    struct sigaction action {};
    sigaction(signo, nullptr, &action);
    return action.sa_handler;
}

void noted(int) {}

// Exits 0 when what was taken over is given back exactly.
[[noreturn]] void take_over_and_give_back() {
    sigset_t given;
    sigemptyset(&given);
    sigaddset(&given, SIGUSR1);
    sigaddset(&given, SIGTERM);
    sigprocmask(SIG_SETMASK, &given, nullptr);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, noted);

    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    const int ignored[] = {SIGPIPE, SIGXFSZ};
    signal_state saved;
    if (signal_state_save_and_set(&blocked, ignored, 2, &saved) != 0) {
        _exit(10);
    }
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    // An ignored SIGCHLD would reap the children unseen.
    if (sigismember(&now, SIGCHLD) != 1 || disposition(SIGCHLD) != SIG_DFL ||
        disposition(SIGPIPE) != SIG_IGN || disposition(SIGXFSZ) != SIG_IGN) {
        _exit(11);
    }
    signal_state_restore(&saved);
    sigprocmask(SIG_SETMASK, nullptr, &now);
    bool mask_back = sigismember(&now, SIGUSR1) == 1 && sigismember(&now, SIGTERM) == 1 &&
                     sigismember(&now, SIGCHLD) == 0;
    bool actions_back = disposition(SIGCHLD) == SIG_IGN && disposition(SIGPIPE) == noted &&
                        disposition(SIGXFSZ) == SIG_DFL;
    _exit(mask_back && actions_back ? 0 : 12);
}

// Run in a child of its own: the test changes the process's signals.
TEST(SignalState, TakenOverThenGivenBackExactly) {
    EXPECT_EXIT(take_over_and_give_back(), testing::ExitedWithCode(0), "");
}

} // namespace
