#include "supervisor/shutdown.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/detach.h"

extern char *program_invocation_short_name;

static void close_if_open(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

void shutdown_and_exit(supervisor_state *state, const run_settings *settings, int status) {
    file_sink_close(&state->sinks.file);
    close_if_open(&state->pipe_fds[0]);
    close_if_open(&state->pipe_fds[1]);
    if (settings->use_syslog) {
        syslog_sink_close(&state->sinks.syslog);
    }
    pidfile_remove(state->child_handle);
    state->child_handle = nullptr;
    pidfile_remove(state->supervisor_handle);
    state->supervisor_handle = nullptr;
    std::exit(status);
}

void fail_start(supervisor_state *state, const run_settings *settings, int status, bool with_errno,
                const char *format, ...) {
    const char *reason = with_errno ? std::strerror(errno) : nullptr;
    char what[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    char message[1280];
    if (reason != nullptr) {
        std::snprintf(message, sizeof message, "%s: %s: %s\n", program_invocation_short_name, what,
                      reason);
    } else {
        std::snprintf(message, sizeof message, "%s: %s\n", program_invocation_short_name, what);
    }
    daemon_fail(status, message);
    file_sink_discard(&state->sinks.file);
    shutdown_and_exit(state, settings, status);
}
