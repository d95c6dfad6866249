#include "query/status_query.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_status.h"
#include "platform/lock_holder.h"
#include "platform/pidfile.h"
#include "platform/process_info.h"

// How often the lock is looked for again when its holder ended between the
// list and the look at the holder: each round is a race lost to a stop.
static const int LOOK_ROUNDS = 3;

static const char LOCKS_PATH[] = "/proc/locks";

// The one line, on standard output; one that cannot be written turns the
// answer into "unknown", which is all a caller could make of it.
__attribute__((format(printf, 2, 3))) static int answer(int status, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (std::printf("%s\n", line) < 0 || std::fflush(stdout) == EOF) {
        warn("write");
        return QUERY_UNKNOWN;
    }
    return status;
}

// The pid a pidfile holds, read without locking or creating anything; 0
// when it cannot be read or holds no whole pid.
static pid_t pid_written_in(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        return 0;
    }
    pid_t pid = pidfile_read_pid(fd);
    close(fd);
    return pid;
}

// The supervisor holds its pidfile and writes its own pid there; while its
// invoker waits, the invoker holds the lock too, and is named only when
// the supervisor cannot be.
static pid_t supervisor_holding(const char *path, bool own_pidfile, const struct stat *st) {
    pid_t written = own_pidfile ? pid_written_in(path) : 0;
    if (written > 0 && holds_lock(written, st)) {
        return written;
    }
    return lock_holder(st);
}

// The command now running under `supervisor`: the one the child pidfile
// names, or the one in the supervisor's title, if it is that supervisor's
// living child; 0 between runs.
static pid_t command_of(pid_t supervisor, const char *child_pidfile) {
    pid_t named = child_pidfile != nullptr ? pid_written_in(child_pidfile) : 0;
    process_facts facts;
    if (named > 0 && process_facts_of(named, &facts) == 0 && facts.parent == supervisor &&
        facts.state != 'Z') {
        return named;
    }
    return child_in_title(supervisor);
}

// "2 d 3 h 4 min 5 s", from the largest unit that is not zero.
static void format_age(long long seconds, char *into, size_t size) {
    const long long units[] = {86400, 3600, 60, 1};
    const char *names[] = {"d", "h", "min", "s"};
    size_t used = 0;
    into[0] = '\0';
    for (size_t i = 0; i < 4; i++) {
        long long count = seconds / units[i];
        seconds %= units[i];
        if ((count == 0 && used == 0 && i < 3) || used >= size) {
            continue;
        }
        int len = std::snprintf(into + used, size - used, "%s%lld %s", used == 0 ? "" : " ", count,
                                names[i]);
        used += len > 0 ? static_cast<size_t>(len) : 0;
    }
}

int status_query(const run_settings *settings) {
    bool own_pidfile = settings->supervisor_pidfile != nullptr;
    const char *path = own_pidfile ? settings->supervisor_pidfile : settings->child_pidfile;
    for (int round = 0; round < LOOK_ROUNDS; round++) {
        struct stat st {};
        if (lstat(path, &st) == -1) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return answer(QUERY_NOT_RUNNING, "not running");
            }
            return answer(QUERY_UNKNOWN, "unknown: %s: %s", path, std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return answer(QUERY_UNKNOWN, "unknown: %s: not a regular file", path);
        }
        pid_t locker = 0;
        int listed = flock_listed(LOCKS_PATH, &st, &locker);
        if (listed == -1) {
            return answer(QUERY_UNKNOWN, "unknown: %s: %s", LOCKS_PATH, std::strerror(errno));
        }
        pid_t supervisor = supervisor_holding(path, own_pidfile, &st);
        // Inside a pid namespace the kernel's list leaves out a lock whose
        // taker has ended, as a detached start's invoker has: there only
        // the processes' own descriptors show it.
        if (listed == 0 && supervisor <= 0) {
            return answer(QUERY_DEAD_PIDFILE, "not running, but the pidfile exists");
        }
        if (supervisor <= 0) {
            // Ended a moment ago, or not ours to examine: look again.
            continue;
        }
        if (!runs_this_program(supervisor)) {
            return answer(QUERY_UNKNOWN, "unknown: %s is held by process %d, which is not ravlet",
                          path, static_cast<int>(supervisor));
        }
        process_facts facts;
        char age[64] = "0 s";
        if (process_facts_of(supervisor, &facts) == 0) {
            format_age(facts.age_s, age, sizeof age);
        }
        pid_t command = command_of(supervisor, settings->child_pidfile);
        if (command > 0) {
            return answer(QUERY_RUNNING, "running: supervisor %d, command %d, up %s",
                          static_cast<int>(supervisor), static_cast<int>(command), age);
        }
        return answer(QUERY_RUNNING, "running: supervisor %d, no command, up %s",
                      static_cast<int>(supervisor), age);
    }
    return answer(QUERY_UNKNOWN, "unknown: %s is locked by a process that cannot be examined",
                  path);
}
