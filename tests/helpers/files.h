// Files as the tests read and leave them: whole contents, lines, pidfiles,
// the records test_child writes, and the texts tests compare them with.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

std::string read_file(const std::string &path); // "" when missing
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::vector<std::string> split_lines(const std::string &text); // without newlines
// Only the lines that have their newline: a writer may be half-way through
// the last one.
std::vector<std::string> whole_lines(const std::string &text);

// `text` with every `from` replaced by `to`; *found tells whether any was.
std::string replace_all(std::string text, const std::string &from, const std::string &to,
                        bool *found = nullptr);

// The absolute path with links resolved, or "" when it does not resolve.
std::string real_path(const std::string &path);

// The pid in a pidfile ("1234\n"), or 0 when missing, empty or malformed.
pid_t read_pidfile(const std::string &path);

// What test_child's `lines N LEN` writes: N lines numbered from 0, LEN
// bytes each with the newline.
std::string numbered_lines(long count, long len);

// How many lines of `text` hold `part`: how many runs ended, say, counted
// in the supervisor's standard error.
size_t lines_holding(const std::string &text, const std::string &part);

// key=value lines written by test_child's `record`.
std::string record_value(const std::string &record, const std::string &key);
