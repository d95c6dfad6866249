// Backoff, -B: the delays a crash loop announces in its run-end lines,
// doubling up to the limit, and the restart delay again after a run of a
// minute, which the test lets pass at once by moving the supervisor's
// monotonic clock forward (a preloaded shim; nothing else about time
// changes).
#include <string>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

// The supervisor's run-end lines in its standard error, whole ones only.
std::vector<std::string> run_end_lines(const std::string &err) {
    std::vector<std::string> lines;
    for (const std::string &line : whole_lines(err)) {
        if (line.rfind("ravlet: command ", 0) == 0 || line.rfind("ravlet: stop ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string restarting(const char *how, int delay) {
    return std::string("ravlet: command ") + how + "; restarting in " + std::to_string(delay) +
           " s";
}

class Backoff : public E2ETest {
  protected:
    // Waits until the supervisor has written `count` run-end lines; false
    // after `limit`.
    bool wait_lines(const std::string &err_path, size_t count, std::vector<std::string> *lines,
                    std::chrono::milliseconds limit = 20s) {
        return wait_until(
            [&] { return (*lines = run_end_lines(read_file(err_path))).size() >= count; }, limit);
    }
};

struct loop_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<int> delays;
};

const loop_case LOOPS[] = {
    {"doubles_to_the_limit", {"-R", "1", "-B", "4"}, {1, 2, 4, 4}},
    {"a_limit_below_the_delay_changes_nothing", {"-R", "2", "-B", "1"}, {2, 2}},
    {"without_backoff_every_delay_is_the_same", {"-r"}, {1, 1, 1}},
};

class CrashLoop : public Backoff, public testing::WithParamInterface<loop_case> {};

TEST_P(CrashLoop, AnnouncesEachDelay) {
    const loop_case &c = GetParam();
    ravlet_run r = run(concat(concat(c.options, {"-P", "s.pid"}), child({"exit", "3"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_lines(r.err_path, c.delays.size(), &lines)) << read_file(r.err_path);
    for (size_t i = 0; i < c.delays.size(); i++) {
        EXPECT_EQ(lines[i], restarting("exited with status 3", c.delays[i])) << "run " << i + 1;
    }
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Delays, CrashLoop, testing::ValuesIn(LOOPS), case_name());

// Three runs that crash at once, a fourth that lasts a minute, a fifth
// that crashes again: 1, 2, 4, then 1 and 2.
TEST_F(Backoff, ALongRunStartsOverFromTheRestartDelay) {
    std::string runs = path("runs");
    std::string crash = path("crash");
    std::string ahead = path("ahead");
    write_file(ahead, "0\n");
    std::string script = "n=$(wc -l <'" + runs + "'); if [ \"$n\" -eq 4 ]; then exec " +
                         test_child_binary() + " wait-file '" + crash + "' exit 5; fi; exit 3";
    run_options options;
    options.env = {std::string("LD_PRELOAD=") + CLOCK_SHIM, "RAVLET_CLOCK_AHEAD=" + ahead,
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    ravlet_run r = run(concat({"-R", "1", "-B", "4", "-P", "s.pid", "sh", "-c"},
                              {"echo >>'" + runs + "'; " + script}),
                       options);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until([&] { return split_lines(read_file(runs)).size() == 4; }, 20s))
        << read_file(r.err_path);
    // The fourth run has lasted a minute as the supervisor sees it.
    write_file(ahead, "61\n");
    write_file(crash, "");
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_lines(r.err_path, 5, &lines)) << read_file(r.err_path);
    EXPECT_EQ(lines[0], restarting("exited with status 3", 1));
    EXPECT_EQ(lines[1], restarting("exited with status 3", 2));
    EXPECT_EQ(lines[2], restarting("exited with status 3", 4));
    EXPECT_EQ(lines[3], restarting("exited with status 5", 1)) << "the long run resets";
    EXPECT_EQ(lines[4], restarting("exited with status 3", 2));
    stop_supervisor(supervisor);
}

} // namespace
