/*
 * Builds two kinds of line, both from a reason, the last status and, for a run's end, what
 * follows. The parts are written into local buffers first and joined at the end, so that only the
 * last snprintf meets the caller's size. finish then turns its result into the length really
 * stored. command_end words a wait status for both.
 */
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
        // With real-time signals 34 to 64 the half is 15: 49 is RTMIN+15, and 50 is RTMAX-14. The
        // bounds are read at run time, since the C library may reserve some of the range.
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
    // Empty unless a case below fills it, so the caller can always append it.
    at[0] = '\0';
    // The cause alone is not enough: a command that still exited by itself, or died of another
    // signal, before our SIGKILL took effect is told without this addition.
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

// What the error number names, untranslated; "" for none.
static const char *error_text(int error) {
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "";
}

// How the command ended: "exited with status N" or "killed by signal N
// (NAME)".
static void command_end(char *how, size_t size, int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        int signo = WTERMSIG(wait_status);
        // Room for the longest form, such as "RTMIN+15"; an empty name leaves out the brackets.
        char name[24];
        signal_name(signo, name, sizeof name);
        if (name[0] != '\0') {
            std::snprintf(how, size, "killed by signal %d (%s)", signo, name);
        } else {
            std::snprintf(how, size, "killed by signal %d", signo);
        }
    } else {
        std::snprintf(how, size, "exited with status %d", WEXITSTATUS(wait_status));
    }
}

// Starts with a space and is empty without a status, so that it joins the sentence as it is. The
// text goes in unchanged and must have been escaped before.
static void last_status(char *said, size_t size, const char *status) {
    said[0] = '\0';
    if (status != nullptr && status[0] != '\0') {
        std::snprintf(said, size, " (last status \"%s\")", status);
    }
}

// snprintf returns the length the whole text would have had: with `size` 10 and `len` 25 the
// buffer holds 9 bytes, and 9 is returned. `size` must not be 0, or size - 1 would wrap around;
// both callers return early for that.
static size_t finish(char *buf, size_t size, int len) {
    if (len < 0) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size - 1;
}

size_t format_run_end(char *buf, size_t size, const run_end_facts &facts) {
    if (size == 0) {
        return 0;
    }
    char how[128];
    // The cause comes before the wait status: a run that was not ready is told as such even if our
    // signal then killed it, and a stop in the delay has no command's end to tell.
    switch (facts.cause) {
    case end_cause::delay_stop:
        std::snprintf(how, sizeof how, "stop during the restart delay");
        break;
    case end_cause::not_ready:
        std::snprintf(how, sizeof how, "command not ready within %d s", facts.ready_waited_s);
        break;
    case end_cause::unready_error:
        std::snprintf(how, sizeof how, "command reported error %d (%s)", facts.reported_error,
                      error_text(facts.reported_error));
        break;
    default: {
        // Worst case for `how`: "command " 8, this text 63, " before it was ready" 20 and `at` 31
        // make 122 bytes, within its 128.
        char end[64];
        command_end(end, sizeof end, facts.wait_status);
        char at[32];
        killed_at(at, sizeof at, facts.wait_status, facts.cause, facts.second_signal);
        std::snprintf(how, sizeof how, "command %s%s%s", end,
                      facts.before_ready ? " before it was ready" : "", at);
    }
    }
    // A status of STATUS_MAX, 200 bytes, with the 17 around it makes 217, so it fits whole; only
    // the caller's buffer may cut it.
    char said[256];
    last_status(said, sizeof said, facts.status);
    int len;
    if (facts.restart_delay_s > 0) {
        len =
            std::snprintf(buf, size, "%s%s; restarting in %d s", how, said, facts.restart_delay_s);
    } else {
        len = std::snprintf(buf, size, "%s%s; stopping", how, said);
    }
    return finish(buf, size, len);
}

size_t format_failed_start(char *buf, size_t size, start_failure failure,
                           const run_end_facts &facts) {
    if (size == 0) {
        return 0;
    }
    char why[128];
    switch (failure) {
    case start_failure::not_ready:
        std::snprintf(why, sizeof why, "the command was not ready within %d s",
                      facts.ready_waited_s);
        break;
    case start_failure::reported_error:
        std::snprintf(why, sizeof why, "the command reported error %d (%s)", facts.reported_error,
                      error_text(facts.reported_error));
        break;
    case start_failure::ended: {
        char end[64];
        // Signal 9 gives "the command was killed by signal 9 (KILL) before it was ready", status 3
        // "the command exited with status 3 before it was ready".
        command_end(end, sizeof end, facts.wait_status);
        // "was killed", as English has it; "exited" stands alone.
        std::snprintf(why, sizeof why, "the command %s%s before it was ready",
                      WIFSIGNALED(facts.wait_status) ? "was " : "", end);
        break;
    }
    case start_failure::stopped:
    // `none` is no failure, but shares this text so that `why` is set for each value.
    case start_failure::none:
        std::snprintf(why, sizeof why, "the supervisor was stopped before the command was ready");
        break;
    }
    char said[256];
    last_status(said, sizeof said, facts.status);
    return finish(buf, size, std::snprintf(buf, size, "start-up failed: %s%s", why, said));
}
