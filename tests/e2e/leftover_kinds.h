// The descendants a command leaves behind, as one table that the tests of
// every host run: each kind is the test_child actions that make it, and
// what it does at a SIGTERM. Each notes the SIGTERM it gets, so a test sees
// that it was asked to end before it was made to.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

struct leftover_kind {
    const char *name;
    bool double_forked; // a grandchild in a session of its own, whose parent has ended
    bool ends_on_term;  // else it notes the SIGTERM and lives on
};

const leftover_kind LEFTOVER_KINDS[] = {
    {"child_that_ends_on_sigterm", false, true},
    {"child_that_lives_on_after_sigterm", false, false},
    {"double_forked_grandchild_in_its_own_session", true, true},
};

// The command's actions that leave one descendant of `kind` behind. It
// appends "TERM <pid>" to `terms` at a SIGTERM, and writes its pid to
// `pidfile` once it is ready for one. With `keeps_pipe` it holds the
// command's output open, as `sleep 311 &` in a shell script does.
std::vector<std::string> leave(const leftover_kind &kind, const std::string &pidfile,
                               const std::string &terms, bool keeps_pipe) {
    std::vector<std::string> own;
    if (kind.double_forked) {
        own.push_back("setsid");
    }
    if (!keeps_pipe) {
        own.push_back("close-stdio");
    }
    own.insert(own.end(),
               {kind.ends_on_term ? "on-term" : "on-term-stay", terms, "pidfile", pidfile, "wait"});
    if (kind.double_forked) {
        // The process in between runs only the inner spawn, and ends.
        own = concat({"spawn", std::to_string(own.size())}, own);
    }
    return concat({"spawn", std::to_string(own.size())}, own);
}

// Waits for the descendant's pidfile and, for an orphan, until it has come
// to `supervisor`; its pid, or 0.
pid_t wait_leftover(const leftover_kind &kind, const std::string &pidfile, pid_t supervisor) {
    pid_t left = 0;
    wait_until(
        [&] {
            left = read_pidfile(pidfile);
            return left > 0 && process_alive(left) &&
                   (!kind.double_forked ||
                    std::atol(proc_status_field(left, "PPid").c_str()) == supervisor);
        },
        10s);
    return left;
}

// The process has ended and was reaped by someone else: had it outlived
// its supervisor, it would have come back to us, the subreaper.
bool reaped_elsewhere(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && !process_alive(pid);
}

} // namespace
