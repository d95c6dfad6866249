// SIGHUP to a detached supervisor without -H (a rotation script that
// forgot it, say) is the command's: a command that catches it carries on
// under a supervisor that relays on, and one that dies of it is a run that
// ended, restarted with -r like any other.
#include <csignal>
#include <unistd.h>

#include "e2e.h"

namespace {

class Hangup : public E2ETest {};

TEST_F(Hangup, CaughtByTheCommandWhileTheSupervisorRelaysOn) {
    std::string hups = path("hups");
    std::vector<std::string> actions = {"on-signal", "1", hups, "out", "ready\\n"};
    for (int round = 1; round <= 3; round++) {
        actions = concat(actions, {"wait-file", path("go." + std::to_string(round)), "out",
                                   "after " + std::to_string(round) + "\\n"});
    }
    ravlet_run r =
        run(concat({"-P", "s.pid", "-p", "c.pid", "-o", "out"}, child(concat(actions, {"wait"}))));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    std::string relayed = "ready\n";
    ASSERT_TRUE(wait_until([&] { return read_file(path("out")) == relayed; }, 10s));

    std::string noted;
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One at a time: two that meet in the pending set are one.
        ASSERT_EQ(kill(supervisor, SIGHUP), 0);
        noted += "SIG 1 " + std::to_string(command) + "\n";
        EXPECT_TRUE(wait_until([&] { return read_file(hups) == noted; }, 10s))
            << "the command noted: " << read_file(hups);
        write_file(path("go." + std::to_string(round)), "");
        relayed += "after " + std::to_string(round) + "\n";
        EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == relayed; }, 10s))
            << "the supervisor did not relay on: " << read_file(path("out"));
        EXPECT_EQ(read_pidfile(path("s.pid")), supervisor);
        EXPECT_EQ(read_pidfile(path("c.pid")), command);
    }
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
}

// The command dies of it as it would without a supervisor; the run's end
// is told, and -r starts the next run, which gets the next SIGHUP.
TEST_F(Hangup, CommandThatDiesOfItIsRestartedWithR) {
    std::string starts = path("starts");
    ravlet_run r = run(concat({"-r", "-P", "s.pid", "-p", "c.pid", "-o", "out"},
                              child({"note", starts, "pidfile", path("ready"), "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    std::vector<pid_t> runs;
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t command = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                command = read_pidfile(path("ready"));
                return command > 0 && process_alive(command) &&
                       read_pidfile(path("c.pid")) == command &&
                       (runs.empty() || command != runs.back());
            },
            10s))
            << "run " << round << " did not start";
        runs.push_back(command);
        ASSERT_EQ(kill(supervisor, SIGHUP), 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(command); }, 10s))
            << "the command did not get the SIGHUP";
        EXPECT_TRUE(process_alive(supervisor));
    }
    ASSERT_TRUE(wait_until([&] { return split_lines(read_file(starts)).size() == 3; }, 10s))
        << read_file(starts);
    stop_supervisor(supervisor);
    std::string run_end = "ravlet: command killed by signal 1 (HUP); restarting in 1 s\n";
    // The third run was running: the stop's SIGTERM ended it.
    EXPECT_EQ(read_file(r.err_path),
              run_end + run_end + "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
}

} // namespace
