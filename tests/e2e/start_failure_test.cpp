// Starts that fail, and what is left when the invoker returns: nothing. A
// pidfile that can be created but not written, on a small tmpfs that is
// full (mounted in a mount namespace of this test process alone, so nothing
// reaches the machine's mounts); and a failed side that is slow to clean
// up.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

bool enter_private_mounts(std::string *why) {
    static int entered = -1;
    static int error = 0;
    if (entered == -1) {
        entered = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        error = errno;
    }
    if (!entered) {
        *why = std::strerror(error);
    }
    return entered;
}

struct full_case {
    const char *label;
    std::vector<std::string> options; // "@" stands for the full disk
    const char *refused;              // the pidfile named in the message, "@" as above
    const char *kind;                 // the message's first word
};

void PrintTo(const full_case &c, std::ostream *os) {
    *os << c.label;
}

const full_case FULL[] = {
    {"child_pidfile", {"-p", "@/c.pid"}, "@/c.pid", "pidfile"},
    {"child_pidfile_detached_streams", {"-f", "-p", "@/c.pid", "-o", "out"}, "@/c.pid", "pidfile"},
    {"child_pidfile_with_restart", {"-r", "-p", "@/c.pid"}, "@/c.pid", "pidfile"},
    {"supervisor_pidfile", {"-P", "@/s.pid"}, "@/s.pid", "ppidfile"},
    {"supervisor_pidfile_detached_streams", {"-f", "-P", "@/s.pid"}, "@/s.pid", "ppidfile"},
    // The supervisor's own is written first, before the command's.
    {"both_pidfiles", {"-p", "@/c.pid", "-P", "@/s.pid"}, "@/s.pid", "ppidfile"},
};

class FullDisk : public E2ETest, public testing::WithParamInterface<full_case> {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::string why;
        if (!enter_private_mounts(&why)) {
            GTEST_SKIP() << "no private mount namespace here: " << why;
        }
        disk = path("disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == -1) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
        }
        mounted = true;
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

    void TearDown() override {
        // Detached, so that a process still holding a file there cannot keep
        // the directory from being removed.
        if (mounted) {
            EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        E2ETest::TearDown();
    }

    std::string on_disk(std::string text) const {
        for (size_t at; (at = text.find('@')) != std::string::npos;) {
            text.replace(at, 1, disk);
        }
        return text;
    }

    std::string disk;
    bool mounted = false;
};

TEST_P(FullDisk, PidfileThatCannotBeWrittenFailsTheStart) {
    const full_case &c = GetParam();
    std::string starts = path("starts");
    std::vector<std::string> args;
    for (const std::string &option : c.options) {
        args.push_back(on_disk(option));
    }
    ravlet_run r = run(concat(args, child({"note", starts, "wait"})));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("ravlet: ") + c.kind + " ``" + on_disk(c.refused) +
                         "'': No space left on device\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(live_children().empty()) << "a process was left behind";
    EXPECT_FALSE(file_exists(disk + "/c.pid"));
    EXPECT_FALSE(file_exists(disk + "/s.pid"));
    EXPECT_FALSE(file_exists(starts)) << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(Pidfiles, FullDisk, testing::ValuesIn(FULL),
                         [](const testing::TestParamInfo<full_case> &param) {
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

} // namespace
