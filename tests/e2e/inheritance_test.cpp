// What an invoker hands on: a signal mask or dispositions that block or
// ignore the very signals the supervisor lives by, descriptors above the
// standard three, and a standard input. The command gets the signals back as
// they were given, and nothing of them holds the supervisor; descriptors
// never reach the daemon; a command run as another user never reads the
// invoker's input.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// The hexadecimal signal sets of /proc/PID/status.
unsigned long long signal_set(const std::string &hex) {
    return std::strtoull(hex.c_str(), nullptr, 16);
}

unsigned long long bits(const std::vector<int> &signals) {
    unsigned long long set = 0;
    for (int signo : signals) {
        set |= 1ULL << (signo - 1);
    }
    return set;
}

bool holds(const std::vector<int> &signals, int signo) {
    return std::find(signals.begin(), signals.end(), signo) != signals.end();
}

struct given_case {
    const char *label;
    std::vector<int> blocked; // by the invoker
    std::vector<int> ignored; // by the invoker
    bool reopening;           // -H
};

void PrintTo(const given_case &c, std::ostream *os) {
    *os << c.label;
}

std::string case_name(const testing::TestParamInfo<given_case> &param) {
    return param.param.label;
}

const given_case GIVEN[] = {
    {"term_blocked", {SIGTERM}, {}, false},
    {"chld_blocked", {SIGCHLD}, {}, false},
    {"hup_blocked", {SIGHUP}, {}, false},
    {"all_three_blocked", {SIGTERM, SIGCHLD, SIGHUP}, {}, false},
    {"term_ignored", {}, {SIGTERM}, false},
    {"chld_ignored", {}, {SIGCHLD}, false},
    {"hup_ignored", {}, {SIGHUP}, false},
    {"hup_blocked_reopening", {SIGHUP}, {}, true},
    {"hup_ignored_reopening", {}, {SIGHUP}, true},
};

// The rows where SIGHUP was given blocked or ignored, with and without the
// reopening that takes it over.
const given_case HUP_GIVEN[] = {
    {"hup_blocked", {SIGHUP}, {}, false},
    {"hup_ignored", {}, {SIGHUP}, false},
    {"hup_blocked_reopening", {SIGHUP}, {}, true},
    {"hup_ignored_reopening", {}, {SIGHUP}, true},
};

class InheritedSignals : public E2ETest, public testing::WithParamInterface<given_case> {
  protected:
    static run_options given(const given_case &c) {
        run_options options;
        options.blocked = c.blocked;
        options.ignored = c.ignored;
        return options;
    }

    static std::vector<std::string> supervised(const given_case &c) {
        std::vector<std::string> options = {"-P", "s.pid", "-p", "c.pid", "-o", "out"};
        if (c.reopening) {
            options.push_back("-H");
        }
        return options;
    }

    // Starts the supervised command and waits until it has written its
    // first line; false when that did not happen.
    bool start_supervised(const given_case &c, const std::vector<std::string> &actions,
                          const std::string &first_line) {
        supervisor_start s = start_supervisor(concat(supervised(c), child(actions)), given(c));
        err_path = s.invoker.err_path;
        supervisor = s.supervisor;
        command = s.command;
        if (!s.started) {
            return false;
        }
        bool relayed = wait_until([&] { return read_file(path("out")) == first_line; }, 10s);
        EXPECT_TRUE(relayed) << "out holds: " << read_file(path("out"));
        return relayed;
    }

    pid_t supervisor = 0;
    pid_t command = 0;
    std::string err_path;
};

// The command starts with exactly the mask and the ignored set the invoker
// gave ravlet, its lines are relayed, and when it ends the supervisor ends
// with its status: with SIGCHLD given blocked, a supervisor that waits with
// the mask it inherited never hears of the end and hangs beside a zombie.
TEST_P(InheritedSignals, CommandGetsThemBackAndItsEndIsHeard) {
    const given_case &c = GetParam();
    std::string rec = path("rec");
    std::string go = path("go");
    ASSERT_TRUE(start_supervised(c, {"record", rec, "out", "line\\n", "wait-file", go, "exit", "3"},
                                 "line\n"));
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s));
    std::string record = read_file(rec);
    // Ignored signals stay ignored across our own exec; caught ones do not.
    unsigned long long own_ignored = signal_set(proc_status_field(getpid(), "SigIgn"));
    EXPECT_EQ(signal_set(record_value(record, "SigBlk")), bits(c.blocked))
        << record_value(record, "SigBlk");
    EXPECT_EQ(signal_set(record_value(record, "SigIgn")), own_ignored | bits(c.ignored))
        << record_value(record, "SigIgn");

    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status))
        << "the supervisor did not end after its command";
    EXPECT_TRUE(exited_with(status, 3)) << "wait status " << status;
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_EQ(read_file(err_path), "ravlet: command exited with status 3; stopping\n");
}

// A SIGTERM to the supervisor is taken whatever it inherited: it is passed
// on once (where the command inherited it blocked, it waits there; ignored,
// it is dropped there), and the supervisor ends after its command with the
// status of a stop, 0, not with the command's 3.
TEST_P(InheritedSignals, TermIsTakenWhateverWasInherited) {
    const given_case &c = GetParam();
    std::string term_log = path("term.log");
    std::string go = path("go");
    bool term_blocked = holds(c.blocked, SIGTERM);
    bool command_takes_term = !term_blocked && !holds(c.ignored, SIGTERM);
    std::vector<std::string> actions;
    if (command_takes_term) {
        actions = {"on-term-stay", term_log};
    }
    actions = concat(actions, {"out", "ready\\n", "wait-file", go, "exit", "3"});
    ASSERT_TRUE(start_supervised(c, actions, "ready\n"));

    long switches = voluntary_switches(supervisor);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const std::string noted = "TERM " + std::to_string(command) + "\n";
    if (command_takes_term) {
        ASSERT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 10s))
            << "the command was not told; its log: " << read_file(term_log);
    } else if (term_blocked) {
        ASSERT_TRUE(wait_until([&] { return signal_pending(command, SIGTERM); }, 10s))
            << "the SIGTERM was not passed on";
    } else {
        ASSERT_TRUE(wait_until([&] { return took_signal(supervisor, SIGTERM, switches); }, 10s))
            << "the supervisor did not take the SIGTERM";
    }
    EXPECT_TRUE(process_alive(supervisor)) << "the supervisor ended before its command";
    EXPECT_TRUE(process_alive(command));
    EXPECT_EQ(read_pidfile(path("s.pid")), supervisor);
    EXPECT_EQ(read_pidfile(path("c.pid")), command);

    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(process_gone(command));
    if (command_takes_term) {
        EXPECT_EQ(read_file(term_log), noted) << "passed on more than once";
    }
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
}

INSTANTIATE_TEST_SUITE_P(Given, InheritedSignals, testing::ValuesIn(GIVEN), case_name);

class InheritedHup : public InheritedSignals {};

// Without -H, a SIGHUP is passed on to the command, which gets the
// invoker's disposition back: given blocked, it stays pending there; given
// ignored, it stays ignored and is not passed on at all. The supervisor
// goes on relaying either way. With -H, it reopens the file whatever the
// invoker did with it.
TEST_P(InheritedHup, NeverKillsAndReopensWithH) {
    const given_case &c = GetParam();
    std::string term_log = path("term.log");
    std::string go = path("go");
    ASSERT_TRUE(start_supervised(
        c, {"on-term", term_log, "out", "before\\n", "wait-file", go, "out", "after\\n", "wait"},
        "before\n"));
    if (c.reopening) {
        ASSERT_EQ(rename(path("out").c_str(), path("out.1").c_str()), 0);
    }
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    if (c.reopening) {
        ASSERT_TRUE(wait_until([&] { return file_exists(path("out")); }, 10s)) << "no reopen";
    } else if (holds(c.blocked, SIGHUP)) {
        ASSERT_TRUE(wait_until([&] { return signal_pending(command, SIGHUP); }, 10s))
            << "the SIGHUP was not passed on";
    }
    long switches = voluntary_switches(supervisor);
    write_file(go, "");
    if (c.reopening) {
        EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == "after\n"; }, 10s))
            << "new file holds: " << read_file(path("out"));
        EXPECT_EQ(read_file(path("out.1")), "before\n");
    } else {
        EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == "before\nafter\n"; }, 10s))
            << "out holds: " << read_file(path("out"));
        // Woken by the line, and back in its wait after it: the mask of that
        // wait did not let the SIGHUP in.
        EXPECT_TRUE(wait_until(
            [&] { return voluntary_switches(supervisor) > switches && sleeping(supervisor); },
            10s));
        EXPECT_FALSE(signal_pending(supervisor, SIGHUP)) << "the supervisor left it pending";
    }
    ASSERT_TRUE(process_alive(supervisor));
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(term_log), "TERM " + std::to_string(command) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Given, InheritedHup, testing::ValuesIn(HUP_GIVEN), case_name);

struct mode_case {
    const char *label;
    std::vector<std::string> options;
    bool supervised; // with -P s.pid
};

void PrintTo(const mode_case &c, std::ostream *os) {
    *os << c.label;
}

const mode_case FD_MODES[] = {
    {"direct", {}, false},
    {"direct_detached_streams", {"-f"}, false},
    {"supervised", {"-P", "s.pid", "-p", "c.pid", "-o", "f.log"}, true},
    {"supervised_detached_streams", {"-f", "-P", "s.pid", "-p", "c.pid", "-o", "f.log"}, true},
};

// Where each descriptor of the process points.
std::vector<std::string> fd_targets(pid_t pid) {
    std::vector<std::string> targets;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *listing = opendir(fd_dir.c_str());
    if (listing == nullptr) {
        return targets;
    }
    while (dirent *entry = readdir(listing)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        std::string link = fd_dir + "/" + entry->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0) {
            targets.emplace_back(target, static_cast<size_t>(len));
        }
    }
    closedir(listing);
    return targets;
}

bool points_at(pid_t pid, const std::string &target) {
    std::vector<std::string> targets = fd_targets(pid);
    return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// Whether a description of our own can take the lock now.
bool can_lock(const std::string &file) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

std::string pipe_name(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

class InheritedDescriptors : public E2ETest, public testing::WithParamInterface<mode_case> {
  protected:
    // Runs the command with `extra` handed on; it records itself and waits
    // for `go`. Leaves the pids of the command and the supervisor.
    void start_job(const std::vector<std::pair<int, int>> &extra,
                   const std::vector<int> &close_after) {
        const mode_case &c = GetParam();
        rec = path("rec");
        go = path("go");
        run_options options;
        options.extra_fds = extra;
        ravlet_run r = run(concat(c.options, child({"record", rec, "wait-file", go})), options);
        for (int fd : close_after) {
            close(fd);
        }
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s)) << r.err;
        record = read_file(rec);
        command = std::atoi(record_value(record, "pid").c_str());
        ASSERT_TRUE(process_alive(command));
        if (c.supervised) {
            supervisor = wait_pidfile("s.pid");
            ASSERT_GT(supervisor, 0);
        }
    }

    void end_job() {
        write_file(go, "");
        if (supervisor > 0) {
            int status = 0;
            ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
            EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        } else {
            EXPECT_TRUE(wait_gone(command, 10s));
        }
    }

    std::string rec;
    std::string go;
    std::string record;
    pid_t command = 0;
    pid_t supervisor = 0;
};

// `flock deploy.lock ravlet ... ./job`: the lock is the invoker's, and is
// free again once the invoker has returned, though the job runs on.
TEST_P(InheritedDescriptors, ALockTheInvokerHeldIsFreeWhileTheJobRuns) {
    std::string lock_file = path("deploy.lock");
    int lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(lock, -1) << std::strerror(errno);
    ASSERT_EQ(flock(lock, LOCK_EX), 0) << std::strerror(errno);
    ASSERT_FALSE(can_lock(lock_file)) << "a second description should not get the lock";

    start_job({{5, lock}}, {lock});
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(can_lock(lock_file)) << "the lock is still held";
    EXPECT_EQ(record_value(record, "fds"), "0,1,2");
    if (supervisor > 0) {
        EXPECT_FALSE(points_at(supervisor, real_path(lock_file))) << "the supervisor holds it";
    }
    EXPECT_TRUE(process_alive(command)) << "the job ended before the lock was tried";
    end_job();
}

// `$(ravlet ... 3>&1)`: the caller's read sees the end of the stream once
// the invoker has returned, while the command still runs.
TEST_P(InheritedDescriptors, APipeTheInvokerHeldEndsWhenItReturns) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string write_end = pipe_name(fds[1]);
    start_job({{3, fds[1]}}, {fds[1]});
    if (HasFatalFailure()) {
        close(fds[0]);
        return;
    }
    std::string got;
    EXPECT_TRUE(read_until_eof(fds[0], &got, 5s)) << "the write end is still open somewhere";
    close(fds[0]);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(process_alive(command)) << "the command ended before the end of stream was seen";
    EXPECT_EQ(record_value(record, "fds"), "0,1,2");
    if (supervisor > 0) {
        EXPECT_FALSE(points_at(supervisor, write_end)) << "the supervisor holds it";
    }
    end_job();
}

INSTANTIATE_TEST_SUITE_P(Modes, InheritedDescriptors, testing::ValuesIn(FD_MODES),
                         [](const testing::TestParamInfo<mode_case> &param) {
                             return std::string(param.param.label);
                         });

enum class input_kind { file, pipe };

struct stdin_case {
    std::string label;
    bool as_user; // -u with an account made for the test
    bool supervised;
    input_kind input;
};

void PrintTo(const stdin_case &c, std::ostream *os) {
    *os << c.label;
}

std::vector<stdin_case> stdin_cases() {
    std::vector<stdin_case> cases;
    for (bool as_user : {true, false}) {
        for (bool supervised : {false, true}) {
            for (input_kind input : {input_kind::file, input_kind::pipe}) {
                std::string label = std::string(as_user ? "as_user" : "as_invoker") + "_" +
                                    (supervised ? "supervised" : "direct") + "_" +
                                    (input == input_kind::file ? "file" : "pipe");
                cases.push_back({label, as_user, supervised, input});
            }
        }
    }
    return cases;
}

class CommandStdin : public E2ETest, public testing::WithParamInterface<stdin_case> {
  protected:
    void SetUp() override {
        if (GetParam().as_user && geteuid() != 0) {
            GTEST_SKIP() << "creating an account and switching to it needs root";
        }
        E2ETest::SetUp();
        if (GetParam().as_user) {
            const test_account *made = make_account({"rvi"});
            ASSERT_NE(made, nullptr);
            name = made->name;
        }
    }

    std::string name;
};

// Without -f the command keeps the invoker's standard input, unless it runs
// as another user: then it gets the null device, so that it cannot read what
// root types after ravlet returned.
TEST_P(CommandStdin, IsTheNullDeviceOnlyUnderAnotherUser) {
    const stdin_case &c = GetParam();
    std::string records = path("records");
    ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
    ASSERT_EQ(chmod(records.c_str(), 0777), 0);
    std::string rec = records + "/rec";
    std::string go = path("go");

    int input = -1;
    int writer = -1;
    std::string input_name;
    if (c.input == input_kind::file) {
        write_file(path("typed"), "secret\n");
        input = open(path("typed").c_str(), O_RDONLY | O_CLOEXEC);
        input_name = real_path(path("typed"));
    } else {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        input = fds[0];
        writer = fds[1];
        input_name = pipe_name(input);
    }
    ASSERT_NE(input, -1);
    run_options options;
    options.stdin_fd = input;
    std::vector<std::string> args;
    if (c.supervised) {
        args = {"-P", "s.pid", "-p", "c.pid"};
    }
    if (c.as_user) {
        args = concat(args, {"-u", name});
    }
    ravlet_run r = run(concat(args, child({"record", rec, "wait-file", go})), options);
    close(input);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s)) << read_file(r.err_path);
    std::string record = read_file(rec);
    if (c.as_user) {
        const passwd *account = getpwnam(name.c_str());
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(record_value(record, "uid"), std::to_string(account->pw_uid));
    }
    EXPECT_EQ(record_value(record, "fd0"), c.as_user ? "/dev/null" : input_name);

    pid_t supervisor = c.supervised ? wait_pidfile("s.pid") : 0;
    write_file(go, "");
    if (c.supervised) {
        ASSERT_GT(supervisor, 0);
        EXPECT_TRUE(wait_gone(supervisor, 10s));
    } else {
        EXPECT_TRUE(wait_gone(std::atoi(record_value(record, "pid").c_str()), 10s));
    }
    if (writer != -1) {
        close(writer);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandStdin, testing::ValuesIn(stdin_cases()),
                         [](const testing::TestParamInfo<stdin_case> &param) {
                             return param.param.label;
                         });

} // namespace
