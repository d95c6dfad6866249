// The run-end line: how the command ended, by exit or by signal, named as
// `kill -l` names it, and what the supervisor does next.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "supervisor/run_end.h"

namespace {

// Builds by hand the wait status Linux gives for a normal exit: the code in bits 8 to 15 and zero
// in the low seven bits. exited(3) is 0x300, and exited(255) is 0xff00. The mask keeps one byte,
// so 256 would come out as 0.
int exited(int code) {
    return (code & 0xff) << 8;
}

// Death by a signal is the signal number in the low seven bits, with 0x80 set when a core was
// dumped. SIGSEGV with a core is 11 | 0x80 = 139, and the table expects that flag to leave the
// line unchanged.
int killed(int signo, bool core = false) {
    return signo | (core ? 0x80 : 0);
}

// A restart_delay of 0 stands for no restart and reads "stopping" in the line. The last two
// members have defaults, so a row for a plain end stops at its line and only the supervisor's own
// kills and stops spell them out.
struct run_end_case {
    const char *label;
    int wait_status;
    int restart_delay;
    std::string line;
    end_cause cause = end_cause::own;
    int second_signal = 0;
};

// GoogleTest finds this overload by the argument's type and prints the label when a case fails.
// Without it the struct would be shown as raw bytes.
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
    // What the supervisor's own SIGKILL was for; another end says nothing.
    {"second_sigint", killed(SIGKILL), 0,
     "command killed by signal 9 (KILL) at a second SIGINT; stopping", end_cause::second_stop,
     SIGINT},
    {"second_stop_but_ended_by_itself", exited(0), 0, "command exited with status 0; stopping",
     end_cause::second_stop, SIGTERM},
    {"stop_timeout", killed(SIGKILL), 0,
     "command killed by signal 9 (KILL) at the stop timeout; stopping", end_cause::stop_timeout},
    {"delay_stop", exited(3), 0, "stop during the restart delay; stopping", end_cause::delay_stop},
};

class RunEnd : public testing::TestWithParam<run_end_case> {};

TEST_P(RunEnd, NamesTheEndAndWhatFollows) {
    const run_end_case &c = GetParam();
    // The C library works these two out at run time, so a static_assert could not hold them. The
    // rows write 34 and 64 as plain numbers, with the change of direction between 49 (34+15) and
    // 50 (64-14). On another range their names would be wrong, so the case stops here.
    ASSERT_EQ(SIGRTMIN, 34) << "the table is for the C library's real-time range";
    ASSERT_EQ(SIGRTMAX, 64);
    char buf[256];
    // Non-zero filling means that the terminator std::string stops at below has to be one that
    // format_run_end wrote.
    std::memset(buf, 'x', sizeof buf);
    run_end_facts facts;
    facts.wait_status = c.wait_status;
    facts.restart_delay_s = c.restart_delay;
    facts.cause = c.cause;
    facts.second_signal = c.second_signal;
    size_t len = format_run_end(buf, sizeof buf, facts);
    EXPECT_EQ(std::string(buf), c.line);
    // The returned length leaves out the terminating NUL, as std::string::size() does.
    EXPECT_EQ(len, c.line.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RunEnd, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<run_end_case> &param) {
                             return std::string(param.param.label);
                         });

// A buffer too small gets the start of the line, terminated, and its length.
TEST(RunEndBuffer, CutToFitAndTerminated) {
    // This line is 43 characters long, so the sizes tried below are 1, 8, 43 and 44: room for the
    // NUL alone, for "command", for the line without its last letter, and for the whole line.
    const std::string line = "command killed by signal 9 (KILL); stopping";
    for (size_t size : {size_t{1}, size_t{8}, line.size(), line.size() + 1}) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        run_end_facts facts;
        facts.wait_status = killed(SIGKILL);
        size_t len = format_run_end(buf, size, facts);
        // One byte of the size goes to the terminator. Size 8 therefore leaves 7 characters, and
        // size 1 leaves an empty string with length 0.
        std::string expected = line.substr(0, size - 1);
        EXPECT_EQ(len, expected.size()) << size;
        EXPECT_EQ(std::string(buf), expected) << size;
        // buf[size] is the first byte the function was not given. With 64 bytes behind it the
        // largest index, 44, is still inside the array, so the check itself stays in bounds.
        EXPECT_EQ(buf[size], 'x') << "wrote past the buffer of " << size;
    }
    // A size of 0 leaves no room even for the terminator, so a null buffer is allowed with it and
    // the length is 0.
    EXPECT_EQ(format_run_end(nullptr, 0, run_end_facts{}), 0u);
    EXPECT_EQ(format_failed_start(nullptr, 0, start_failure::not_ready, run_end_facts{}), 0u);
}

// Readiness (-N): a run that was not ready says so whatever its end, the
// command's own end before it was ready says when, and the command's
// last status goes in, as given (it comes escaped).
struct ready_case {
    const char *name;
    run_end_facts facts;
    std::string line;
};

// The wait of 10 s and the error 98 go into each row, also where the cause does not call for them.
// The with_status row thus shows that an end of the command's own mentions neither. before_ready
// keeps its default here.
run_end_facts with(end_cause cause, int wait_status, int delay, const char *status = nullptr) {
    run_end_facts facts;
    facts.cause = cause;
    facts.wait_status = wait_status;
    facts.restart_delay_s = delay;
    facts.ready_waited_s = 10;
    facts.reported_error = 98;
    facts.status = status;
    return facts;
}

// The flag alone adds "before it was ready" to the line: exited(3) without it reads just "command
// exited with status 3".
run_end_facts before_ready(int wait_status, int delay) {
    run_end_facts facts = with(end_cause::own, wait_status, delay);
    facts.before_ready = true;
    return facts;
}

// For not_ready the wait status does not reach the line: SIGTERM and SIGKILL both give "not ready
// within 10 s". The restart delay still decides how the line ends.
const ready_case READY_CASES[] = {
    {"not_ready", with(end_cause::not_ready, killed(SIGTERM), 4),
     "command not ready within 10 s; restarting in 4 s"},
    {"not_ready_killed", with(end_cause::not_ready, killed(SIGKILL), 0),
     "command not ready within 10 s; stopping"},
    {"reported_error", with(end_cause::unready_error, exited(0), 2),
     "command reported error 98 (Address already in use); restarting in 2 s"},
    {"ended_before_ready", before_ready(exited(3), 1),
     "command exited with status 3 before it was ready; restarting in 1 s"},
    {"killed_before_ready", before_ready(killed(SIGSEGV), 0),
     "command killed by signal 11 (SEGV) before it was ready; stopping"},
    {"with_status", with(end_cause::own, exited(1), 8, "cannot bind \\x22:80\\x22"),
     "command exited with status 1 (last status \"cannot bind \\x22:80\\x22\"); restarting in 8 s"},
    {"not_ready_with_status", with(end_cause::not_ready, killed(SIGTERM), 4, "loading 40%"),
     "command not ready within 10 s (last status \"loading 40%\"); restarting in 4 s"},
    {"empty_status_is_none", with(end_cause::own, exited(0), 0, ""),
     "command exited with status 0; stopping"},
};

class ReadyRunEnd : public testing::TestWithParam<ready_case> {};

TEST_P(ReadyRunEnd, SaysWhyTheRunWasNotReady) {
    const ready_case &c = GetParam();
    char buf[512];
    size_t len = format_run_end(buf, sizeof buf, c.facts);
    EXPECT_EQ(std::string(buf), c.line);
    EXPECT_EQ(len, c.line.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyRunEnd, testing::ValuesIn(READY_CASES),
                         [](const testing::TestParamInfo<ready_case> &param) {
                             return std::string(param.param.name);
                         });

// The failure picks the sentence, and the facts supply its numbers, signal name and last status.
struct failed_start_case {
    const char *name;
    start_failure failure;
    run_end_facts facts;
    std::string message;
};

// The delay is 0 in these rows and the messages say nothing of what follows. "before it was ready"
// comes from start_failure::ended, since with() does not set before_ready. In the stopped row the
// SIGTERM in the wait status is not reported either.
const failed_start_case FAILED_STARTS[] = {
    {"not_ready", start_failure::not_ready, with(end_cause::not_ready, killed(SIGTERM), 0),
     "start-up failed: the command was not ready within 10 s"},
    {"reported_error", start_failure::reported_error, with(end_cause::unready_error, exited(0), 0),
     "start-up failed: the command reported error 98 (Address already in use)"},
    {"exited", start_failure::ended, with(end_cause::own, exited(3), 0),
     "start-up failed: the command exited with status 3 before it was ready"},
    {"killed", start_failure::ended, with(end_cause::own, killed(SIGKILL), 0),
     "start-up failed: the command was killed by signal 9 (KILL) before it was ready"},
    {"stopped", start_failure::stopped, with(end_cause::own, killed(SIGTERM), 0),
     "start-up failed: the supervisor was stopped before the command was ready"},
    {"with_status", start_failure::not_ready,
     with(end_cause::not_ready, killed(SIGTERM), 0, "waiting for the database"),
     "start-up failed: the command was not ready within 10 s (last status \"waiting for the "
     "database\")"},
};

class FailedStart : public testing::TestWithParam<failed_start_case> {};

TEST_P(FailedStart, SaysWhatTheCommandDid) {
    const failed_start_case &c = GetParam();
    char buf[512];
    size_t len = format_failed_start(buf, sizeof buf, c.failure, c.facts);
    EXPECT_EQ(std::string(buf), c.message);
    EXPECT_EQ(len, c.message.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart, testing::ValuesIn(FAILED_STARTS),
                         [](const testing::TestParamInfo<failed_start_case> &param) {
                             return std::string(param.param.name);
                         });

// The longest status still leaves the line whole: the delay is never cut.
TEST(RunEndBuffer, TheLongestStatusFitsTheSupervisorsLine) {
    std::string status(200, 'x');
    // The longest parts together: 44 characters up to the opening quote, 200 of status and 30 from
    // the closing quote on make 274. That fits the 512 bytes below, but would not fit 256.
    run_end_facts facts = with(end_cause::not_ready, killed(SIGTERM), 2147483647, status.c_str());
    char buf[512];
    format_run_end(buf, sizeof buf, facts);
    std::string line = buf;
    std::string end = "\"); restarting in 2147483647 s";
    // substr below subtracts the two unsigned sizes. With a shorter line the difference would wrap
    // and substr would throw, so the test stops here first.
    ASSERT_GT(line.size(), end.size());
    EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
    EXPECT_NE(line.find(status), std::string::npos);
}

} // namespace
