#include "supervisor/start_up.h"

#include <cerrno>
#include <err.h>
#include <syslog.h>

#include "exit_status.h"
#include "platform/detach.h"
#include "relay/sinks.h"
#include "supervisor/run_command.h"
#include "supervisor/shutdown.h"
#include "supervisor/signal_handling.h"
#include "supervisor/supervise.h"

static void open_output(supervisor_state *state, const run_settings *settings) {
    if (settings->output_path == nullptr) {
        return;
    }
    state->output_params.output_fd = open_output_file(settings->output_path);
    if (state->output_params.output_fd == -1) {
        err(EXIT_OUTPUT_OPEN, "open");
    }
}

static void open_syslog(const run_settings *settings) {
    if (settings->use_syslog) {
        openlog(settings->syslog_tag, LOG_PID | LOG_NDELAY, settings->syslog_facility);
    }
}

// `kind` is "pidfile" or "ppidfile", the words the two refusals begin with.
[[noreturn]] static void refuse_pidfile(const supervisor_state *state, const char *kind,
                                        const char *path) {
    if (errno == EEXIST) {
        errx(EXIT_PIDFILE_HELD, "process already running, pid: %d",
             static_cast<int>(state->other_pid));
    }
    err(EXIT_PIDFILE_OPEN, "%s ``%s''", kind, path);
}

static void open_child_pidfile(supervisor_state *state, const run_settings *settings) {
    if (settings->child_pidfile == nullptr) {
        return;
    }
    state->child_handle = pidfile_open(settings->child_pidfile, 0600, &state->other_pid);
    if (state->child_handle == nullptr) {
        refuse_pidfile(state, "pidfile", settings->child_pidfile);
    }
}

static void open_supervisor_pidfile(supervisor_state *state, const run_settings *settings) {
    if (settings->supervisor_pidfile == nullptr) {
        return;
    }
    state->supervisor_handle = pidfile_open(settings->supervisor_pidfile, 0600, &state->other_pid);
    if (state->supervisor_handle == nullptr) {
        // The child pidfile was created for this start only; do not leave it.
        int saved = errno;
        pidfile_remove(state->child_handle);
        state->child_handle = nullptr;
        errno = saved;
        refuse_pidfile(state, "ppidfile", settings->supervisor_pidfile);
    }
}

static void detach(supervisor_state *state, const run_settings *settings) {
    if (daemon_detach(settings->chdir_to_root ? 0 : 1, settings->redirect_stdio ? 0 : 1) == -1) {
        warn("daemon");
        shutdown_and_exit(state, settings);
    }
}

static bool wants_supervision(const supervisor_state *state, const run_settings *settings) {
    return settings->use_syslog || settings->child_pidfile != nullptr ||
           settings->supervisor_pidfile != nullptr || settings->restart_delay != 0 ||
           state->output_params.output_fd != -1;
}

void start_up(supervisor_state *state, const run_settings *settings) {
    open_output(state, settings);
    open_syslog(settings);
    open_child_pidfile(state, settings);
    open_supervisor_pidfile(state, settings);
    detach(state, settings);
    pidfile_write(state->supervisor_handle);
    child_pid = -1;
    if (!wants_supervision(state, settings)) {
        run_command(state, settings);
    }
    output_params &out = state->output_params;
    out.use_syslog = settings->use_syslog;
    out.syslog_priority = settings->syslog_priority;
    out.keep_stdio = !settings->redirect_stdio;
    out.output_path = settings->output_path;
    install_signal_handling(state, settings);
    supervise(state, settings);
}
