// Restarting the command after each delay: a new child each time, with its
// pid in the child pidfile and in the supervisor's process title, and a
// SIGHUP in the delay. A command that cannot be started again is with the
// supervision tests' exec failures.
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"

namespace {

class Restart : public E2ETest {};

struct title_case {
    const char *label;
    std::vector<std::string> options;
    std::string title; // "" means the command's first word
};

const title_case TITLE_CASES[] = {
    {"default_title", {}, ""},
    {"title_from_t", {"-t", "watched job"}, "watched job"},
};

class EachRun : public Restart, public testing::WithParamInterface<title_case> {};

TEST_P(EachRun, IsANewChildInThePidfileAndTheTitle) {
    const title_case &c = GetParam();
    std::string starts = path("starts");
    std::string go = path("go");
    std::string child_pidfile = path("child.pid");
    std::string title = c.title.empty() ? std::string(test_child_binary()) : c.title;
    supervisor_start s =
        start_supervisor(concat(concat({"-R", "1", "-P", "sup.pid", "-p", "child.pid"}, c.options),
                                child({"note", starts, "wait-file", go, "exit", "0"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    std::set<pid_t> seen;
    for (size_t run_number = 1; run_number <= 3; run_number++) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        std::vector<std::string> noted;
        ASSERT_TRUE(wait_until(
            [&] { return (noted = split_lines(read_file(starts))).size() >= run_number; }, 10s));
        pid_t pid = static_cast<pid_t>(std::stol(noted[run_number - 1]));
        EXPECT_TRUE(seen.insert(pid).second) << "pid " << pid << " came back";
        EXPECT_TRUE(wait_until([&] { return read_pidfile(child_pidfile) == pid; }, 10s))
            << "child pidfile holds " << read_pidfile(child_pidfile);
        EXPECT_TRUE(wait_until(
            [&] { return proc_cmdline(supervisor) == title + "[" + std::to_string(pid) + "]"; },
            10s))
            << "title is " << proc_cmdline(supervisor);
        // Let this run end; in the delay (its run-end line told) the pidfile
        // names nobody, so a kill of what it holds can never hit a reused pid.
        write_file(go, "");
        ASSERT_TRUE(wait_until(
            [&] {
                return lines_holding(read_file(s.invoker.err_path), "; restarting in 1 s") ==
                       run_number;
            },
            10s))
            << read_file(s.invoker.err_path);
        EXPECT_EQ(read_file(child_pidfile), "") << "the ended child is still named";
        EXPECT_TRUE(file_exists(child_pidfile)) << "the pidfile went away in the delay";
        unlink(go.c_str());
    }
    stop_supervisor(supervisor);
    EXPECT_FALSE(file_exists(child_pidfile));
}

INSTANTIATE_TEST_SUITE_P(Restart, EachRun, testing::ValuesIn(TITLE_CASES),
                         [](const testing::TestParamInfo<title_case> &param) {
                             return std::string(param.param.label);
                         });

// A SIGHUP in the delay neither starts it over nor is lost: the delay goes
// on with what was left, and the next child's output goes to the file
// opened anew. With the signal coming faster than the delay, a delay that
// started over each time would never end.
TEST_F(Restart, HupDuringTheDelayKeepsTheRestartAndReopensForTheNextRun) {
    std::string starts = path("starts");
    ravlet_run r =
        run(concat({"-R", "2", "-H", "-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
                   child({"note", starts, "out", "run\\n", "exit", "0"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);
    // In the delay: its run-end line is told.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(path("out.log")) == "run\n" &&
                   lines_holding(read_file(r.err_path), "; restarting in 2 s") == 1;
        },
        10s));
    ASSERT_EQ(rename(path("out.log").c_str(), path("out.log.1").c_str()), 0);
    bool restarted = wait_until(
        [&] {
            kill(supervisor, SIGHUP);
            std::this_thread::sleep_for(100ms);
            return split_lines(read_file(starts)).size() >= 2;
        },
        20s);
    EXPECT_TRUE(restarted) << "no restart while SIGHUP kept coming";
    EXPECT_TRUE(wait_until([&] { return read_file(path("out.log")).substr(0, 4) == "run\n"; }, 10s))
        << "new file holds: " << read_file(path("out.log"));
    EXPECT_EQ(read_file(path("out.log.1")), "run\n");
    stop_supervisor(supervisor);
}

} // namespace
