// Start-up of the built binary: detaching, direct mode, the refusals the
// invoker sees before anything is detached, and where relative paths land.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "e2e.h"
#include "expected_usage.h"

namespace {

class StartUp : public E2ETest {
  protected:
    // The record a detached command writes, once it is complete.
    std::string wait_record(const std::string &name) {
        std::string record;
        wait_until(
            [&] {
                record = read_file(path(name));
                return record.find("oom_score_adj=") != std::string::npos;
            },
            10s);
        return record;
    }
};

TEST_F(StartUp, DirectModeTurnsTheDetachedProcessIntoTheCommand) {
    ravlet_run r = run(child({"record", path("rec"), "wait"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string record = wait_record("rec");
    ASSERT_FALSE(record.empty()) << "the command did not run";
    pid_t pid = std::atoi(record_value(record, "pid").c_str());
    ASSERT_GT(pid, 0);
    // A session of its own, away from the invoker's.
    EXPECT_EQ(record_value(record, "sid"), std::to_string(pid));
    EXPECT_NE(record_value(record, "sid"), std::to_string(getsid(0)));
    EXPECT_EQ(record_value(record, "pgid"), std::to_string(pid));
    // Its parent, the invoker, is gone: it came back to us. No supervisor
    // stands in between and no ravlet process is left. (The record may have
    // been written while the invoker was still exiting, so the parent is
    // read from /proc now.)
    EXPECT_EQ(live_children(), std::vector<pid_t>{pid});
    EXPECT_EQ(proc_exe(pid), real_path(test_child_binary()));
    for (pid_t other : live_children()) {
        EXPECT_EQ(other, pid) << "another process remains: " << proc_exe(other);
        EXPECT_NE(proc_exe(other), real_path(ravlet_binary()));
    }
}

struct detach_case {
    const char *label;
    std::vector<std::string> args;
    bool cwd_root;
    bool null_stdio;
};

class Detach : public StartUp, public testing::WithParamInterface<detach_case> {};

TEST_P(Detach, DirectoryAndStandardStreams) {
    const detach_case &c = GetParam();
    ravlet_run r = run(concat(c.args, child({"record", path("rec"), "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string record = wait_record("rec");
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record_value(record, "cwd"), c.cwd_root ? "/" : real_path(dir));
    EXPECT_EQ(record_value(record, "fd0"), "/dev/null");
    EXPECT_EQ(record_value(record, "fd1"), c.null_stdio ? "/dev/null" : real_path(r.out_path));
    EXPECT_EQ(record_value(record, "fd2"), c.null_stdio ? "/dev/null" : real_path(r.err_path));
    // Nothing of ravlet's own reaches the command but the three streams.
    EXPECT_EQ(record_value(record, "fds"), "0,1,2");
}

INSTANTIATE_TEST_SUITE_P(
    Options, Detach,
    testing::Values(detach_case{"none", {}, false, false}, detach_case{"c", {"-c"}, true, false},
                    detach_case{"f", {"-f"}, false, true}, detach_case{"cf", {"-cf"}, true, true},
                    // Direct mode still: these never supervise.
                    detach_case{"tmH", {"-t", "x", "-m", "0", "-H"}, false, false}),
    [](const testing::TestParamInfo<detach_case> &param) {
        return std::string(param.param.label);
    });

struct refusal_case {
    const char *label;
    std::vector<std::string> args;
    int status;
    const char *message;            // after "ravlet: "
    std::vector<const char *> gone; // files that must not be left behind
};

const refusal_case REFUSALS[] = {
    {"child_pidfile_in_missing_dir",
     {"-p", "nodir/c.pid"},
     2,
     "pidfile ``nodir/c.pid'': No such file or directory",
     {}},
    {"supervisor_pidfile_in_missing_dir",
     {"-p", "c.pid", "-P", "nodir/s.pid"},
     2,
     "ppidfile ``nodir/s.pid'': No such file or directory",
     {"c.pid"}},
    {"output_in_missing_dir", {"-o", "nodir/out.log"}, 7, "open: No such file or directory", {}},
    {"output_is_a_directory", {"-o", "."}, 7, "open: Is a directory", {}},
    // The output file is opened first, then the child pidfile, then the
    // supervisor's.
    {"output_before_pidfiles",
     {"-p", "c.pid", "-P", "s.pid", "-o", "nodir/out.log"},
     7,
     "open: No such file or directory",
     {"c.pid", "s.pid"}},
    {"child_pidfile_before_supervisors",
     {"-P", "nodir/s.pid", "-p", "nodir/c.pid"},
     2,
     "pidfile ``nodir/c.pid'': No such file or directory",
     {}},
};

class Refusal : public StartUp, public testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, EndsTheInvokerBeforeDetaching) {
    const refusal_case &c = GetParam();
    ravlet_run r = run(concat(c.args, child({"record", path("rec"), "wait"})));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, std::string("ravlet: ") + c.message + "\n");
    // Nothing was detached: no process came back to us, no command ran.
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
    EXPECT_FALSE(file_exists(path("rec")));
    for (const char *name : c.gone) {
        EXPECT_FALSE(file_exists(path(name))) << name << " was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<refusal_case> &param) {
                             return std::string(param.param.label);
                         });

struct held_case {
    const char *label;
    std::vector<std::string> first;  // options of the run that holds
    std::vector<std::string> second; // options of the run that is refused
    const char *held;                // the pidfile whose holder is named
    std::vector<const char *> gone;  // must not be left by the second run
};

const held_case HELD[] = {
    {"child_pidfile", {"-p", "c.pid"}, {"-p", "c.pid"}, "c.pid", {}},
    {"supervisor_pidfile", {"-P", "s.pid"}, {"-P", "s.pid"}, "s.pid", {}},
    // Only the supervisor's file is held; the child pidfile just created
    // for the second start must go again.
    {"supervisor_pidfile_while_child_free",
     {"-P", "s.pid"},
     {"-p", "c2.pid", "-P", "s.pid"},
     "s.pid",
     {"c2.pid"}},
};

class Held : public StartUp, public testing::WithParamInterface<held_case> {};

TEST_P(Held, SecondStartNamesTheHolderAndExitsThree) {
    const held_case &c = GetParam();
    ravlet_run first = run(concat(c.first, child({"wait"})));
    ASSERT_EQ(first.status, 0) << first.err;
    pid_t holder = wait_pidfile(c.held);
    ASSERT_GT(holder, 0) << c.held << " never held a live pid";
    std::string before = read_file(path(c.held));

    ravlet_run second = run(concat(c.second, child({"record", path("rec")})));
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "ravlet: process already running, pid: " + std::to_string(holder) + "\n");
    EXPECT_EQ(read_file(path(c.held)), before);
    for (const char *name : c.gone) {
        EXPECT_FALSE(file_exists(path(name))) << name << " was left behind";
    }
    EXPECT_FALSE(file_exists(path("rec"))) << "the second command ran";
    EXPECT_TRUE(process_alive(holder));
}

INSTANTIATE_TEST_SUITE_P(Cases, Held, testing::ValuesIn(HELD),
                         [](const testing::TestParamInfo<held_case> &param) {
                             return std::string(param.param.label);
                         });

class RelativePaths : public StartUp, public testing::WithParamInterface<bool> {};

TEST_P(RelativePaths, ResolveAgainstTheInvokersDirectory) {
    bool to_root = GetParam();
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::vector<std::string> options = {"-o", "out.log", "-p", "c.pid", "-P", "s.pid"};
    if (to_root) {
        options.insert(options.begin(), "-c");
    }
    run_options where;
    where.cwd = sub;
    supervisor_start s = start_supervisor(
        concat(options, child({"record", path("rec"), "out", "line\\n", "wait"})), where);
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    std::string record = wait_record("rec");
    EXPECT_EQ(record_value(record, "pid"), std::to_string(command));
    EXPECT_EQ(record_value(record, "cwd"), to_root ? "/" : real_path(sub));
    EXPECT_TRUE(wait_until([&] { return read_file(sub + "/out.log") == "line\n"; }, 10s))
        << "out.log has: " << read_file(sub + "/out.log");

    // Removal finds both files where they were opened, whatever the
    // working directory has become since.
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_gone(supervisor, 10s));
    EXPECT_FALSE(file_exists(sub + "/s.pid"));
    EXPECT_FALSE(file_exists(sub + "/c.pid"));
}

INSTANTIATE_TEST_SUITE_P(Chdir, RelativePaths, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "with_c" : "without_c");
                         });

struct name_case {
    const char *label;
    std::vector<std::string> args;
    int status;
    const char *message; // after the invocation name and ": "
};

const name_case NAMES[] = {
    {"parse_refusal", {"-m", "9", "cmd"}, 6, "unrecognized listening mask"},
    {"start_up_refusal", {"-o", "nodir/out.log", "cmd"}, 7, "open: No such file or directory"},
    {"long_arguments", {"-t", std::string(300, 't'), "-R", "0", "cmd"}, 6, "invalid restart delay"},
};

// Names the binary is run under, through a link.
const char *const LINK_NAMES[] = {"other-name", "r"};

// An identifier from a name: its other characters become underscores.
std::string identifier(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return out;
}

class InvocationName : public StartUp,
                       public testing::WithParamInterface<std::tuple<name_case, const char *>> {};

TEST_P(InvocationName, MessagesBeginWithTheLastPathComponent) {
    const name_case &c = std::get<0>(GetParam());
    const char *name = std::get<1>(GetParam());
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    std::string link = path("bin/") + name;
    ASSERT_EQ(symlink(ravlet_binary(), link.c_str()), 0);
    run_options as;
    as.program = link;
    ravlet_run r = run(c.args, as);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.err, std::string(name) + ": " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvocationName,
    testing::Combine(testing::ValuesIn(NAMES), testing::ValuesIn(LINK_NAMES)),
    [](const testing::TestParamInfo<std::tuple<name_case, const char *>> &param) {
        return std::string(std::get<0>(param.param).label) + "_as_" +
               identifier(std::get<1>(param.param));
    });

struct usage_case {
    const char *label;
    std::vector<std::string> args;
};

// Command lines that name no command.
const usage_case USAGE_CASES[] = {
    {"no_arguments", {}},
    {"pidfile_only", {"-p", "x.pid"}},
    {"options_only", {"-c", "--"}},
};

class UsageText : public StartUp,
                  public testing::WithParamInterface<std::tuple<usage_case, bool>> {};

TEST_P(UsageText, ByteForByteUnderAnyName) {
    const usage_case &c = std::get<0>(GetParam());
    bool other_name = std::get<1>(GetParam());
    ASSERT_EQ(symlink(ravlet_binary(), path("other-name").c_str()), 0);
    run_options as;
    as.program = other_name ? path("other-name") : std::string();
    ravlet_run r = run(c.args, as);
    EXPECT_EQ(r.status, 1) << as.program;
    EXPECT_EQ(r.err, EXPECTED_USAGE) << as.program;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(path("x.pid")));
}

INSTANTIATE_TEST_SUITE_P(StartUp, UsageText,
                         testing::Combine(testing::ValuesIn(USAGE_CASES), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<usage_case, bool>> &param) {
                             return std::string(std::get<0>(param.param).label) +
                                    (std::get<1>(param.param) ? "_as_other_name" : "");
                         });

} // namespace
