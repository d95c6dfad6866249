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

    // Taken in the restart sleep, the one quiet moment of each run.
    sample take(pid_t supervisor) {
        sample s;
        EXPECT_TRUE(wait_until([&] { return in_sleep_call(supervisor); }, 5s))
            << "supervisor never in its restart sleep";
        s.fds = open_fds(supervisor);
        s.rss_kb = status_number(supervisor, "VmRSS");
        for (const proc_entry &entry : children_of(supervisor)) {
            s.zombies += entry.state == 'Z' ? 1 : 0;
        }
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
            first = take(supervisor);
        }
        if (run_number == RESTARTS + 1) {
            last = take(supervisor);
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
