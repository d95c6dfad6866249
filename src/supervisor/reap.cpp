#include "supervisor/reap.h"

#include <cerrno>
#include <sys/wait.h>

#include "supervisor/diagnostics.h"

int reap_children(command_run *command, pidfh *child_pidfile, bool first_process, run_event *ended,
                  bool *command_ended) {
    bool reaped_any = false;
    int others = 0;
    *command_ended = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == -1 && errno == EINTR) {
            continue;
        }
        if (pid <= 0) {
            // No child left is the normal end of the sweep, but a SIGCHLD
            // that finds none at all is worth a word; except as the first
            // process, where orphans' ends and ours share one SIGCHLD.
            if (pid == -1 && (errno != ECHILD || (!reaped_any && !first_process))) {
                diag_warn("waitpid");
            }
            return others;
        }
        reaped_any = true;
        if (pid != command->pid) {
            others++;
            continue;
        }
        command->pid = -1;
        command->wait_status = status;
        pidfile_clear(child_pidfile);
        ended->kind = event_kind::command_ended;
        ended->wait_status = status;
        *command_ended = true;
    }
}
