// The start's report as the invoker and the supervisor read it: the last
// whole record counts, and a channel that closes without one says nothing,
// which the readers take for a failure.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/start_report.h"

namespace {

struct record {
    int status;
    std::string message;
};

struct report_case {
    const char *name;
    std::vector<record> records;
    std::string trailing; // raw bytes after the records: a record cut short
    bool received;
    int status;
    std::string message;
};

const report_case CASES[] = {
    {"nothing_written", {}, "", false, 0, ""},
    {"success", {{0, ""}}, "", true, 0, ""},
    {"failure",
     {{127, "ravlet: nosuch: No such file or directory\n"}},
     "",
     true,
     127,
     "ravlet: nosuch: No such file or directory\n"},
    // The command's success is said before its exec; an exec that fails
    // after it has the last word.
    {"success_then_failure",
     {{0, ""}, {126, "ravlet: ./x: Permission denied\n"}},
     "",
     true,
     126,
     "ravlet: ./x: Permission denied\n"},
    {"cut_short_after_a_whole_one", {{0, ""}}, std::string("\x02\x00\x10half", 7), true, 0, ""},
    {"cut_short_alone", {}, std::string("\x01\x00", 2), false, 0, ""},
};

class StartReport : public testing::TestWithParam<report_case> {};

std::string case_name(const testing::TestParamInfo<report_case> &info) {
    return info.param.name;
}

TEST_P(StartReport, LastWholeRecordCounts) {
    const report_case &c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (const record &r : c.records) {
        ASSERT_EQ(start_report_write(fds[1], r.status, r.message.data(), r.message.size()), 0);
    }
    if (!c.trailing.empty()) {
        ASSERT_EQ(write(fds[1], c.trailing.data(), c.trailing.size()),
                  static_cast<ssize_t>(c.trailing.size()));
    }
    close(fds[1]);
    start_report report;
    start_report_read(fds[0], &report);
    close(fds[0]);
    EXPECT_EQ(report.received, c.received);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(std::string(report.message, report.len), c.message);
}

INSTANTIATE_TEST_SUITE_P(Records, StartReport, testing::ValuesIn(CASES), case_name);

// A message longer than a record holds is cut, and the record stays whole.
TEST(StartReportLimits, LongMessageIsCutToFit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string longer(START_REPORT_MESSAGE_MAX + 100, 'x');
    ASSERT_EQ(start_report_write(fds[1], 2, longer.data(), longer.size()), 0);
    close(fds[1]);
    start_report report;
    start_report_read(fds[0], &report);
    close(fds[0]);
    ASSERT_TRUE(report.received);
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.len, START_REPORT_MESSAGE_MAX);
}

} // namespace
