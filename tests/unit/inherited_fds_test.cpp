// Closing what the invoker handed on, in a child that holds descriptors at
// scattered numbers (one far above 1024), by each of the three ways: with
// close_range, with it refused (a seccomp filter answers ENOSYS, as an old
// kernel does) so that /proc/self/fd is read, and with /proc hidden too
// (an empty file system over it, in a mount namespace of the child's own),
// so that every number below the soft limit is closed.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "platform/inherited_fds.h"

namespace {

// Makes close_range fail with ENOSYS in this process and what it execs.
bool refuse_close_range() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool hide_proc() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0;
}

enum class way { close_range, proc, limit };

struct close_case {
    const char *name;
    way how;
    std::vector<int> keep;
    std::vector<int> open_after; // of the numbers the child opened
};

const int OPENED[] = {3, 4, 9, 100, 1023, 1024, 1500};

const close_case CLOSES[] = {
    {"close_range_keeps_nothing", way::close_range, {}, {}},
    {"close_range_keeps_some", way::close_range, {4, 100, 1500}, {4, 100, 1500}},
    {"close_range_keeps_the_first_and_last", way::close_range, {3, 1500}, {3, 1500}},
    {"close_range_ignores_odd_keeps", way::close_range, {-1, 0, 2, 9, 9, 77}, {9}},
    {"proc_keeps_nothing", way::proc, {}, {}},
    {"proc_keeps_some", way::proc, {1500, 4}, {4, 1500}},
    {"limit_keeps_nothing", way::limit, {}, {}},
    {"limit_keeps_some", way::limit, {9, 1024}, {9, 1024}},
};

// 1: setup refused (a skip), 2N: fd N not as expected, 30: 0-2 closed.
int run_case(const close_case &c) {
    rlimit limit{2048, 2048};
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return 1;
    }
    for (int fd : OPENED) {
        if (dup2(0, fd) == -1) {
            return 1;
        }
    }
    if ((c.how == way::limit && !hide_proc()) ||
        (c.how != way::close_range && !refuse_close_range())) {
        return 1;
    }
    close_inherited_fds(c.keep.data(), c.keep.size());
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            return 30;
        }
    }
    for (size_t i = 0; i < sizeof OPENED / sizeof OPENED[0]; i++) {
        bool expected = false;
        for (int kept : c.open_after) {
            expected = expected || kept == OPENED[i];
        }
        if ((fcntl(OPENED[i], F_GETFD) != -1) != expected) {
            return 20 + static_cast<int>(i);
        }
    }
    return 0;
}

class CloseInherited : public testing::TestWithParam<close_case> {};

TEST_P(CloseInherited, ClosesAllButTheKeptOnes) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(run_case(GetParam()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) {
        GTEST_SKIP() << "cannot raise the descriptor limit, filter system calls or hide /proc";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2N: the Nth of 3, 4, 9, 100, 1023, 1024, 1500 open or closed against the case; "
           "30: a standard stream was closed";
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseInherited, testing::ValuesIn(CLOSES), case_name());

} // namespace
