#include "leftovers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "processes.h"

// The sweep. It runs from TearDown, and from the SIGALRM handler of a test
// that ran out of time, so it uses only async-signal-safe calls: raw reads
// of /proc, kill, waitpid and nanosleep.

struct child_list {
    int count;
    pid_t pids[4096];
};

static bool parent_is(const char *pid_name, pid_t parent) {
    char path[64] = "/proc/";
    size_t len = std::strlen(path);
    for (const char *c = pid_name; *c != '\0' && len < sizeof path - 6; c++) {
        path[len++] = *c;
    }
    std::memcpy(path + len, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char stat[1024];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    stat[got] = '\0';
    // "pid (name) S ppid ...": the name may hold anything, even ") ".
    char *end = std::strrchr(stat, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') {
        return false;
    }
    long ppid = 0;
    for (char *c = end + 4; *c >= '0' && *c <= '9'; c++) {
        ppid = ppid * 10 + (*c - '0');
    }
    return ppid == parent;
}

// Every process whose parent is this one, children of any of its threads,
// zombies too. Taken from /proc/PID/stat, which needs no kernel option
// (the children lists of /proc/self/task do).
static void find_children(child_list *out) {
    out->count = 0;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1) {
        return;
    }
    pid_t self = getpid();
    char entries[8192];
    ssize_t got;
    while ((got = getdents64(proc, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            auto *entry = reinterpret_cast<dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
                !parent_is(entry->d_name, self)) {
                continue;
            }
            if (out->count < static_cast<int>(sizeof out->pids / sizeof out->pids[0])) {
                out->pids[out->count++] = static_cast<pid_t>(std::atol(entry->d_name));
            }
        }
    }
    close(proc);
}

static long elapsed_ms(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// As a subreaper we get back every process a test left behind, also the
// ones it never learned of (a command that outlived its supervisor, a
// grandchild, the child of a double fork): killing our own children until
// none is left ends them all. Only the kernel's word that no child is left
// (ECHILD) ends the sweep; a listing of /proc can miss a process that is
// being reparented to us. Returns how many children were still there at
// the limit; *left lists them.
static int sweep_children(long limit_ms, child_list *left) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    left->count = 0;
    for (;;) {
        int status;
        pid_t got;
        // __WALL: a child made by clone() with another exit signal counts too.
        while ((got = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
        }
        if (got == -1 && errno == ECHILD) {
            left->count = 0;
            return 0;
        }
        find_children(left);
        for (int i = 0; i < left->count; i++) {
            kill(left->pids[i], SIGKILL);
        }
        if (elapsed_ms(start) >= limit_ms) {
            return left->count;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The directory of the running test, for the watchdog's message.
static char running_dir[256];

// CTest kills a test that overruns its TIMEOUT, and with it only those of
// its processes it finds at that moment. Ending a little earlier ourselves
// lets the sweep run; the directory is kept for a look at what happened.
static void out_of_time(int) {
    static const char head[] = "\n[ TIMEOUT ] the test ran out of its time; every process it "
                               "started is killed now; its directory is kept: ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, running_dir, std::strlen(running_dir));
    (void)!write(2, "\n", 1);
    static child_list left;
    sweep_children(5000, &left);
    _exit(1);
}

// RAVLET_TEST_TIMEOUT, set by the build for every CTest entry, is the
// entry's TIMEOUT in seconds.
void arm_watchdog(const std::string &dir) {
    std::strncpy(running_dir, dir.c_str(), sizeof running_dir - 1);
    const char *limit = std::getenv("RAVLET_TEST_TIMEOUT");
    long seconds = limit == nullptr ? 0 : std::strtol(limit, nullptr, 10);
    if (seconds <= 0) {
        return;
    }
    long margin = seconds / 10 > 5 ? seconds / 10 : 5;
    struct sigaction on_alarm {};
    on_alarm.sa_handler = out_of_time;
    sigemptyset(&on_alarm.sa_mask);
    sigaction(SIGALRM, &on_alarm, nullptr);
    alarm(static_cast<unsigned>(seconds > margin + 1 ? seconds - margin : 1));
}

void disarm_watchdog() {
    alarm(0);
}

std::string kill_every_child() {
    static child_list left;
    if (sweep_children(30000, &left) == 0) {
        return "";
    }
    std::ostringstream report;
    report << left.count << " process(es) would not end:";
    for (int i = 0; i < left.count; i++) {
        report << "\n  " << left.pids[i] << " (" << proc_status_field(left.pids[i], "State")
               << "): " << proc_cmdline(left.pids[i]);
    }
    return report.str();
}
