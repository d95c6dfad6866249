#include "supervisor/run_end.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

// The name without "SIG", as the shell's `kill -l` prints it: the real-time
// signals count up from RTMIN over their lower half and down from RTMAX
// over the upper one. "" for a number with no name (those the C library
// keeps for itself).
static void signal_name(int signo, char *name, size_t size) {
    const char *known = sigabbrev_np(signo);
    int low = SIGRTMIN;
    int high = SIGRTMAX;
    if (signo >= low && signo <= high) {
        int from_low = signo - low;
        int from_high = high - signo;
        if (from_low == 0) {
            std::snprintf(name, size, "RTMIN");
        } else if (from_high == 0) {
            std::snprintf(name, size, "RTMAX");
        } else if (from_low <= (high - low) / 2) {
            std::snprintf(name, size, "RTMIN+%d", from_low);
        } else {
            std::snprintf(name, size, "RTMAX-%d", from_high);
        }
        return;
    }
    std::snprintf(name, size, "%s", known != nullptr ? known : "");
}

// What brought the command's end about, when it was our SIGKILL.
static void killed_at(char *at, size_t size, int wait_status, end_cause cause, int second_signal) {
    at[0] = '\0';
    if (!WIFSIGNALED(wait_status) || WTERMSIG(wait_status) != SIGKILL) {
        return;
    }
    if (cause == end_cause::second_stop) {
        const char *name = sigabbrev_np(second_signal);
        std::snprintf(at, size, " at a second SIG%s", name != nullptr ? name : "TERM");
    } else if (cause == end_cause::stop_timeout) {
        std::snprintf(at, size, " at the stop timeout");
    }
}

size_t format_run_end(char *buf, size_t size, int wait_status, int restart_delay_or_0,
                      end_cause cause, int second_signal) {
    if (size == 0) {
        return 0;
    }
    char how[128];
    if (WIFSIGNALED(wait_status)) {
        int signo = WTERMSIG(wait_status);
        char name[24];
        signal_name(signo, name, sizeof name);
        if (name[0] != '\0') {
            std::snprintf(how, sizeof how, "command killed by signal %d (%s)", signo, name);
        } else {
            std::snprintf(how, sizeof how, "command killed by signal %d", signo);
        }
    } else {
        std::snprintf(how, sizeof how, "command exited with status %d", WEXITSTATUS(wait_status));
    }
    char at[32];
    killed_at(at, sizeof at, wait_status, cause, second_signal);
    size_t how_len = std::strlen(how);
    std::snprintf(how + how_len, sizeof how - how_len, "%s", at);
    if (cause == end_cause::delay_stop) {
        std::snprintf(how, sizeof how, "stop during the restart delay");
    }
    int len;
    if (restart_delay_or_0 > 0) {
        len = std::snprintf(buf, size, "%s; restarting in %d s", how, restart_delay_or_0);
    } else {
        len = std::snprintf(buf, size, "%s; stopping", how);
    }
    if (len < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size - 1;
}
