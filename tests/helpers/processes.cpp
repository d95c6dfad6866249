/*
 * Answers questions about processes by reading /proc afresh at each call, so an answer is a
 * snapshot that may be outdated once returned. proc_state and proc_status_field do the parsing
 * that the checks on life, sleep and signals build on. A process that has vanished reads as empty
 * text, which turns into "", 0 or false and not into an error. process_gone is the one that
 * changes something: it can reap a child.
 */
#include "processes.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

pid_t first_child_of(pid_t pid) {
    std::string id = std::to_string(pid);
    // This is the list of the main thread alone; children made by other threads are not in it.
    // atol stops at the first space, and an empty list gives 0.
    std::string children = read_file("/proc/" + id + "/task/" + id + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
}

static char proc_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold ")", so the last one counts. In "12 (a) b) S 1" the
    // state S stands two places after it.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
        return '\0';
    }
    return stat[close_paren + 2];
}

bool process_alive(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    char state = proc_state(pid);
    // A zombie (Z) or dead (X) process still has its entry in /proc, so finding the entry is not
    // enough.
    return state != '\0' && state != 'Z' && state != 'X';
}

bool process_gone(pid_t pid) {
    if (pid <= 0) {
        return true;
    }
    int status;
    // Success here uses up the exit status, so a later waitpid for this pid will not get it. For a
    // process that is not our child waitpid fails, and /proc decides.
    if (waitpid(pid, &status, WNOHANG) == pid) {
        return true;
    }
    return !process_alive(pid);
}

// The kernel keeps each thread's list of children; reading it is quick
// enough to see a process that has not exec'd yet.
std::vector<pid_t> live_children() {
    std::vector<pid_t> found;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that ended since the listing reads as "", which gives no pids.
        std::istringstream list(
            read_file(std::string("/proc/self/task/") + entry->d_name + "/children"));
        pid_t pid = 0;
        while (list >> pid) {
            if (process_alive(pid)) {
                found.push_back(pid);
            }
        }
    }
    closedir(tasks);
    return found;
}

std::string proc_cmdline(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Each argument ends in a NUL. The trailing ones go first, or they would become spaces below:
    // "ls\0-l\0" turns into "ls -l".
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char &c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}

std::string proc_status_field(pid_t pid, const std::string &key) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    for (const std::string &line : split_lines(status)) {
        // The colon is part of the match, so "Sig" does not take the "SigPnd:" line.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::string value = line.substr(key.size() + 1);
            size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return "";
}

std::string proc_exe(pid_t pid) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating NUL, so the length it returns sets the end of the string.
    return len < 0 ? "" : std::string(target, static_cast<size_t>(len));
}

bool sleeping(pid_t pid) {
    return proc_state(pid) == 'S';
}

bool signal_pending(pid_t pid, int signo) {
    // Signal 1 is bit 0 of the masks: 15 gives 1 << 14, hexadecimal 4000.
    unsigned long long bit = 1ULL << (signo - 1);
    // ShdPnd holds signals sent to the process as a whole, SigPnd those sent to its main thread;
    // either counts. A missing field parses as 0, nothing pending.
    unsigned long long shared =
        std::strtoull(proc_status_field(pid, "ShdPnd").c_str(), nullptr, 16);
    unsigned long long own = std::strtoull(proc_status_field(pid, "SigPnd").c_str(), nullptr, 16);
    return ((shared | own) & bit) != 0;
}

long voluntary_switches(pid_t pid) {
    return std::atol(proc_status_field(pid, "voluntary_ctxt_switches").c_str());
}

bool took_signal(pid_t pid, int signo, long switches_before) {
    // No longer pending could also mean that a handler is still running. The higher count and the
    // S state add that the process went back to wait: with 7 switches before, at least 8 are
    // needed.
    return !signal_pending(pid, signo) && voluntary_switches(pid) > switches_before &&
           sleeping(pid);
}

std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> targets;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return targets;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        ssize_t len = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        // A descriptor closed since the listing fails here and is left out.
        if (len > 0) {
            targets.emplace_back(target, static_cast<size_t>(len));
        }
    }
    closedir(dir);
    return targets;
}

// A new description of the same pipe, opened with `flags`: a reader that
// never reads, or a writer that never writes, there only to ask. -1 when
// it cannot be opened.
static int open_pipe_of(pid_t pid, int fd, int flags) {
    std::string end = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // O_NONBLOCK belongs to the new description, so the process's own end keeps its flags. It also
    // makes a write-only open fail at once, not wait, when the pipe has no reader.
    return open(end.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
}

int pipe_bytes_pending(pid_t pid, int fd) {
    int own = open_pipe_of(pid, fd, O_RDONLY);
    if (own == -1) {
        return -1;
    }
    int count = -1;
    if (ioctl(own, FIONREAD, &count) == -1) {
        count = -1;
    }
    // Closed at once, since a read end held here would keep the writer from noticing that its
    // reader has gone.
    close(own);
    return count;
}

bool pipe_full(pid_t pid, int fd) {
    int own = open_pipe_of(pid, fd, O_WRONLY);
    if (own == -1) {
        return false;
    }
    // The kernel's own word: a pipe is writable while a page of it is free.
    pollfd writable{own, POLLOUT, 0};
    int ready = poll(&writable, 1, 0);
    // A write end left open would hold back the reader's end of file.
    close(own);
    // Only 0, no event at all, means full; an error event counts as ready and gives false.
    return ready == 0;
}

std::vector<proc_entry> children_of(pid_t parent) {
    std::vector<proc_entry> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        // Only names that start with a digit are processes; the rest of /proc is skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        size_t close_paren = stat.rfind(')');
        // The state stands at close_paren + 2 and the parent's pid begins at + 4, so shorter text,
        // such as "" from a process just gone, is passed over.
        if (close_paren == std::string::npos || close_paren + 4 >= stat.size()) {
            continue;
        }
        std::istringstream fields(stat.substr(close_paren + 2));
        char state = 0;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent) {
            found.push_back({static_cast<pid_t>(std::atol(entry->d_name)), state});
        }
    }
    closedir(proc);
    return found;
}
