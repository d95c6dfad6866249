// Running the built programs: where they are, the command lines the tests
// build for them, and the start of ravlet itself with exactly the standard
// streams, descriptors, signals and environment a test hands it.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// Paths of the built programs (set by the build).
const char *ravlet_binary();
const char *test_child_binary();

// Whether ravlet runs under RAVLET_TEST_WRAPPER (valgrind).
bool under_wrapper();

// argv for exec: pointers into `words`, null-terminated. `words` must
// outlive the result.
std::vector<char *> argv_of(std::vector<std::string> &words);

// `test_child` followed by its actions, ready to be appended to ravlet's args.
std::vector<std::string> child(std::vector<std::string> actions);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b);

// A copy of test_child at `to`, to be removed while a supervisor runs it.
bool copy_test_child(const std::string &to);

struct ravlet_run {
    int status = -1; // exit status of the invoker, or -1 when killed
    std::string out; // what was written to its stdout file
    std::string err; // what was written to its stderr file
    std::string out_path;
    std::string err_path;
};

struct run_options {
    std::string cwd;              // "" means the fixture directory
    std::vector<std::string> env; // extra NAME=value entries
    int stdout_fd = -1;           // when >= 0, given as stdout instead of a file
    int stderr_fd = -1;           // when >= 0, given as stderr instead of a file
    std::string program;          // "" means the built ravlet; else run this path
                                  // (a link to it under another name, say)
    bool wrapped = true;          // under RAVLET_TEST_WRAPPER when that is set
    std::string mount_namespace;  // when set, a /proc/PID/ns/mnt entered first
    int stdin_fd = -1;            // when >= 0, given as stdin instead of /dev/null
    std::vector<int> blocked;     // signals ravlet starts with blocked
    std::vector<int> ignored;     // signals ravlet starts with ignored
    // Descriptors ravlet inherits above 2: {number in ravlet, ours to copy}.
    std::vector<std::pair<int, int>> extra_fds;
    std::chrono::milliseconds limit = 20s;
};

// Forks and runs ravlet (or options.program) with `args`, in `cwd`, its
// standard output and error going to the files named (unless the options
// give descriptors). With RAVLET_TEST_WRAPPER set, it runs under that
// command. Returns the pid, or -1 when the fork failed.
pid_t launch_ravlet(const std::vector<std::string> &args, const run_options &options,
                    const std::string &cwd, const std::string &out_path,
                    const std::string &err_path);
