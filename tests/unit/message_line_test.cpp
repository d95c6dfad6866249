// The supervisor's diagnostic line: the name, what failed, the reason and
// the newline; a long WHAT is cut so that the reason and newline stay.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "cases.h"
#include "supervisor/message_line.h"

// Checks the bytes and the length of lines built in a caller's buffer, some long enough to be cut.
// The fixture puts a fixed name into this glibc global before each test and restores it after,
// because the expected texts and the size sums count on the 8 bytes of "ravlet: ".
extern char *program_invocation_short_name;

namespace {

struct line_case {
    const char *name;
    std::string what;
    const char *reason;
    size_t size;
    std::string line;
};

const std::string LONG_NAME(3000, 'x');

// With size 64, the name takes 8 bytes, ": " 2, the reason 25, the newline 1 and the dots 3, so 25
// x's remain and the line fills all 64.
const line_case CASES[] = {
    {"with_reason", "open", "No such file or directory", 128,
     "ravlet: open: No such file or directory\n"},
    {"without_reason", "process already running, pid: 7", nullptr, 128,
     "ravlet: process already running, pid: 7\n"},
    {"exactly_fits", "abc", "r", 16, "ravlet: abc: r\n"},
    {"long_what_keeps_reason", LONG_NAME, "No such file or directory", 64,
     "ravlet: " + std::string(64 - 8 - 2 - 25 - 1 - 3, 'x') + "...: No such file or directory\n"},
    {"long_what_without_reason", LONG_NAME, nullptr, 32,
     "ravlet: " + std::string(32 - 8 - 1 - 3, 'x') + "...\n"},
};

class MessageLine : public testing::TestWithParam<line_case> {
  protected:
    // GetParam() must stay out of here: the TEST_F below shares this fixture and has no parameter.
    void SetUp() override {
        saved = program_invocation_short_name;
        program_invocation_short_name = const_cast<char *>("ravlet");
    }
    void TearDown() override {
        program_invocation_short_name = saved;
    }
    char *saved = nullptr;
};

TEST_P(MessageLine, IsBuiltWholeWithinItsSize) {
    const line_case &c = GetParam();
    std::string buf(c.size + 16, '#');
    size_t len = message_line(buf.data(), c.size, c.what.data(), c.what.size(), c.reason);
    // Cut by the returned length, so no terminating null is relied on.
    EXPECT_EQ(buf.substr(0, len), c.line);
    EXPECT_LE(len, c.size);
    // Nothing past the line's size is written.
    EXPECT_EQ(buf.substr(c.size), std::string(16, '#'));
}

INSTANTIATE_TEST_SUITE_P(Lines, MessageLine, testing::ValuesIn(CASES), case_name());

TEST_F(MessageLine, TheBodyIsTheLineWithoutTheName) {
    char buf[64];
    size_t len = message_line(buf, sizeof buf, "fork", 4, "Resource temporarily unavailable");
    size_t body = message_line_body();
    // Here len is 47 and body 8; the further 1 drops the newline, leaving 38 bytes.
    EXPECT_EQ(std::string(buf + body, len - body - 1), "fork: Resource temporarily unavailable");
}

} // namespace
