// What a detached supervisor does with the processes its command leaves
// behind: a stop ends them all before the supervisor ends, a restart waits
// until the last run's are gone, and a stop timeout (-k) ends a command and
// a leftover that both ignore SIGTERM within an init script's patience.
// The test process is a subreaper: whatever outlived its supervisor would
// come back to it, so "reaped elsewhere" means the supervisor reaped it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"
#include "leftover_kinds.h"

namespace {

class Detached : public E2ETest, public testing::WithParamInterface<leftover_kind> {};

// The stop's SIGTERM reaches the command and then the leftover; one that
// lives on gets SIGKILL. The supervisor ends last, with status 0, its
// pidfiles gone, and nothing of the run left anywhere.
TEST_P(Detached, StopEndsTheLeftoverBeforeTheSupervisorEnds) {
    const leftover_kind &kind = GetParam();
    std::string left_pidfile = path("left.pid");
    std::string terms = path("terms");
    ravlet_run r = run(
        concat({"-P", "s.pid", "-p", "c.pid", "-o", "out"},
               child(concat(leave(kind, left_pidfile, terms, true), {"out", "ready\\n", "wait"}))));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    pid_t left = wait_leftover(kind, left_pidfile, supervisor);
    ASSERT_GT(left, 0) << "the leftover never ran (or never came to the supervisor)";
    ASSERT_TRUE(wait_until([&] { return read_file(path("out")) == "ready\n"; }, 10s));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status)) << "the supervisor did not end";
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(reaped_elsewhere(left)) << "the leftover outlived its supervisor";
    EXPECT_TRUE(reaped_elsewhere(command));
    EXPECT_EQ(live_children(), std::vector<pid_t>{}) << "a process of the run is left";
    EXPECT_EQ(read_file(terms), "TERM " + std::to_string(left) + "\n")
        << "the leftover was not asked to end first";
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Detached, testing::ValuesIn(LEFTOVER_KINDS), case_name{});

class Restart : public E2ETest, public testing::WithParamInterface<leftover_kind> {};

// Each run's command first looks for the leftover of the run before (by
// the pid it left), then leaves one of its own and ends. With -r the next
// run is due a second later, while one that lives on after SIGTERM is
// killed only 2 s after it: every run must find the last one's gone.
TEST_P(Restart, LeftoverOfARunIsGoneWhenTheNextStarts) {
    const leftover_kind &kind = GetParam();
    std::string left_pidfile = path("left.pid");
    std::string terms = path("terms");
    std::string checks = path("checks");
    std::vector<std::string> actions = concat(
        concat({"check-gone", left_pidfile, checks}, leave(kind, left_pidfile, terms, false)),
        {"wait-file", left_pidfile, "exit", "0"});
    ravlet_run r = run(concat({"-r", "-P", "s.pid", "-p", "c.pid", "-o", "out"}, child(actions)));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until([&] { return split_lines(read_file(checks)).size() >= 3; }, 30s))
        << "runs seen: " << read_file(checks) << "stderr: " << read_file(r.err_path);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(live_children(), std::vector<pid_t>{}) << "a process of a run is left";
    std::vector<std::string> seen = split_lines(read_file(checks));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "none");
    std::string terms_noted = read_file(terms);
    for (size_t run = 1; run < seen.size(); run++) {
        EXPECT_EQ(seen[run].substr(0, 5), "gone ")
            << "run " << run + 1 << " started beside the last run's leftover: " << seen[run];
        // Asked to end first, as at a stop.
        EXPECT_NE(terms_noted.find("TERM " + seen[run].substr(seen[run].find(' ') + 1) + "\n"),
                  std::string::npos)
            << seen[run] << " got no SIGTERM: " << terms_noted;
    }
    EXPECT_EQ(read_file(r.err_path).find("leftover"), std::string::npos) << read_file(r.err_path);
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Restart, testing::ValuesIn(LEFTOVER_KINDS), case_name{});

// ---- The stop timeout under an init script ----------------------------------

class StopTimeout : public E2ETest {};

// An init script's stop, TERM, 5 s, KILL, 5 s, against -k 3, a command that
// ignores SIGTERM and a leftover that ignores it too: at 3 s the supervisor
// kills both, and ends by itself, with status 1, before the tool's KILL.
TEST_F(StopTimeout, EndsCleanlyBeforeStartStopDaemonKills) {
    const char *daemon_tool = "/sbin/start-stop-daemon";
    if (access(daemon_tool, X_OK) != 0) {
        GTEST_SKIP() << daemon_tool << " is missing (Debian package dpkg)";
    }
    std::string left_pidfile = path("left.pid");
    ravlet_run r = run(concat({"-k", "3", "-P", "s.pid", "-p", "c.pid", "-o", "out"},
                              child({"ignore", "15", "spawn", "3", "pidfile", left_pidfile, "wait",
                                     "out", "ready\\n", "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return process_alive(read_pidfile(left_pidfile)); }, 10s));
    pid_t left = read_pidfile(left_pidfile);
    ASSERT_TRUE(wait_until([&] { return read_file(path("out")) == "ready\n"; }, 10s));
    unsigned long long ignored =
        std::strtoull(proc_status_field(left, "SigIgn").c_str(), nullptr, 16);
    ASSERT_NE(ignored & (1ULL << (SIGTERM - 1)), 0u) << "the leftover does not ignore SIGTERM";

    run_options options;
    options.program = daemon_tool;
    options.wrapped = false;
    pid_t stop = start({"--stop", "--pidfile", path("s.pid"), "--retry", "TERM/5/KILL/5"}, options);
    int supervisor_status = -1;
    int stop_status = -1;
    // The supervisor is our child: reaped here at once, as init would, so
    // that the tool does not take its zombie for a process still running.
    ASSERT_TRUE(wait_until(
        [&] {
            if (supervisor_status == -1 &&
                waitpid(supervisor, &supervisor_status, WNOHANG) != supervisor) {
                supervisor_status = -1;
            }
            return waitpid(stop, &stop_status, WNOHANG) == stop;
        },
        20s));
    ASSERT_NE(supervisor_status, -1) << "start-stop-daemon ended before the supervisor";
    EXPECT_TRUE(exited_with(supervisor_status, 1))
        << "the supervisor did not end by itself: wait status " << supervisor_status;
    EXPECT_TRUE(exited_with(stop_status, 0))
        << "start-stop-daemon: wait status " << stop_status << ": "
        << read_file(path("ravlet.stderr." + std::to_string(run_count)));
    EXPECT_TRUE(reaped_elsewhere(command));
    EXPECT_TRUE(reaped_elsewhere(left)) << "the leftover outlived its supervisor";
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_EQ(read_file(r.err_path),
              "ravlet: command killed by signal 9 (KILL) at the stop timeout; stopping\n");
    EXPECT_EQ(read_file(path("out")), "ready\n");
}

} // namespace
