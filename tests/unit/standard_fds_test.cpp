// Filling closed standard streams, in a child whose descriptors 0 to 2 are
// each open or closed as the case says, with a stand-in for /dev/null that
// is there or missing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"
#include "platform/standard_fds.h"

namespace {

// Checks that closed standard descriptors are filled from a given path and that open ones are left
// alone. Each case forks a child, which closes the listed descriptors, calls fill_standard_fds and
// inspects 0 to 2 itself, because closing them in the test process would cut off its own output.
// The parent only prepares the directory and turns the child's exit status into a test result.
struct fill_case {
    const char *name;
    std::vector<int> closed; // before the call
    bool null_there;
    int result;
    int error;                    // with -1
    std::vector<int> on_the_null; // open on the stand-in after the call
};

const fill_case FILLS[] = {
    {"all_open_no_null", {}, false, 0, 0, {}},
    {"all_open", {}, true, 0, 0, {}},
    {"stdin_closed", {0}, true, 0, 0, {0}},
    {"stderr_closed", {2}, true, 0, 0, {2}},
    {"all_closed", {0, 1, 2}, true, 0, 0, {0, 1, 2}},
    {"stdout_closed_no_null", {1}, false, -1, ENOENT, {}},
    {"stderr_closed_no_null", {2}, false, -1, ENOENT, {}},
};

// Device and inode together identify a file. A closed descriptor makes fstat fail and so counts as
// not being on the target.
bool open_on(int fd, const struct stat *target) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == target->st_dev && st.st_ino == target->st_ino;
}

class FillStandardFds : public testing::TestWithParam<fill_case> {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/ravlet-stdfds-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
        dir = templ;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string dir;
};

// The child reports through its exit status: 0 when all held, else the
// number of the first check that failed.
TEST_P(FillStandardFds, FillsOnlyWhatIsClosed) {
    const fill_case &c = GetParam();
    std::string null_path = dir + "/null";
    if (c.null_there) {
        write_file(null_path, "");
    }
    pid_t pid = fork();
    // The child leaves through _exit on every path, so it neither runs the parent's exit handlers
    // nor returns into the test runner.
    if (pid == 0) {
        for (int fd : c.closed) {
            close(fd);
        }
        errno = 0;
        int result = fill_standard_fds(null_path.c_str());
        // Saved at once, before the later calls in the child can change errno.
        int error = errno;
        if (result != c.result) {
            _exit(10);
        }
        if (result == -1 && error != c.error) {
            _exit(11);
        }
        struct stat null_st {};
        bool null_exists = stat(null_path.c_str(), &null_st) == 0;
        for (int fd = 0; fd <= 2; fd++) {
            bool expected = false;
            for (int filled : c.on_the_null) {
                expected = expected || filled == fd;
            }
            if ((null_exists && open_on(fd, &null_st)) != expected) {
                _exit(20 + fd);
            }
            bool was_closed = false;
            for (int closed : c.closed) {
                was_closed = was_closed || closed == fd;
            }
            // F_GETFD fails on a closed descriptor. One that the case closed is exempt: with
            // stdout_closed_no_null, 1 may stay closed while 0 and 2 must still be open.
            if (!was_closed && fcntl(fd, F_GETFD) == -1) {
                _exit(30 + fd);
            }
            // A filled descriptor has to survive exec, or the program started next would find that
            // stream closed again.
            if (expected && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) {
                _exit(40 + fd);
            }
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: result, 11: errno, 2N: fd N on the stand-in or not as expected, 3N: an open fd N "
           "was closed, 4N: fd N filled close-on-exec";
}

INSTANTIATE_TEST_SUITE_P(Cases, FillStandardFds, testing::ValuesIn(FILLS), case_name());

} // namespace
