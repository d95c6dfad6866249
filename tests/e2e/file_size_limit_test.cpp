// A start under a file-size limit of a few bytes, the size of a pid or
// less: the pidfiles are written whole or not at all. Each start either
// succeeds in full or fails with its status, and a failed one leaves no
// pidfile and no process behind.
#include <csignal>
#include <regex>
#include <string>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

struct limit_case {
    std::string name;
    int bytes;
};

std::vector<limit_case> limits() {
    std::vector<limit_case> cases;
    for (int bytes = 0; bytes <= 8; bytes++) {
        cases.push_back({"fsize_" + std::to_string(bytes), bytes});
    }
    return cases;
}

class FileSizeLimit : public E2ETest, public testing::WithParamInterface<limit_case> {};

bool holds_whole_pid(const std::string &text) {
    return std::regex_match(text, std::regex("[1-9][0-9]*\n"));
}

TEST_P(FileSizeLimit, StartSucceedsInFullOrLeavesNothing) {
    const limit_case &c = GetParam();
    const char *prlimit = "/usr/bin/prlimit";
    if (access(prlimit, X_OK) != 0) {
        GTEST_SKIP() << prlimit << " is missing (Debian package util-linux)";
    }
    run_options options;
    options.program = prlimit;
    options.wrapped = false;
    ravlet_run r = run({"--fsize=" + std::to_string(c.bytes), ravlet_binary(), "-P", "s.pid", "-p",
                        "c.pid", "-o", "out", test_child_binary(), "out", "ran\\n", "wait"},
                       options);
    if (r.status == 0) {
        std::string sup_text = read_file(path("s.pid"));
        std::string child_text = read_file(path("c.pid"));
        EXPECT_TRUE(holds_whole_pid(sup_text)) << "s.pid holds '" << sup_text << "'";
        EXPECT_TRUE(holds_whole_pid(child_text)) << "c.pid holds '" << child_text << "'";
        EXPECT_LE(sup_text.size(), static_cast<size_t>(c.bytes));
        pid_t supervisor = read_pidfile(path("s.pid"));
        pid_t command = read_pidfile(path("c.pid"));
        ASSERT_TRUE(process_alive(supervisor)) << "the start said so, but no supervisor runs";
        ASSERT_TRUE(process_alive(command)) << "the start said so, but no command runs";
        // The limit is the command's too; a line under it still arrives.
        EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == "ran\n"; }, 10s) ||
                    c.bytes < 4)
            << read_file(path("out"));
        stop_supervisor(supervisor);
        EXPECT_TRUE(process_gone(command));
        EXPECT_FALSE(file_exists(path("s.pid")));
        EXPECT_FALSE(file_exists(path("c.pid")));
    } else {
        // A short or failed pidfile write fails the start as a pidfile failure.
        EXPECT_EQ(r.status, 2) << r.err;
        // The message goes to a standard error that is a file under the same
        // limit: what of it fits is there, cut at the limit.
        std::string fits = std::string("ravlet: ").substr(0, static_cast<size_t>(c.bytes));
        EXPECT_EQ(r.err.rfind(fits, 0), 0u) << "no reason was given: " << r.err;
        EXPECT_LE(r.err.size(), static_cast<size_t>(c.bytes)) << r.err;
        EXPECT_FALSE(file_exists(path("s.pid")))
            << "s.pid holds '" << read_file(path("s.pid")) << "'";
        EXPECT_FALSE(file_exists(path("c.pid")))
            << "c.pid holds '" << read_file(path("c.pid")) << "'";
    }
    EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 2s))
        << "left running: " << proc_cmdline(live_children().empty() ? 0 : live_children().front());
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, testing::ValuesIn(limits()), case_name());

} // namespace
