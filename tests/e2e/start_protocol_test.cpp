// The start's protocol with one of its calls failing, one role at a time
// (a preloaded shim makes the call fail): the invoker's answer is true,
// and is a failure only when nothing of the start runs on.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

struct protocol_case {
    const char *name;
    const char *fault;
    std::vector<std::string> options;
    std::string message; // the invoker's whole standard error
};

const protocol_case FAILED_STARTS[] = {
    // The go-ahead cannot reach the child: it is killed, nothing runs on.
    {"go_write",
     "go-write",
     {"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
     "ravlet: write: Broken pipe\n"},
    // Killed between its last report and its exec: the command never ran.
    {"killed_at_exec_supervised",
     "kill-at-exec",
     {"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
     "ravlet: start-up failed: the command was killed by signal 9 before it started\n"},
    {"killed_at_exec_direct",
     "kill-at-exec",
     {"-f"},
     "ravlet: start-up failed: the command was killed by signal 9 before it started\n"},
};

class FailedStart : public E2ETest, public testing::WithParamInterface<protocol_case> {};

TEST_P(FailedStart, IsReportedAndLeavesNothing) {
    const protocol_case &c = GetParam();
    std::string ran = path("ran");
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + FAULT_SHIM, std::string("RAVLET_FAULT=") + c.fault,
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    ravlet_run r = run(concat(c.options, child({"note", ran, "wait"})), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(file_exists(ran)) << "the command ran";
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_FALSE(file_exists(path("out.log")));
    EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s))
        << live_children().size() << " processes of the start run on";
}

INSTANTIATE_TEST_SUITE_P(Protocol, FailedStart, testing::ValuesIn(FAILED_STARTS), case_name());

struct created_case {
    const char *name;
    std::vector<std::string> options;
    int status;
    std::string message;
    const char *file; // the one created first, whose fstat fails
};

const created_case CREATED[] = {
    {"output_file",
     {"-f", "-o", "out.log", "-p", "c.pid"},
     7,
     "ravlet: open: Input/output error\n",
     "out.log"},
    {"pidfile",
     {"-f", "-p", "c.pid", "-P", "s.pid"},
     2,
     "ravlet: pidfile ``c.pid'': Input/output error\n",
     "c.pid"},
};

class CreatedFile : public E2ETest, public testing::WithParamInterface<created_case> {};

// A file the start has just created cannot be looked at: the start fails,
// and the file goes with it.
TEST_P(CreatedFile, WhoseFstatFailsIsRemoved) {
    const created_case &c = GetParam();
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + FAULT_SHIM, "RAVLET_FAULT=fstat-created",
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    ravlet_run r = run(concat(c.options, child({"wait"})), options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(file_exists(path(c.file))) << c.file << " stayed behind";
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_FALSE(file_exists(path("s.pid")));
}

INSTANTIATE_TEST_SUITE_P(Protocol, CreatedFile, testing::ValuesIn(CREATED), case_name());

class UnknownOutcome : public E2ETest {};

// The invoker cannot read the report: the start may well have succeeded,
// so it says the outcome is unknown and removes nothing.
TEST_F(UnknownOutcome, AnUnreadableReportRemovesNothing) {
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + FAULT_SHIM, "RAVLET_FAULT=report-read",
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    ravlet_run r = run(concat({"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
                              child({"out", "up\\n", "wait"})),
                       options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravlet: start-up outcome unknown: the report could not be read: "
                     "Input/output error\n");
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0) << "the supervisor's pidfile went";
    EXPECT_GT(wait_pidfile("c.pid"), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(path("out.log")) == "up\n"; }, 10s))
        << "the output file: " << read_file(path("out.log"));
    stop_supervisor(supervisor);
}

} // namespace
