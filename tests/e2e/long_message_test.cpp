// A start that fails on a command with a very long name still says why:
// the name is shortened, never the reason or the newline, in every way the
// failure reaches the invoker.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

struct long_name_case {
    const char *name;
    std::vector<std::string> options;
};

const long_name_case CASES[] = {
    {"direct", {"-f"}},
    {"supervised", {"-f", "-P", "s.pid"}},
    {"foreground", {"-F", "-P", "s.pid"}},
};

class LongCommandName : public E2ETest, public testing::WithParamInterface<long_name_case> {};

TEST_P(LongCommandName, KeepsTheReasonAndTheNewline) {
    const std::string name = "/nonexistent/" + std::string(3000, 'n');
    ravlet_run r = run(concat(GetParam().options, {name}));
    EXPECT_EQ(r.status, 127);
    const std::string tail = "...: No such file or directory\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.err.rfind("ravlet: /nonexistent/nnn", 0), 0U) << r.err;
    EXPECT_FALSE(file_exists(path("s.pid")));
}

INSTANTIATE_TEST_SUITE_P(Starts, LongCommandName, testing::ValuesIn(CASES), case_name());

} // namespace
