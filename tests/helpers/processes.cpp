#include "processes.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

pid_t first_child_of(pid_t pid) {
    std::string id = std::to_string(pid);
    std::string children = read_file("/proc/" + id + "/task/" + id + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
}

static char proc_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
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
    return state != '\0' && state != 'Z' && state != 'X';
}

bool process_gone(pid_t pid) {
    if (pid <= 0) {
        return true;
    }
    int status;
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
    return len < 0 ? "" : std::string(target, static_cast<size_t>(len));
}

long proc_syscall(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    return std::strtol(text.c_str(), nullptr, 10);
}

supervisor_wait supervisor_waiting_for(pid_t pid) {
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long call = -1;
    std::string fds;
    std::string nfds;
    std::string timeout;
    if (!(fields >> call >> fds >> nfds >> timeout) || call != SYS_ppoll) {
        return supervisor_wait::none;
    }
    // The signals' descriptor is always watched; anything more is the
    // pipe or a sink.
    if (nfds != "0x1") {
        return supervisor_wait::descriptor;
    }
    return timeout == "0x0" ? supervisor_wait::reaping : supervisor_wait::restart_delay;
}

bool in_sleep_call(pid_t pid) {
    return supervisor_waiting_for(pid) == supervisor_wait::restart_delay;
}

bool signal_pending(pid_t pid, int signo) {
    unsigned long long bit = 1ULL << (signo - 1);
    unsigned long long shared =
        std::strtoull(proc_status_field(pid, "ShdPnd").c_str(), nullptr, 16);
    unsigned long long own = std::strtoull(proc_status_field(pid, "SigPnd").c_str(), nullptr, 16);
    return ((shared | own) & bit) != 0;
}

long voluntary_switches(pid_t pid) {
    return std::atol(proc_status_field(pid, "voluntary_ctxt_switches").c_str());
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
        if (len > 0) {
            targets.emplace_back(target, static_cast<size_t>(len));
        }
    }
    closedir(dir);
    return targets;
}

int pipe_bytes_pending(pid_t pid, int fd) {
    // A new description of the same pipe: a reader that never reads, only
    // asks how much is waiting.
    std::string end = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    int own = open(end.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own == -1) {
        return -1;
    }
    int count = -1;
    if (ioctl(own, FIONREAD, &count) == -1) {
        count = -1;
    }
    close(own);
    return count;
}
