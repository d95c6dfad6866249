/*
 * Reads and writes whole files as strings and does the text work on them: splitting into lines,
 * replacing, parsing a pid, looking up a key. read_file feeds read_pidfile, while split_lines is
 * the base of whole_lines, which lines_holding counts over, and of record_value. No state is kept
 * between calls.
 */
#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat looks at a link itself, so a symlink whose target is gone still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> whole_lines(const std::string &text) {
    size_t last_newline = text.rfind('\n');
    // The cut keeps the last newline: "a\nb" becomes "a\n" and gives just "a".
    return last_newline == std::string::npos ? std::vector<std::string>{}
                                             : split_lines(text.substr(0, last_newline + 1));
}

std::string replace_all(std::string text, const std::string &from, const std::string &to,
                        bool *found) {
    bool any = false;
    // The search goes on behind the inserted text, so turning "a" into "aa" does not replace its
    // own output.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        any = true;
    }
    if (found != nullptr) {
        *found = any;
    }
    return text;
}

std::string real_path(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved == nullptr ? "" : resolved;
    // realpath allocated the buffer and `out` holds a copy; free accepts the null of a failed
    // call.
    std::free(resolved);
    return out;
}

pid_t read_pidfile(const std::string &path) {
    std::string text = read_file(path);
    // A file caught half-written, "12" of "1234\n", must not pass for pid 12.
    if (text.empty() || text.back() != '\n') {
        return 0;
    }
    char *end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\n' || pid <= 0) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

std::string numbered_lines(long count, long len) {
    std::string text;
    for (long i = 0; i < count; i++) {
        char head[32];
        std::snprintf(head, sizeof head, "%010ld ", i);
        text += head;
        // The 10 digits, the space and the newline take 12 bytes: a `len` of 20 leaves 8 x's.
        // `len` must be at least 12.
        text.append(static_cast<size_t>(len - 12), 'x');
        text += '\n';
    }
    return text;
}

size_t lines_holding(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (const std::string &line : whole_lines(text)) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::string record_value(const std::string &record, const std::string &key) {
    for (const std::string &line : split_lines(record)) {
        // The "=" is part of the match, so key "pid" does not take the line "pidfile=3". The first
        // match wins.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "<missing " + key + ">";
}
