// What a readiness message says: the fields read, those ignored, values
// refused, a cut message's last line left out; and the command's status
// text escaped and cut so that it can never break the run-end line.
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "cases.h"
#include "supervisor/readiness.h"

namespace {

// Runs tables of messages through notify_fields_parse and tables of texts through status_escape,
// comparing each result with the row's expected values. Each row is one parameterized case, with
// its name as the first member. A last test calls status_escape directly with buffers too small
// for the text.
struct fields_case {
    const char *name;
    std::string message;
    bool cut;
    bool ready;
    // 0 when no ERRNO= was accepted, which is why ERRNO=0 itself counts as refused.
    int error;
    // -1 when no extension was accepted; 0 is a real value, as extend_zero shows.
    long extend_ns;
    const char *status; // null: no STATUS= read
};

// Microseconds become nanoseconds, so 2500000 gives 2500000000, and a huge value is held at
// INT_MAX seconds. The zero-byte row passes its length, 18, because a plain literal would end at
// the zero.
const fields_case FIELDS[] = {
    {"ready", "READY=1", false, true, 0, -1, nullptr},
    {"ready_with_newline", "READY=1\n", false, true, 0, -1, nullptr},
    {"ready_must_be_1", "READY=0\nREADY=yes\nREADY=11", false, false, 0, -1, nullptr},
    {"fields_on_lines", "STATUS=listening\nREADY=1\nMAINPID=4711\n", false, true, 0, -1,
     "listening"},
    {"error", "ERRNO=98", false, false, 98, -1, nullptr},
    {"error_refused", "ERRNO=0\nERRNO=-1\nERRNO=9x\nERRNO=\nERRNO=99999999999", false, false, 0, -1,
     nullptr},
    {"extend", "EXTEND_TIMEOUT_USEC=2500000", false, false, 0, 2500000000L, nullptr},
    {"extend_zero", "EXTEND_TIMEOUT_USEC=0", false, false, 0, 0, nullptr},
    {"extend_for_ever_is_the_longest", "EXTEND_TIMEOUT_USEC=18446744073709551615", false, false, 0,
     static_cast<long>(INT_MAX) * 1000000000L, nullptr},
    {"extend_refused", "EXTEND_TIMEOUT_USEC=-5\nEXTEND_TIMEOUT_USEC=1s", false, false, 0, -1,
     nullptr},
    {"later_wins", "STATUS=one\nERRNO=1\nSTATUS=two\nERRNO=2", false, false, 2, -1, "two"},
    {"empty_status", "STATUS=", false, false, 0, -1, ""},
    {"others_ignored", "WATCHDOG=1\nSTOPPING=1\nBARRIER=1\nFDSTORE=1\nready=1", false, false, 0, -1,
     nullptr},
    {"a_field_name_is_whole", "XREADY=1\nSTATUSX=a\n READY=1", false, false, 0, -1, nullptr},
    {"cut_leaves_the_last_line_out", "READY=1\nSTATUS=loading 4", true, true, 0, -1, nullptr},
    {"cut_after_a_newline_keeps_all", "STATUS=up\n", true, false, 0, -1, "up"},
    {"zero_byte_ends_nothing_but_its_line", std::string("STATUS=a\0b\nREADY=1", 18), false, true, 0,
     -1, "a\\x00b"},
};

class NotifyFields : public testing::TestWithParam<fields_case> {};

TEST_P(NotifyFields, ReadsWhatMeansSomething) {
    const fields_case &c = GetParam();
    notify_fields got;
    // Starts as the opposite of the expected value, so the parser has to set it in both
    // directions.
    got.ready = !c.ready;
    notify_fields_parse(c.message.data(), c.message.size(), c.cut, &got);
    EXPECT_EQ(got.ready, c.ready);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.extend_ns, c.extend_ns);
    // Tells an empty STATUS= from none at all, which the text alone could not.
    EXPECT_EQ(got.has_status, c.status != nullptr);
    if (c.status != nullptr) {
        EXPECT_EQ(std::string(got.status), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifyFields, testing::ValuesIn(FIELDS), case_name());

struct escape_case {
    const char *name;
    std::string text;
    std::string escaped;
};

// An escape takes four bytes: after 198 x's a newline would reach 202, so it is dropped whole. A
// three-byte character fits after 197 but not after 199.
const escape_case ESCAPES[] = {
    {"plain", "listening on :8080", "listening on :8080"},
    {"controls", "a\tb\rc\x1b[31md\x7f", "a\\x09b\\x0dc\\x1b[31md\\x7f"},
    {"quote_and_backslash", "say \"hi\" \\o/", "say \\x22hi\\x22 \\x5co/"},
    {"utf8_kept", "pr\xc3\xaat \xe2\x9c\x93", "pr\xc3\xaat \xe2\x9c\x93"},
    {"cut_at_200", std::string(300, 'x'), std::string(200, 'x')},
    {"cut_never_inside_an_escape", std::string(198, 'x') + "\n", std::string(198, 'x')},
    {"cut_never_inside_a_character", std::string(199, 'x') + "\xe2\x9c\x93", std::string(199, 'x')},
    {"a_whole_character_at_the_end_stays", std::string(197, 'x') + "\xe2\x9c\x93" + "y",
     std::string(197, 'x') + "\xe2\x9c\x93"},
};

class StatusEscape : public testing::TestWithParam<escape_case> {};

TEST_P(StatusEscape, KeepsTheLineOneLineAndShort) {
    const escape_case &c = GetParam();
    char out[STATUS_MAX + 1];
    // Non-zero filling means the terminator that ends the string below was written by
    // status_escape.
    std::memset(out, '#', sizeof out);
    size_t len = status_escape(c.text.data(), c.text.size(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.escaped);
    // The length is that of the escaped text without its terminator, not of the input: 300 x's
    // return 200.
    EXPECT_EQ(len, c.escaped.size());
    EXPECT_LE(len, STATUS_MAX);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusEscape, testing::ValuesIn(ESCAPES), case_name());

TEST(StatusEscape, ASmallBufferIsTerminated) {
    char out[4];
    // Four bytes hold three characters and the terminator, one short of what an escaped newline
    // needs.
    EXPECT_EQ(status_escape("\n", 1, out, sizeof out), 0u) << "no room for the whole escape";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(status_escape("abcdef", 6, out, sizeof out), 3u);
    EXPECT_STREQ(out, "abc");
    // With size 0 there is no room even for the terminator, so only the returned length is
    // checked.
    EXPECT_EQ(status_escape("abc", 3, out, 0), 0u);
}

} // namespace
