/*
 * Prepares the process and then replaces it by exec, so each step must come before execvp and any
 * failure exits. The pidfile is written first, then the user is switched, then a forked child gets
 * its signal mask and output.
 */
#include "supervisor/run_command.h"

#include <err.h>
#include <pwd.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/user_context.h"

static void switch_user(const char *user_name) {
    const passwd *pw = getpwnam(user_name);
    if (pw == nullptr) {
        errx(EXIT_FAILURE_GENERAL, "unknown user: %s", user_name);
    }
    if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0) {
        errx(EXIT_FAILURE_GENERAL, "failed to set user environment");
    }
}

// Connects the child's standard output and error to the supervisor's pipe
// as the output mask asks; what it leaves out stays the supervisor's.
static void connect_to_pipe(supervisor_state *state, const run_settings *settings) {
    close(state->pipe_fds[0]);
    state->pipe_fds[0] = -1;
    // A blocked signal stays blocked across exec.
    if (sigprocmask(SIG_SETMASK, &state->mask_orig, nullptr) == -1) {
        err(EXIT_FAILURE_GENERAL, "sigprogmask");
    }
    int write_end = state->pipe_fds[1];
    // Bit 1 is standard output, bit 2 standard error; 3 sends both.
    if ((settings->output_mask & 2) != 0 && dup2(write_end, STDERR_FILENO) == -1) {
        err(EXIT_FAILURE_GENERAL, "dup2");
    }
    if ((settings->output_mask & 1) != 0 && dup2(write_end, STDOUT_FILENO) == -1) {
        err(EXIT_FAILURE_GENERAL, "dup2");
    }
    // If the pipe already sits on descriptor 1 or 2, closing it would take the command's output
    // away.
    if (write_end != STDOUT_FILENO && write_end != STDERR_FILENO) {
        close(write_end);
    }
}

void run_command(supervisor_state *state, const run_settings *settings) {
    // Exec keeps the pid, so what is written here stays true for the command. It comes before the
    // user switch, which may take away the right to write.
    pidfile_write(state->child_handle);
    if (settings->user_name != nullptr) {
        switch_user(settings->user_name);
    }
    if (child_pid == 0) {
        connect_to_pipe(state, settings);
    }
    execvp(settings->command[0], settings->command);
    err(EXIT_FAILURE_GENERAL, "%s", settings->command[0]);
}
