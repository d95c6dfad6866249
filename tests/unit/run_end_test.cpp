// The run-end line: how the command ended, by exit or by signal, named as
// `kill -l` names it, and what the supervisor does next.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "supervisor/run_end.h"

namespace {

int exited(int code) {
    return (code & 0xff) << 8;
}

int killed(int signo, bool core = false) {
    return signo | (core ? 0x80 : 0);
}

struct run_end_case {
    const char *label;
    int wait_status;
    int restart_delay;
    std::string line;
};

void PrintTo(const run_end_case &c, std::ostream *os) {
    *os << c.label;
}

// The real-time signals as the shell counts them: up from RTMIN over the
// lower half, down from RTMAX over the upper one.
const run_end_case CASES[] = {
    {"exit_0", exited(0), 0, "command exited with status 0; stopping"},
    {"exit_3_restart", exited(3), 1, "command exited with status 3; restarting in 1 s"},
    {"exit_255", exited(255), 0, "command exited with status 255; stopping"},
    {"exit_largest_delay", exited(1), 2147483647,
     "command exited with status 1; restarting in 2147483647 s"},
    {"kill", killed(SIGKILL), 0, "command killed by signal 9 (KILL); stopping"},
    {"term_restart", killed(SIGTERM), 30, "command killed by signal 15 (TERM); restarting in 30 s"},
    {"segv_with_core", killed(SIGSEGV, true), 0, "command killed by signal 11 (SEGV); stopping"},
    {"hup", killed(SIGHUP), 0, "command killed by signal 1 (HUP); stopping"},
    {"sys", killed(SIGSYS), 0, "command killed by signal 31 (SYS); stopping"},
    {"rtmin", killed(34), 0, "command killed by signal 34 (RTMIN); stopping"},
    {"rtmin_plus_1", killed(35), 0, "command killed by signal 35 (RTMIN+1); stopping"},
    {"rtmin_plus_15", killed(49), 0, "command killed by signal 49 (RTMIN+15); stopping"},
    {"rtmax_minus_14", killed(50), 0, "command killed by signal 50 (RTMAX-14); stopping"},
    {"rtmax_minus_1", killed(63), 0, "command killed by signal 63 (RTMAX-1); stopping"},
    {"rtmax", killed(64), 1, "command killed by signal 64 (RTMAX); restarting in 1 s"},
    // Kept by the C library for itself: no name to give.
    {"unnamed", killed(32), 0, "command killed by signal 32; stopping"},
};

class RunEnd : public testing::TestWithParam<run_end_case> {};

TEST_P(RunEnd, NamesTheEndAndWhatFollows) {
    const run_end_case &c = GetParam();
    ASSERT_EQ(SIGRTMIN, 34) << "the table is for the C library's real-time range";
    ASSERT_EQ(SIGRTMAX, 64);
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    size_t len = format_run_end(buf, sizeof buf, c.wait_status, c.restart_delay);
    EXPECT_EQ(std::string(buf), c.line);
    EXPECT_EQ(len, c.line.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RunEnd, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<run_end_case> &param) {
                             return std::string(param.param.label);
                         });

// A buffer too small gets the start of the line, terminated, and its length.
TEST(RunEndBuffer, CutToFitAndTerminated) {
    const std::string line = "command killed by signal 9 (KILL); stopping";
    for (size_t size : {size_t{1}, size_t{8}, line.size(), line.size() + 1}) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        size_t len = format_run_end(buf, size, killed(SIGKILL), 0);
        std::string expected = line.substr(0, size - 1);
        EXPECT_EQ(len, expected.size()) << size;
        EXPECT_EQ(std::string(buf), expected) << size;
        EXPECT_EQ(buf[size], 'x') << "wrote past the buffer of " << size;
    }
    EXPECT_EQ(format_run_end(nullptr, 0, exited(0), 0), 0u);
}

} // namespace
