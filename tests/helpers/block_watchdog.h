// For calls that must never block: should one, the test ends with a
// message rather than hanging. It takes SIGALRM, so it is for tests that
// are not E2ETest fixtures, whose own watchdog uses that signal.
#pragma once

#include <csignal>
#include <cstring>
#include <unistd.h>

inline const char *blocked_call = "a call";

inline void blocked_call_ended(int) {
    static const char tail[] = " blocked: the watchdog ended the test\n";
    (void)!write(STDERR_FILENO, blocked_call, std::strlen(blocked_call));
    (void)!write(STDERR_FILENO, tail, sizeof tail - 1);
    _exit(1);
}

// `what` names the call, as "a write". Cancel with alarm(0).
inline void arm_block_watchdog(unsigned seconds, const char *what) {
    blocked_call = what;
    signal(SIGALRM, blocked_call_ended);
    alarm(seconds);
}
