// Facts about processes that the stress tests compare over time, read from
// /proc. Each returns -1 (or an empty list) when the process is gone.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"

// Fields of /proc/PID/stat after the command name: state is field 3.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
        return fields;
    }
    fields.push_back(std::to_string(pid));
    fields.push_back("comm");
    std::string rest = stat.substr(close_paren + 2);
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(' ', at);
        if (end == std::string::npos) {
            end = rest.size();
        }
        fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// User plus system time, in clock ticks.
inline long cpu_ticks(pid_t pid) {
    std::vector<std::string> fields = proc_stat_fields(pid);
    if (fields.size() < 15) {
        return -1;
    }
    return std::atol(fields[13].c_str()) + std::atol(fields[14].c_str());
}

// A "NAME: value kB" field of /proc/PID/status as a number.
inline long status_number(pid_t pid, const std::string &key) {
    std::string value = proc_status_field(pid, key);
    return value.empty() ? -1 : std::atol(value.c_str());
}

// A field of /proc/PID/io ("syscw", "wchar", ...).
inline long io_field(pid_t pid, const std::string &key) {
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    for (const std::string &line : split_lines(io)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

// "fd -> target" for every open descriptor, in fd order.
inline std::vector<std::string> open_fds(pid_t pid) {
    std::vector<std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return fds;
    }
    std::vector<int> numbers;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] != '.') {
            numbers.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    for (int fd : numbers) {
        char target[4096];
        std::string link = dir + "/" + std::to_string(fd);
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        std::string text = len < 0 ? "?" : std::string(target, static_cast<size_t>(len));
        // Pipes and sockets differ in inode from one child to the next.
        size_t bracket = text.find(":[");
        if (bracket != std::string::npos) {
            text = text.substr(0, bracket);
        }
        fds.push_back(std::to_string(fd) + " -> " + text);
    }
    return fds;
}
