/*
 * Collects ended children without blocking, in two ways. The command is first looked at with
 * waitid and WNOWAIT, which leaves its zombie in place; the other children are then reaped one by
 * one from a list, so that the zombie is never taken by accident. command_release takes it later,
 * and acts only once `ended` is set. Without a list, waitpid(-1) reaps whatever comes, the command
 * included.
 */
#include "supervisor/reap.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include "platform/children.h"
#include "platform/wait_status.h"
#include "supervisor/diagnostics.h"

// Shared by reap_children and leftovers_there: each listing overwrites the last, so
// leftovers_there must not be called inside a loop over this array.
static const size_t CHILDREN_MAX = 4096;
static pid_t children[CHILDREN_MAX];

static void note_command_end(command_run *command, pidfh *child_pidfile, int status,
                             reap_news *news) {
    command->ended = true;
    command->wait_status = status;
    pidfile_clear(child_pidfile);
    news->command_ended = true;
}

static void peek_command(command_run *command, pidfh *child_pidfile, reap_news *news) {
    // WNOWAIT would show the same zombie at every call; `ended` makes its end news only once.
    if (command->pid <= 0 || command->ended) {
        return;
    }
    // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid is then
    // still 0 and matches no command.
    siginfo_t info{};
    int got;
    do {
        got = waitid(P_PID, static_cast<id_t>(command->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got == -1 && errno == EINTR);
    if (got == 0 && info.si_pid == command->pid) {
        note_command_end(command, child_pidfile, wait_status_of(&info), news);
    }
}

// Without a list of children, any child that ended is reaped, the
// command's zombie too, which the group then no longer keeps.
static void reap_any(command_run *command, pidfh *child_pidfile, reap_news *news) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == -1 && errno == EINTR) {
            continue;
        }
        if (pid == -1 && errno != ECHILD) {
            diag_warn("waitpid");
        }
        if (pid <= 0) {
            // 0 means that children exist but none has ended. While the command runs it may be the
            // only one, so leftovers are claimed only without it.
            news->leftovers_remain = pid == 0 && (command->pid <= 0 || command->ended);
            return;
        }
        if (pid != command->pid) {
            news->others++;
            continue;
        }
        if (!command->ended) {
            note_command_end(command, child_pidfile, status, news);
        }
        // The pid is free for reuse from here on; -1 also makes a later command_release do
        // nothing.
        command->pid = -1;
        command->ended = false;
    }
}

static size_t listed(ssize_t count) {
    // The count may exceed what the array holds: 5000 children give 4096 entries to walk.
    return static_cast<size_t>(count) < CHILDREN_MAX ? static_cast<size_t>(count) : CHILDREN_MAX;
}

bool leftovers_there(const command_run *command) {
    ssize_t count = children_list(children, CHILDREN_MAX);
    if (count < 0) {
        return false;
    }
    for (size_t i = 0; i < listed(count); i++) {
        if (children[i] != command->pid) {
            return true;
        }
    }
    return static_cast<size_t>(count) > CHILDREN_MAX;
}

reap_news reap_children(command_run *command, pidfh *child_pidfile) {
    reap_news news;
    peek_command(command, child_pidfile, &news);
    ssize_t count = children_list(children, CHILDREN_MAX);
    if (count < 0) {
        reap_any(command, child_pidfile, &news);
        return news;
    }
    for (size_t i = 0; i < listed(count); i++) {
        pid_t pid = children[i];
        if (pid == command->pid) {
            continue;
        }
        pid_t got;
        do {
            got = waitpid(pid, nullptr, WNOHANG);
        } while (got == -1 && errno == EINTR);
        if (got == pid) {
            news.others++;
        }
    }
    // A reaped child's own children have come to us meanwhile.
    news.leftovers_remain = leftovers_there(command);
    return news;
}

void command_release(command_run *command) {
    if (command->pid <= 0 || !command->ended) {
        return;
    }
    // Does not block: a pid still set with `ended` true is a zombie that peek_command saw.
    while (waitpid(command->pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    command->pid = -1;
    command->ended = false;
}
