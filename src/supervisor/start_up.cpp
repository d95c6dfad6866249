#include "supervisor/start_up.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/parse_command_line.h"
#include "exit_status.h"
#include "platform/daemon.h"
#include "platform/exec_marker.h"
#include "platform/inherited_fds.h"
#include "platform/oom_protect.h"
#include "platform/same_file.h"
#include "platform/subreaper.h"
#include "supervisor/diagnostics.h"
#include "supervisor/launch.h"
#include "supervisor/shutdown.h"
#include "supervisor/signals.h"
#include "supervisor/start_failure.h"
#include "supervisor/supervise.h"

// Looked up before anything is opened or detached, so that a mistyped name
// is the invoker's to see; and prepared whole, so that each child only
// applies it.
static const user_context *prepare_user(supervisor_state *state, const run_settings *settings) {
    if (settings->user_name == nullptr) {
        return nullptr;
    }
    errno = 0;
    const passwd *pw = getpwnam(settings->user_name);
    if (pw == nullptr) {
        if (errno != 0 && errno != ENOENT && errno != ESRCH) {
            err(EXIT_USER, "unknown user: %s", settings->user_name);
        }
        errx(EXIT_USER, "unknown user: %s", settings->user_name);
    }
    if (user_context_prepare(pw, environ, &state->user) == -1) {
        err(EXIT_USER, "failed to set user environment");
    }
    return &state->user;
}

// The relay's buffer: reads as large as a deep pipe delivers pay for
// themselves. Page-aligned, so its pages can be given back after a burst;
// never touched, it costs nothing.
static const size_t RELAY_CAPACITY = size_t{256} * 1024;
alignas(4096) static char relay_storage[RELAY_CAPACITY];

static void open_output(supervisor_state *state, const run_settings *settings) {
    if (settings->output_path == nullptr) {
        return;
    }
    file_sink *file = &state->sinks.file;
    if (file_sink_start(file, settings->output_path) == -1) {
        err(EXIT_OUTPUT_OPEN, "open");
    }
    // Rotation renames the file and starts a new one: a device cannot be.
    if (settings->rotate_size != 0 &&
        file_sink_rotate_by_size(file, settings->rotate_size, settings->rotate_keep) == -1) {
        file_sink_discard(file);
        errx(EXIT_OUTPUT_OPEN, "-z needs a regular output file");
    }
    if (settings->stamp_lines && file_sink_stamp_lines(file) == -1) {
        file_sink_discard(file);
        err(EXIT_USAGE, "malloc");
    }
}

// Connected now, before detaching, so that an unreachable logger is the
// invoker's to hear about; each message tries again later.
static void open_syslog(supervisor_state *state, const run_settings *settings) {
    if (!settings->use_syslog) {
        return;
    }
    syslog_sink *sink = &state->sinks.syslog;
    sink->tag = settings->syslog_tag;
    sink->facility = settings->syslog_facility;
    sink->priority = settings->syslog_priority;
    sink->pid = getpid();
    if (syslog_sink_open(sink) == -1) {
        warn("syslog: %s", sink->path);
    }
}

// The sinks opened before detaching, in the order each gets the pieces:
// syslog's row first, so that the one named when a stop gives up on
// pieces is the logger when it is among those waiting.
static void put_sinks_in_relay(supervisor_state *state, const run_settings *settings) {
    relay_init(&state->relay, relay_storage, RELAY_CAPACITY);
    // The stamps' time: one reading of the wall clock per read of the pipe.
    if (settings->stamp_lines) {
        relay_read_wall_clock(&state->relay);
    }
    if (settings->use_syslog &&
        !relay_add_sink(&state->relay, &syslog_sink_kind, &state->sinks.syslog)) {
        errx(EXIT_USAGE, "too many sinks");
    }
    if (state->sinks.file.state != FILE_NONE &&
        !relay_add_sink(&state->relay, &file_sink_kind, &state->sinks.file)) {
        errx(EXIT_USAGE, "too many sinks");
    }
}

// A refused start leaves nothing behind: the pidfiles and the output file
// it created go, and a pidfile that was there before stays as it was.
static void undo_opened(supervisor_state *state) {
    int saved = errno;
    pidfile_discard(state->pidfiles.child);
    state->pidfiles.child = nullptr;
    pidfile_discard(state->pidfiles.supervisor);
    state->pidfiles.supervisor = nullptr;
    relay_discard_sinks(&state->relay);
    errno = saved;
}

// One file given for two roles would be a pidfile full of log lines, or a
// log truncated at each start. Opening a pidfile empties it, so each is
// checked before it is opened, by name and then by what the name leads to.
[[noreturn]] static void refuse_same_file(supervisor_state *state, const char *option,
                                          const char *other) {
    undo_opened(state);
    warnx("%s and %s name the same file", other, option);
    exit_with_usage(EXIT_USAGE);
}

static void refuse_if_taken(supervisor_state *state, const run_settings *settings,
                            const char *option, const char *path) {
    const char *output = settings->output_path;
    const char *child = state->pidfiles.child != nullptr ? settings->child_pidfile : nullptr;
    if ((output != nullptr && same_spelling(path, output)) ||
        path_names_file(path, state->sinks.file.fd)) {
        refuse_same_file(state, option, "-o");
    }
    if ((child != nullptr && same_spelling(path, child)) ||
        path_names_file(path, pidfile_fd(state->pidfiles.child))) {
        refuse_same_file(state, option, "-p");
    }
}

// What the names led to once everything is open, in case one was swapped
// for another in between.
static void refuse_if_shared(supervisor_state *state) {
    const int fds[] = {state->sinks.file.fd, pidfile_fd(state->pidfiles.child),
                       pidfile_fd(state->pidfiles.supervisor)};
    const char *options[] = {"-o", "-p", "-P"};
    size_t first = 0;
    size_t second = 0;
    if (find_same_file(fds, 3, &first, &second)) {
        refuse_same_file(state, options[second], options[first]);
    }
}

// `kind` is "pidfile" or "ppidfile", the words the two refusals begin with.
[[noreturn]] static void refuse_pidfile(supervisor_state *state, const char *kind,
                                        const char *path) {
    undo_opened(state);
    if (errno == EEXIST) {
        errx(EXIT_PIDFILE_HELD, "process already running, pid: %d",
             static_cast<int>(state->pidfiles.other_pid));
    }
    err(EXIT_PIDFILE_OPEN, "%s ``%s''", kind, path);
}

static void open_child_pidfile(supervisor_state *state, const run_settings *settings) {
    if (settings->child_pidfile == nullptr) {
        return;
    }
    refuse_if_taken(state, settings, "-p", settings->child_pidfile);
    state->pidfiles.child = pidfile_open(settings->child_pidfile, 0600, &state->pidfiles.other_pid);
    if (state->pidfiles.child == nullptr) {
        refuse_pidfile(state, "pidfile", settings->child_pidfile);
    }
}

static void open_supervisor_pidfile(supervisor_state *state, const run_settings *settings) {
    if (settings->supervisor_pidfile == nullptr) {
        return;
    }
    refuse_if_taken(state, settings, "-P", settings->supervisor_pidfile);
    state->pidfiles.supervisor =
        pidfile_open(settings->supervisor_pidfile, 0600, &state->pidfiles.other_pid);
    if (state->pidfiles.supervisor == nullptr) {
        refuse_pidfile(state, "ppidfile", settings->supervisor_pidfile);
    }
}

// The invoker waits for the start's report with its own signals back, so
// that it can be stopped or killed as it could before; only a message it
// cannot write (a full standard error, one at the size limit, a reader
// gone) must not cost it the exit status that is its answer. A start that
// died without a word may have left its pidfiles, which go (or get back
// what they held before) unless a live process still holds them, and the
// output file it created.
//
// Failure is decided only when the other side can no longer run on: a
// report that cannot be read leaves everything as it is, and the outcome
// is told as unknown. In direct mode no report is the command's exec,
// unless the detached process died before it.
[[noreturn]] static void wait_as_invoker(supervisor_state *state, bool direct) {
    // The readiness socket is the supervisor's alone.
    readiness_close(&state->ready);
    signal_state_restore(&state->invoker_signals);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    start_report report;
    daemon_wait(&report);
    if (report.received && report.status == 0) {
        _exit(0);
    }
    if (!report.received && report.read_error != 0) {
        errno = report.read_error;
        warn("start-up outcome unknown: the report could not be read");
        _exit(EXIT_USAGE);
    }
    int wait_status = 0;
    if (!report.received && direct) {
        switch (exec_marker_check(daemon_detached_pid(), &wait_status)) {
        case EXEC_RUNNING:
        case EXEC_DONE:
            _exit(0);
        case EXEC_UNKNOWN:
            if (!WIFSIGNALED(wait_status)) {
                _exit(0);
            }
            break;
        case EXEC_NEVER:
            break;
        }
        if (WIFSIGNALED(wait_status)) {
            warnx("start-up failed: the command was killed by signal %d before it started",
                  WTERMSIG(wait_status));
        } else {
            warnx("start-up failed: the command ended before it started");
        }
        _exit(EXIT_USAGE);
    }
    pidfile_abandon(state->pidfiles.child);
    pidfile_abandon(state->pidfiles.supervisor);
    // A command that was not ready has run: its lines may say why.
    if (!report.received || report.status != EXIT_NOT_READY) {
        relay_discard_sinks(&state->relay);
    }
    if (report.received) {
        (void)!write(STDERR_FILENO, report.message, report.len);
        _exit(report.status);
    }
    warnx("start-up failed: the supervisor ended before the command started");
    _exit(EXIT_USAGE);
}

// With -F the process its host started goes on as the supervisor or the
// command itself: the host watches that pid, and it has no invoker.
static bool wants_supervision(const run_settings *settings);

static void detach(supervisor_state *state, const run_settings *settings) {
    int nochdir = settings->chdir_to_root ? 0 : 1;
    int noclose = settings->redirect_stdio ? 0 : 1;
    switch (settings->foreground ? daemon_stay(nochdir, noclose)
                                 : daemon_detach(nochdir, noclose)) {
    case DAEMON_INVOKER:
        wait_as_invoker(state, !wants_supervision(settings));
    case DAEMON_FAILED:
        if (daemon_report_fd() != -1) {
            report_start_failure(EXIT_USAGE, true, "daemon");
        } else {
            warn("daemon");
        }
        shutdown_and_exit(state, settings, EXIT_USAGE);
    case DAEMON_DETACHED:
        break;
    }
    state->sinks.syslog.pid = getpid();
    // From here on the invoker's standard error may be gone for good (-f);
    // the supervisor's warnings then still reach the logger.
    if (settings->use_syslog) {
        diagnostics_use_syslog(&state->sinks.syslog);
    }
    if (diagnostics_open_stderr() == -1) {
        diag_warnx("standard error dropped: no way to write it without blocking");
    }
}

static void write_supervisor_pidfile(supervisor_state *state, const run_settings *settings) {
    if (state->pidfiles.supervisor != nullptr &&
        pidfile_write_pid(state->pidfiles.supervisor, getpid()) == -1) {
        report_start_failure(EXIT_PIDFILE_OPEN, true, "ppidfile ``%s''",
                             settings->supervisor_pidfile);
        shutdown_and_exit(state, settings, EXIT_PIDFILE_OPEN);
    }
}

// -F is always supervised: a host's first process must reap and pass
// signals on, which a command that never expected to be pid 1 does not.
static bool wants_supervision(const run_settings *settings) {
    return settings->foreground || settings->use_syslog || settings->child_pidfile != nullptr ||
           settings->supervisor_pidfile != nullptr || settings->restart_delay != 0 ||
           settings->stop_timeout != 0 || settings->ready_timeout != 0 ||
           settings->backoff_max != 0 || settings->output_path != nullptr || settings->stamp_lines;
}

// -U names a descriptor the host passed; nothing has been opened yet that
// could have taken its number.
static void check_notification_fd(const run_settings *settings) {
    if (settings->notification_fd != -1 && fcntl(settings->notification_fd, F_GETFD) == -1) {
        err(EXIT_USAGE, "-U %d", settings->notification_fd);
    }
}

// -N: the socket the command tells its readiness on, made before the
// command's environment, which names it.
static const char *open_readiness(supervisor_state *state, const run_settings *settings) {
    if (settings->ready_timeout == 0) {
        return nullptr;
    }
    if (readiness_open(&state->ready) == -1) {
        err(EXIT_USAGE, "socket");
    }
    return state->ready.name;
}

// -F: a host that awaits the service's readiness names itself in our own
// environment (systemd), or passes a descriptor for it (s6, -U).
static void reach_host(supervisor_state *state, const run_settings *settings) {
    if (!settings->foreground) {
        return;
    }
    if (host_notify_open(&state->host, std::getenv("NOTIFY_SOCKET"), settings->notification_fd) ==
        -1) {
        report_start_failure(EXIT_USAGE, true, "socket");
        shutdown_and_exit(state, settings, EXIT_USAGE);
    }
}

// The command's descendants are the run's, whatever they do: orphans come
// to the supervisor, to be reaped and ended with the run.
static void claim_descendants(supervisor_state *state, const run_settings *settings) {
    if (become_subreaper() == -1) {
        report_start_failure(EXIT_USAGE, true, "prctl");
        shutdown_and_exit(state, settings, EXIT_USAGE);
    }
}

// Direct mode: this process becomes the command; the invoker hears of a
// failure through the channel the exec closes on success, and in the
// foreground, with no invoker, our own standard error does.
[[noreturn]] static void run_direct(supervisor_state *state) {
    launch_links links;
    links.report_fd = daemon_report_fd();
    links.print_failure = links.report_fd == -1;
    exec_command(&state->plan, &links);
}

// Standard output, only when neither syslog nor a file takes the pieces
// and the standard streams were kept; a lost file does not bring it back.
static void choose_sinks(supervisor_state *state, const run_settings *settings) {
    if (settings->redirect_stdio || state->relay.sink_count != 0) {
        return;
    }
    if (stream_sink_open(&state->sinks.out, STDOUT_FILENO) == -1) {
        // Read and dropped, as with -f.
        diag_warnx("standard output dropped: no way to write it without blocking");
        return;
    }
    if (settings->stamp_lines && stream_sink_stamp_lines(&state->sinks.out) == -1) {
        report_start_failure(EXIT_USAGE, true, "malloc");
        shutdown_and_exit(state, settings, EXIT_USAGE);
    }
    if (!relay_add_sink(&state->relay, &stream_sink_kind, &state->sinks.out)) {
        report_start_failure(EXIT_USAGE, false, "too many sinks");
        shutdown_and_exit(state, settings, EXIT_USAGE);
    }
}

static void open_signals(supervisor_state *state, const run_settings *settings) {
    state->signal_fd = signals_open();
    if (state->signal_fd == -1) {
        report_start_failure(EXIT_USAGE, true, "signalfd");
        shutdown_and_exit(state, settings, EXIT_USAGE);
    }
}

void start_up(supervisor_state *state, const run_settings *settings) {
    check_notification_fd(settings);
    // Before anything is opened or forked: the detached side is never
    // without its signals, and a pidfile write at the size limit fails
    // instead of killing us.
    if (signals_hold(settings, &state->invoker_signals) == -1) {
        err(EXIT_USAGE, "sigaction");
    }
    const user_context *user = prepare_user(state, settings);
    const char *notify_address = open_readiness(state, settings);
    if (prepare_launch(&state->plan, settings, user, &state->invoker_signals, notify_address) ==
        -1) {
        err(EXIT_USAGE, "malloc");
    }
    open_output(state, settings);
    open_syslog(state, settings);
    put_sinks_in_relay(state, settings);
    open_child_pidfile(state, settings);
    open_supervisor_pidfile(state, settings);
    refuse_if_shared(state);
    detach(state, settings);
    state->first_process = getpid() == 1;
    write_supervisor_pidfile(state, settings);
    if (!wants_supervision(settings)) {
        run_direct(state);
    }
    // The supervisor is the last to go when memory runs out; each command
    // gets the score back before its exec.
    oom_protect();
    claim_descendants(state, settings);
    choose_sinks(state, settings);
    open_signals(state, settings);
    reach_host(state, settings);
    shutdown_and_exit(state, settings, supervise(state, settings));
}
