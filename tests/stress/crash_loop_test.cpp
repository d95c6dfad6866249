// A command that fails at once, restarted every second: whatever the
// supervisor holds must be the same after thirty restarts as after the
// first few.
#include <csignal>
#include <sys/wait.h>

#include "e2e.h"
#include "stress_support.h"

static const int RESTARTS = 30;
static const int WARM_UP = 2;
// Room for the odd page the C library touches late; a leak per restart
// would pass it within the run.
static const long RSS_SLACK_KB = 64;

class CrashLoop : public E2ETest {
  protected:
    struct sample {
        std::vector<std::string> fds;
        long rss_kb = -1;
        int zombies = 0;
    };

    // Taken in the restart sleep after run `run_number` (or a later one),
    // the one quiet moment of each run: the run's end told, the child
    // pidfile naming nobody, and the supervisor asleep from before the
    // sample to after it, so that nothing changed under it.
    sample take(pid_t supervisor, const std::string &err_path, size_t run_number) {
        sample s;
        bool taken = wait_until(
            [&] {
                if (lines_holding(read_file(err_path), "; restarting in 1 s") < run_number ||
                    !sleeping(supervisor)) {
                    return false;
                }
                long switches = voluntary_switches(supervisor);
                s = sample{};
                s.fds = open_fds(supervisor);
                s.rss_kb = status_number(supervisor, "VmRSS");
                for (const proc_entry &entry : children_of(supervisor)) {
                    s.zombies += entry.state == 'Z' ? 1 : 0;
                }
                return read_file(path("child.pid")).empty() && sleeping(supervisor) &&
                       voluntary_switches(supervisor) == switches;
            },
            5s);
        EXPECT_TRUE(taken) << "supervisor never in its restart sleep after run " << run_number;
        return s;
    }
};

TEST_F(CrashLoop, NothingGrowsOverThirtyRestarts) {
    ravlet_run r = run(concat({"-R", "1", "-o", "out.log", "-p", "child.pid", "-P", "sup.pid"},
                              child({"out", "failing\\n", "exit", "3"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);

    auto runs_seen = [&] {
        return static_cast<int>(split_lines(read_file(path("out.log"))).size());
    };
    sample first;
    sample last;
    for (int run_number = 1; run_number <= RESTARTS + 1; run_number++) {
        ASSERT_TRUE(wait_until([&] { return runs_seen() >= run_number; }, 10s))
            << "run " << run_number << " never wrote its line";
        if (run_number == WARM_UP) {
            first = take(supervisor, r.err_path, WARM_UP);
        }
        if (run_number == RESTARTS + 1) {
            last = take(supervisor, r.err_path, RESTARTS + 1);
        }
    }
    ASSERT_TRUE(process_alive(supervisor));
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_GT(first.rss_kb, 0);
    EXPECT_LE(last.rss_kb, first.rss_kb + RSS_SLACK_KB)
        << "VmRSS grew from " << first.rss_kb << " kB to " << last.rss_kb << " kB";
    EXPECT_EQ(first.zombies, 0);
    EXPECT_EQ(last.zombies, 0);
    std::printf("after %d restarts: %zu fds, VmRSS %ld kB (was %ld kB), %d zombies\n", RESTARTS,
                last.fds.size(), last.rss_kb, first.rss_kb, last.zombies);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_gone(supervisor));
    EXPECT_FALSE(file_exists(path("sup.pid")));
}
