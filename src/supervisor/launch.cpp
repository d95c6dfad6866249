#include "supervisor/launch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <paths.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/exec_marker.h"
#include "platform/oom_protect.h"
#include "platform/start_report.h"
#include "supervisor/message_line.h"

extern char **environ;

static char *join_path(const char *dir, size_t dir_len, const char *name) {
    size_t name_len = std::strlen(name);
    char *path = static_cast<char *>(std::malloc(dir_len + 1 + name_len + 1));
    if (path == nullptr) {
        return nullptr;
    }
    std::memcpy(path, dir, dir_len);
    size_t at = dir_len;
    if (dir_len > 0) {
        path[at++] = '/';
    }
    std::memcpy(path + at, name, name_len + 1);
    return path;
}

// The search execvp makes, done here so that the child only calls execve.
static char **list_candidates(const char *name) {
    if (std::strchr(name, '/') != nullptr || name[0] == '\0') {
        char **one = static_cast<char **>(std::calloc(2, sizeof(char *)));
        if (one != nullptr) {
            one[0] = const_cast<char *>(name);
        }
        return one;
    }
    const char *search = std::getenv("PATH");
    if (search == nullptr) {
        search = "/bin:/usr/bin";
    }
    size_t count = 1;
    for (const char *p = search; *p != '\0'; p++) {
        count += *p == ':' ? 1 : 0;
    }
    char **list = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    if (list == nullptr) {
        return nullptr;
    }
    size_t used = 0;
    const char *start = search;
    for (;;) {
        const char *end = strchrnul(start, ':');
        // An empty entry means the working directory, as the name alone.
        list[used] = join_path(start, static_cast<size_t>(end - start), name);
        if (list[used] == nullptr) {
            return nullptr;
        }
        used++;
        if (*end == '\0') {
            break;
        }
        start = end + 1;
    }
    return list;
}

static char **build_shell_argv(char *const *argv) {
    size_t count = 0;
    while (argv[count] != nullptr) {
        count++;
    }
    char **shell = static_cast<char **>(std::calloc(count + 2, sizeof(char *)));
    if (shell == nullptr) {
        return nullptr;
    }
    shell[0] = const_cast<char *>(_PATH_BSHELL);
    for (size_t i = 1; i < count; i++) {
        shell[i + 1] = argv[i];
    }
    return shell;
}

static const char NOTIFY_VARIABLE[] = "NOTIFY_SOCKET=";

// `base` without any NOTIFY_SOCKET, and with ours when there is one: the
// command tells its readiness to the supervisor, never past it to the host.
static char **notify_environment(char *const *base, const char *notify_address) {
    size_t count = 0;
    while (base[count] != nullptr) {
        count++;
    }
    char **environment = static_cast<char **>(std::calloc(count + 2, sizeof(char *)));
    if (environment == nullptr) {
        return nullptr;
    }
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        if (std::strncmp(base[i], NOTIFY_VARIABLE, sizeof NOTIFY_VARIABLE - 1) != 0) {
            environment[used++] = base[i];
        }
    }
    if (notify_address != nullptr) {
        size_t len = sizeof NOTIFY_VARIABLE - 1 + std::strlen(notify_address) + 1;
        char *entry = static_cast<char *>(std::malloc(len));
        if (entry == nullptr) {
            return nullptr;
        }
        std::snprintf(entry, len, "%s%s", NOTIFY_VARIABLE, notify_address);
        environment[used++] = entry;
    }
    return environment;
}

int prepare_launch(launch_plan *plan, const run_settings *settings, const user_context *user,
                   const signal_state *invoker, const char *notify_address) {
    plan->argv = settings->command;
    plan->environment = user != nullptr ? user->environment : environ;
    if (settings->foreground || notify_address != nullptr) {
        plan->environment = notify_environment(plan->environment, notify_address);
        if (plan->environment == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    plan->candidates = list_candidates(settings->command[0]);
    plan->shell_argv = build_shell_argv(settings->command);
    if (plan->candidates == nullptr || plan->shell_argv == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    plan->user = user;
    plan->output_mask = settings->output_mask;
    plan->null_stdin = user != nullptr && !settings->redirect_stdio;
    plan->signals = invoker;
    return 0;
}

// --- the child side: async-signal-safe from here on --------------------

// Reports as err() would print it, then leaves. strerrordesc_np gives the
// untranslated text from a table, without locale or allocation.
[[noreturn]] static void fail(const launch_links *links, int status, const char *what, int error) {
    char line[START_REPORT_MESSAGE_MAX];
    const char *reason = strerrordesc_np(error);
    size_t len = message_line(line, sizeof line, what, std::strlen(what),
                              reason != nullptr ? reason : "Unknown error");
    if (links->report_fd != -1) {
        (void)start_report_write(links->report_fd, status, line, len);
    }
    if (links->print_failure) {
        (void)!write(STDERR_FILENO, line, len);
    }
    _exit(status);
}

static void wait_for_go(const launch_links *links) {
    if (links->go_fd == -1) {
        return;
    }
    char byte = 0;
    ssize_t got;
    do {
        got = read(links->go_fd, &byte, 1);
    } while (got == -1 && errno == EINTR);
    if (got != 1) {
        // The supervisor gave up on this start and will not report it.
        _exit(EXIT_SUPERVISOR_FAILED);
    }
}

static void connect_to_pipe(const launch_plan *plan, const launch_links *links) {
    if (links->pipe_write == -1) {
        return;
    }
    close(links->pipe_read);
    if ((plan->output_mask & 2) != 0 && dup2(links->pipe_write, STDERR_FILENO) == -1) {
        fail(links, EXIT_SUPERVISOR_FAILED, "dup2", errno);
    }
    if ((plan->output_mask & 1) != 0 && dup2(links->pipe_write, STDOUT_FILENO) == -1) {
        fail(links, EXIT_SUPERVISOR_FAILED, "dup2", errno);
    }
    if (links->pipe_write != STDOUT_FILENO && links->pipe_write != STDERR_FILENO) {
        close(links->pipe_write);
    }
}

static void null_stdin(const launch_links *links) {
    int fd = open(_PATH_DEVNULL, O_RDONLY);
    if (fd == -1 || (fd != STDIN_FILENO && dup2(fd, STDIN_FILENO) == -1)) {
        fail(links, EXIT_SUPERVISOR_FAILED, "open", errno);
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
}

// Nothing the invoker or the supervisor holds reaches the command, and
// the child lets go of the supervisor's pidfile locks at once: a start
// that dies is cleaned up by whoever finds the locks free. Kept: the
// descriptors in `keep` (-1 for none), in any order.
static void close_all_but(int *keep, size_t count) {
    for (size_t i = 1; i < count; i++) {
        for (size_t j = i; j > 0 && keep[j - 1] > keep[j]; j--) {
            int swap = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = swap;
        }
    }
    unsigned from = 3;
    for (size_t i = 0; i < count; i++) {
        if (keep[i] < static_cast<int>(from)) {
            continue;
        }
        if (static_cast<unsigned>(keep[i]) > from) {
            syscall(SYS_close_range, from, static_cast<unsigned>(keep[i] - 1), 0);
        }
        from = static_cast<unsigned>(keep[i]) + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

// The kernel kills the command when its supervisor dies, however it dies.
// Asked for after the switch of user, which clears the setting; and then
// the parent is checked, since it may have died before the request.
static void die_with_supervisor(const launch_links *links) {
    if (links->supervisor == 0) {
        return;
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != links->supervisor) {
        _exit(EXIT_SUPERVISOR_FAILED);
    }
}

// execvp's search over the prepared candidates: a name that is not there
// is passed over, one that is there but refused is remembered, and any
// other failure ends the search.
[[noreturn]] static void exec_candidates(const launch_plan *plan, const launch_links *links) {
    bool found_refused = false;
    int error = ENOENT;
    for (char **candidate = plan->candidates; *candidate != nullptr; candidate++) {
        execve(*candidate, plan->argv, plan->environment);
        error = errno;
        if (error == ENOEXEC) {
            plan->shell_argv[1] = *candidate;
            execve(plan->shell_argv[0], plan->shell_argv, plan->environment);
            error = errno;
            break;
        }
        if (error == EACCES) {
            found_refused = true;
            continue;
        }
        if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
            error != ETIMEDOUT) {
            break;
        }
    }
    if (found_refused && (error == ENOENT || error == ENOTDIR)) {
        error = EACCES;
    }
    int status = error == ENOENT || error == ENOTDIR ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE;
    fail(links, status, plan->argv[0], error);
}

void exec_command(const launch_plan *plan, const launch_links *links) {
    // First: a death at any moment before the exec bears the marker.
    exec_marker_set();
    int keep[] = {links->pipe_read, links->pipe_write, links->report_fd, links->go_fd};
    close_all_but(keep, sizeof keep / sizeof keep[0]);
    // The parent makes the same call, so that neither order of the two
    // leaves a moment where a signal to the host's group reaches us.
    if (links->own_group) {
        (void)setpgid(0, 0);
    }
    // Signals stay blocked until just before the exec, with the invoker's
    // dispositions back in place: a SIGTERM forwarded meanwhile waits, then
    // acts on the command as it would have on us.
    signal_state_restore_actions(plan->signals);
    oom_unprotect();
    wait_for_go(links);
    if (plan->user != nullptr && user_context_apply(plan->user) == -1) {
        fail(links, EXIT_USER, "failed to set user environment", errno);
    }
    connect_to_pipe(plan, links);
    if (plan->null_stdin) {
        null_stdin(links);
    }
    die_with_supervisor(links);
    sigprocmask(SIG_SETMASK, &plan->signals->mask, nullptr);
    // Success is the channel's end of file at the exec, with no report
    // before it; a failed exec reports why.
    exec_candidates(plan, links);
}
