// Starts that fail, and what is left when the invoker returns: nothing.
// Each failure, found before detaching or only in the detached side, is
// reported by the invoker with its own status: an unknown user, a command
// that cannot be found or executed, and a pidfile that can be created but
// not written, on a small tmpfs that is full (mounted in a mount namespace
// of this test process alone, so nothing reaches the machine's mounts); and
// a failed side that is slow to clean up; and every start with only a few
// descriptors to spare.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN,
// terminating NUL included).
const std::string LONGEST_USER(32 * 4096 - 1, 'u');

struct failure_case {
    const char *label;
    // In options, command and message, "{dir}" stands for the test's
    // directory and "{user}" for a user name that does not exist. The
    // pidfiles are c.pid and s.pid, or disk/c.pid and disk/s.pid on the
    // full disk.
    std::vector<std::string> options;
    std::vector<std::string> command; // none: a command that notes its start
    int status;                       // the invoker's
    std::string message;              // after "ravlet: "
    bool full_disk = false;           // disk/ is a full tmpfs
};

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.label;
}

const char NOT_FOUND[] = "No such file or directory";
const char FULL[] = "No space left on device";

// With and without a supervisor, with and without -f (the message reaches
// the invoker's standard error either way), with standard error captured
// by the supervisor (-m 3) and not (-m 1), and with every pidfile.
const std::vector<failure_case> &failure_cases() {
    static const std::vector<failure_case> cases = {
        // Looked up before anything is opened or detached.
        {"unknown_user_direct", {"-u", "{user}"}, {}, 8, "unknown user: {user}"},
        {"unknown_user_supervised",
         {"-f", "-p", "c.pid", "-u", "{user}"},
         {},
         8,
         "unknown user: {user}"},
        {"empty_user_name", {"-u", "", "-P", "s.pid"}, {}, 8, "unknown user: "},
        {"longest_user_name",
         {"-u", LONGEST_USER, "-P", "s.pid"},
         {},
         8,
         "unknown user: " + LONGEST_USER},
        // Found only when the detached side execs the command.
        {"missing_path_direct",
         {},
         {"{dir}/no/such/cmd", "-x"},
         127,
         std::string("{dir}/no/such/cmd: ") + NOT_FOUND},
        {"missing_name_direct",
         {"-f"},
         {"no-such-command-{user}"},
         127,
         std::string("no-such-command-{user}: ") + NOT_FOUND},
        {"not_executable_direct", {}, {"{dir}/plain"}, 126, "{dir}/plain: Permission denied"},
        {"missing_path_supervised",
         {"-m", "1", "-p", "c.pid", "-P", "s.pid"},
         {"{dir}/no/such/cmd"},
         127,
         std::string("{dir}/no/such/cmd: ") + NOT_FOUND},
        {"missing_path_supervised_quiet",
         {"-f", "-r", "-p", "c.pid", "-P", "s.pid", "-o", "out"},
         {"{dir}/no/such/cmd"},
         127,
         std::string("{dir}/no/such/cmd: ") + NOT_FOUND},
        {"not_executable_supervised",
         {"-m", "3", "-p", "c.pid", "-o", "out"},
         {"{dir}/plain"},
         126,
         "{dir}/plain: Permission denied"},
        // A pidfile created but not written, the command's in the detached
        // side once it has forked the command.
        {"child_pidfile_full",
         {"-p", "disk/c.pid"},
         {},
         2,
         std::string("pidfile ``disk/c.pid'': ") + FULL,
         true},
        {"child_pidfile_full_detached_streams",
         {"-f", "-p", "disk/c.pid", "-o", "out"},
         {},
         2,
         std::string("pidfile ``disk/c.pid'': ") + FULL,
         true},
        {"child_pidfile_full_with_restart",
         {"-r", "-p", "disk/c.pid"},
         {},
         2,
         std::string("pidfile ``disk/c.pid'': ") + FULL,
         true},
        {"supervisor_pidfile_full",
         {"-P", "disk/s.pid"},
         {},
         2,
         std::string("ppidfile ``disk/s.pid'': ") + FULL,
         true},
        {"supervisor_pidfile_full_detached_streams",
         {"-f", "-P", "disk/s.pid"},
         {},
         2,
         std::string("ppidfile ``disk/s.pid'': ") + FULL,
         true},
        // The supervisor's own is written first, before the command's.
        {"both_pidfiles_full",
         {"-p", "disk/c.pid", "-P", "disk/s.pid"},
         {},
         2,
         std::string("ppidfile ``disk/s.pid'': ") + FULL,
         true},
    };
    return cases;
}

class StartFailure : public E2ETest, public testing::WithParamInterface<failure_case> {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure() || !GetParam().full_disk) {
            return;
        }
        std::string disk = path("disk");
        mount_private_disk(disk, "64k");
        if (IsSkipped()) {
            return;
        }
        int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(filler, -1) << std::strerror(errno);
        static const std::string block(4096, 'f');
        ssize_t put;
        while ((put = write(filler, block.data(), block.size())) > 0) {
        }
        int error = errno;
        close(filler);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }
};

TEST_P(StartFailure, TheInvokerReportsItAndNothingStaysBehind) {
    const failure_case &c = GetParam();
    std::string unknown = "nosuch-" + std::to_string(getpid());
    ASSERT_EQ(getpwnam(unknown.c_str()), nullptr);
    auto expand = [&](const std::string &text) {
        return replace_all(replace_all(text, "{dir}", dir), "{user}", unknown);
    };
    write_file(path("plain"), "not a program\n");
    ASSERT_EQ(chmod(path("plain").c_str(), 0644), 0);
    std::string starts = path("starts");
    std::vector<std::string> args;
    for (const std::string &word : c.options) {
        args.push_back(expand(word));
    }
    if (c.command.empty()) {
        args = concat(args, child({"note", starts, "wait"}));
    }
    for (const std::string &word : c.command) {
        args.push_back(expand(word));
    }
    ravlet_run r = run(args);
    // What runs the moment the invoker has returned. A process that has
    // exited far enough to close the channel the invoker waits on has no
    // executable any more, but may not be a zombie yet.
    std::vector<std::string> running;
    for (pid_t pid : live_children()) {
        std::string exe = proc_exe(pid);
        if (!exe.empty()) {
            running.push_back(exe);
        }
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "ravlet: " + expand(c.message) + "\n") << r.err.substr(0, 200);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(running, std::vector<std::string>{}) << "the invoker returned before all had ended";
    // Nothing left: no process, no pidfile, no command run, nothing relayed.
    EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s))
        << "a process was left behind";
    for (const char *name : {"c.pid", "s.pid", "disk/c.pid", "disk/s.pid"}) {
        EXPECT_FALSE(file_exists(path(name))) << name << " was left behind";
    }
    EXPECT_FALSE(file_exists(starts)) << "the command ran";
    EXPECT_FALSE(file_exists(path("out"))) << "the output file the start created was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<failure_case> &param) {
                             return std::string(param.param.label);
                         });

// The invoker returns only once the side that failed has cleaned up: its
// pidfiles removed, and itself ended. The clean-up is held up on purpose,
// each unlink delayed by strace, so that an invoker that returns as soon as
// it has the report, before the clean-up, is caught every time instead of
// once in a thousand runs under load.
struct held_case {
    const char *label;
    std::vector<std::string> command; // "@" stands for the test's directory
    int status;
    const char *reason;
};

void PrintTo(const held_case &c, std::ostream *os) {
    *os << c.label;
}

const held_case HELD[] = {
    {"command_not_found", {"@/no-such-command"}, 127, "No such file or directory"},
    {"command_not_executable", {"@/plain"}, 126, "Permission denied"},
};

class SlowCleanUp : public E2ETest, public testing::WithParamInterface<held_case> {};

TEST_P(SlowCleanUp, InvokerReturnsAfterTheFailedSideHasCleanedUp) {
    const held_case &c = GetParam();
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) {
        GTEST_SKIP() << "needs strace to hold the failed side in its clean-up";
    }
    write_file(path("plain"), "not a program\n");
    ASSERT_EQ(chmod(path("plain").c_str(), 0644), 0);
    std::vector<std::string> command;
    for (const std::string &word : c.command) {
        command.push_back(word[0] == '@' ? dir + word.substr(1) : word);
    }
    run_options options;
    options.program = strace;
    options.wrapped = false;
    // A leak check at exit stops the process the way a tracer does, which
    // cannot be done under strace.
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    ravlet_run r = run(concat({"-D", "-f", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                               "inject=unlinkat:delay_enter=300000", ravlet_binary(), "-P",
                               path("s.pid"), "-p", path("c.pid")},
                              command),
                       options);
    // What is there the moment the invoker has returned.
    bool supervisor_pidfile = file_exists(path("s.pid"));
    bool child_pidfile = file_exists(path("c.pid"));
    int ravlets = 0;
    for (pid_t pid : live_children()) {
        ravlets += proc_exe(pid) == real_path(ravlet_binary()) ? 1 : 0;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "ravlet: " + command[0] + ": " + c.reason + "\n");
    EXPECT_FALSE(supervisor_pidfile) << "the invoker returned before -P's pidfile was removed";
    EXPECT_FALSE(child_pidfile) << "the invoker returned before -p's pidfile was removed";
    EXPECT_EQ(ravlets, 0) << "the invoker returned before the failed side ended";
}

INSTANTIATE_TEST_SUITE_P(Failures, SlowCleanUp, testing::ValuesIn(HELD),
                         [](const testing::TestParamInfo<held_case> &param) {
                             return std::string(param.param.label);
                         });

// With RLIMIT_NOFILE at each value from 3 to 12, a start runs out of
// descriptors at each of its steps in turn: resolving and opening each
// path, detaching, the pipe, the channel to the command. Each start either
// succeeds in full or fails with the status of the step that failed, and
// leaves no pidfile, no output file it created (one that was there stays as
// it was), and no process.
struct limit_case {
    std::string name;
    int limit;
    bool output_existed;
};

void PrintTo(const limit_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<limit_case> limit_cases() {
    std::vector<limit_case> cases;
    for (int limit = 3; limit <= 12; limit++) {
        for (bool existed : {false, true}) {
            cases.push_back({"nofile_" + std::to_string(limit) + (existed ? "_output_existed" : ""),
                             limit, existed});
        }
    }
    return cases;
}

// The message a failed start gives for its status: the step that failed,
// with the reason.
bool message_fits(int status, const std::string &message) {
    if (status == 127) {
        // At 3 the dynamic loader itself finds no descriptor for the C
        // library, and ravlet never runs.
        return message.find("error while loading shared libraries") != std::string::npos;
    }
    std::string reason = std::string(": ") + std::strerror(EMFILE) + "\n";
    if (message.size() <= reason.size() ||
        message.compare(message.size() - reason.size(), reason.size(), reason) != 0) {
        return false;
    }
    switch (status) {
    case 1:
        return message.rfind("ravlet: ", 0) == 0;
    case 2:
        return message.rfind("ravlet: pidfile ``", 0) == 0 ||
               message.rfind("ravlet: ppidfile ``", 0) == 0;
    case 7:
        return message.rfind("ravlet: open: ", 0) == 0;
    default:
        return false;
    }
}

class DescriptorLimit : public E2ETest, public testing::WithParamInterface<limit_case> {};

TEST_P(DescriptorLimit, StartSucceedsInFullOrLeavesNothing) {
    const limit_case &c = GetParam();
    std::string log = path("out.log");
    if (c.output_existed) {
        write_file(log, "kept\n");
    }
    run_options options;
    // The limit is set by the shell that then becomes ravlet, so that
    // nothing of the test's own is counted against it.
    options.program = "/bin/sh";
    options.wrapped = false;
    ravlet_run r =
        run(concat({"-c", "ulimit -n " + std::to_string(c.limit) + " && exec \"$0\" \"$@\"",
                    ravlet_binary(), "-P", path("s.pid"), "-p", path("c.pid"), "-o", log},
                   child({"out", "line\n", "wait"})),
            options);
    std::string before = c.output_existed ? "kept\n" : "";
    if (r.status == 0) {
        pid_t supervisor = wait_pidfile("s.pid");
        ASSERT_GT(supervisor, 0) << "a start reported as a success, with no supervisor";
        EXPECT_GT(read_pidfile(path("c.pid")), 0);
        EXPECT_TRUE(wait_until([&] { return read_file(log) == before + "line\n"; }, 10s));
        stop_supervisor(supervisor);
        EXPECT_EQ(read_file(log), before + "line\n");
    } else {
        EXPECT_TRUE(message_fits(r.status, r.err)) << "status " << r.status << ": " << r.err;
        if (c.output_existed) {
            EXPECT_EQ(read_file(log), before) << "the output file that was there changed";
        } else {
            EXPECT_FALSE(file_exists(log)) << "the output file the start created was left behind";
        }
    }
    EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s))
        << "a process was left behind";
    EXPECT_FALSE(file_exists(path("s.pid"))) << "s.pid was left behind";
    EXPECT_FALSE(file_exists(path("c.pid"))) << "c.pid was left behind";
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, testing::ValuesIn(limit_cases()),
                         [](const testing::TestParamInfo<limit_case> &param) {
                             return param.param.name;
                         });

} // namespace
