// Shared ground for the end-to-end tests: running the built ravlet binary,
// polling against deadlines, reading what processes left behind, and a
// fixture that cleans up every process it learned of.
#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

// Paths of the built programs (set by the build).
const char *ravlet_binary();
const char *test_child_binary();

// Polls `done` until it is true or `limit` has passed; true when done.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit);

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

// Whether ravlet runs under RAVLET_TEST_WRAPPER (valgrind).
bool under_wrapper();

// The absolute path with links resolved, or "" when it does not resolve.
std::string real_path(const std::string &path);

// argv for exec: pointers into `words`, null-terminated. `words` must
// outlive the result.
std::vector<char *> argv_of(std::vector<std::string> &words);

// The wait status is a normal exit with `code`.
bool exited_with(int status, int code);

// The pid in a pidfile ("1234\n"), or 0 when missing, empty or malformed.
pid_t read_pidfile(const std::string &path);

// What test_child's `lines N LEN` writes: N lines numbered from 0, LEN
// bytes each with the newline.
std::string numbered_lines(long count, long len);

// A copy of test_child at `to`, to be removed while a supervisor runs it.
bool copy_test_child(const std::string &to);

// Moves this process into a mount namespace of its own, once, where
// mounts made for a test reach nothing of the machine's and go with the
// process. False, with the reason in *why, where that is not permitted.
bool enter_private_mounts(std::string *why);

// After enter_private_mounts: lays a fresh /dev over the machine's, with
// its null, zero, full, random and urandom nodes, so that a test may make
// its own /dev/log there. `staging` is an empty directory path to build it
// in. False, with the reason in *why, where that is not permitted.
bool enter_private_dev(const std::string &staging, std::string *why);

// A system logger that never reads: a datagram socket bound at /dev/log of
// a private /dev (enter_private_dev, built in `staging`). Returns its
// descriptor, or -1 with the reason in *why.
int private_dev_log(const std::string &staging, std::string *why);

// The first child of `pid` (from /proc/PID/task/PID/children), or 0.
pid_t first_child_of(pid_t pid);

// key=value lines written by test_child's `record`.
std::string record_value(const std::string &record, const std::string &key);

// The process exists and is not a zombie.
bool process_alive(pid_t pid);
// The process is gone or a zombie. Reaps it when it is our child.
bool process_gone(pid_t pid);
// This process's children that are not zombies. Once an invoker has been
// reaped, what it detached is among them (we are a subreaper).
std::vector<pid_t> live_children();
std::string proc_cmdline(pid_t pid); // NULs shown as spaces, trailing ones cut
std::string proc_status_field(pid_t pid, const std::string &key);
std::string proc_exe(pid_t pid); // target of /proc/PID/exe, "" when unreadable
// The number of the system call the process is blocked in, from
// /proc/PID/syscall; -1 when it is running or the file cannot be read.
long proc_syscall(pid_t pid);
// What a supervisor waits for, from the arguments of the ppoll it is
// blocked in: its signals alone and a timeout is its restart delay; its
// signals alone and no timeout, the reaping of a child whose stream has
// ended; any descriptor more, output (or a sink that has room again).
enum class supervisor_wait { none, restart_delay, reaping, descriptor };
supervisor_wait supervisor_waiting_for(pid_t pid);
// The supervisor is in its restart delay.
bool in_sleep_call(pid_t pid);
// Reads `fd` until end of stream into *out; false when `limit` passed first.
bool read_until_eof(int fd, std::string *out, std::chrono::milliseconds limit);

// Runs an account command (useradd, userdel, ...) quietly, retrying while
// another process holds the account database's lock.
bool account_command(const std::string &command);

// Where each of the process's descriptors leads, as /proc shows it.
std::vector<std::string> open_files(pid_t pid);

// Bytes waiting in the pipe that descriptor `fd` of `pid` is an end of;
// -1 when it cannot be looked at.
int pipe_bytes_pending(pid_t pid, int fd);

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

// The fixture: a fresh directory per test, ravlet runs inside it, and
// everything it started is killed in TearDown. The test process is a child
// subreaper, so detached processes and whatever outlives its parent come
// back to it and are killed and reaped here.
class E2ETest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs ravlet with `args` and waits for the invoker to return. With
    // RAVLET_TEST_WRAPPER set, ravlet runs under that command (valgrind).
    ravlet_run run(const std::vector<std::string> &args, const run_options &options = {});

    // The invoker is left running; returns its pid.
    pid_t start(const std::vector<std::string> &args, const run_options &options = {});

    std::string path(const std::string &name) const; // inside the directory
    // Waits for a pidfile to hold a live pid; 0 on timeout.
    pid_t wait_pidfile(const std::string &name, std::chrono::milliseconds limit = 10s);

    // Sends SIGTERM to a supervisor and checks it ends with status 0.
    void stop_supervisor(pid_t supervisor);

    // Waits until `pid` has ended; when it was reaped here, *status gets its
    // wait status. False on timeout.
    bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 10s, int *status = nullptr);

    std::string dir;
    int run_count = 0;
};

// `test_child` followed by its actions, ready to be appended to ravlet's args.
std::vector<std::string> child(std::vector<std::string> actions);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b);

// The signal waits in the process's pending sets: sent to it and not yet
// taken (blocked there, or the process has not run since).
bool signal_pending(pid_t pid, int signo);
// How often the process has gone to sleep of its own accord: it grows each
// time the process goes back to a wait.
long voluntary_switches(pid_t pid);
