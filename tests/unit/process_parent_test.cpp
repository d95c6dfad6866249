// The chain of parents, from a /proc of the test's own making and from the
// real one.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_parent.h"

namespace {

// Writes made-up stat files under a temporary root and checks what process_parent and
// process_descends_from read from them, then runs both on real forked processes. The fixture makes
// a fresh root for each test and removes it afterwards, and process() adds one pid directory at a
// time. A pid that was never added stands for a process that is gone.
class FakeProc : public testing::Test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/process-parent-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        root = dir_template;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void process(int pid, const std::string &name, int parent) {
        std::string dir = root + "/" + std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        // The name goes in raw, brackets and all. The temporary stream closes at the end of the
        // statement, so the line is on disk before it is read.
        std::ofstream(dir + "/stat")
            << pid << " (" << name << ") S " << parent << " 1 1 0 -1 4194560 100 0\n";
    }
    std::string root;
};

TEST_F(FakeProc, ReadsTheParentPastAnyName) {
    process(40, "plain", 30);
    // The line reads "41 (a) S 99 (b) S 30": a reader stopping at the first closing bracket would
    // answer 99.
    process(41, "a) S 99 (b", 30);
    process(42, ")", 0);
    EXPECT_EQ(process_parent(40, root.c_str()), 30);
    EXPECT_EQ(process_parent(41, root.c_str()), 30);
    EXPECT_EQ(process_parent(42, root.c_str()), 0);
    // Cleared so that ESRCH can only come from the call for 43, which has no directory.
    errno = 0;
    EXPECT_EQ(process_parent(43, root.c_str()), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeProc, FollowsTheChainToTheAncestor) {
    // 10 is the supervisor; 20 the command; 30 its child; 50 an orphan of
    // 30's re-parented to 10; 60 some other process under 1.
    process(10, "ravlet", 1);
    process(20, "worker", 10);
    process(30, "sh", 20);
    process(31, "systemd-notify", 30);
    process(50, "orphan", 10);
    process(60, "intruder", 1);
    process(1, "init", 0);
    for (int pid : {20, 30, 31, 50}) {
        EXPECT_TRUE(process_descends_from(pid, 10, root.c_str())) << pid;
    }
    EXPECT_FALSE(process_descends_from(60, 10, root.c_str()));
    EXPECT_FALSE(process_descends_from(10, 10, root.c_str())) << "not its own descendant";
    EXPECT_FALSE(process_descends_from(99, 10, root.c_str())) << "gone";
    process(70, "broken", 71);
    EXPECT_FALSE(process_descends_from(70, 10, root.c_str())) << "a link that cannot be read";
}

TEST(RealProc, AChildAndAGrandchildDescendFromUs) {
    pid_t test = getpid();
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(process_descends_from(getpid(), test) ? 0 : 1);
        }
        int status = 0;
        waitpid(grandchild, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    // Asked before waitpid, since even an exited child keeps its /proc entry until it is reaped.
    EXPECT_EQ(process_parent(child), getpid());
    EXPECT_TRUE(process_descends_from(child, getpid()));
    EXPECT_FALSE(process_descends_from(getpid(), child));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
