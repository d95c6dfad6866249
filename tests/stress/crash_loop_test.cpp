// A command that fails at once, restarted every second: whatever the
// supervisor holds (descriptors, memory, children) must be the same after
// the last restart as after the first few. A descriptor or a zombie left
// by each run shows at the first restart already; memory is what needs a
// few restarts to stand out.
#include <csignal>
#include <sys/wait.h>

#include "e2e.h"
#include "stress_support.h"

// Sampled in the delays after these runs; the restarts between them must
// each leave nothing behind.
static const size_t WARM_UP = 2;
static const size_t LAST_RUN = 7;
// The supervisor's VmRSS does not move from restart to restart; room for a
// page or two the C library touches late. A leak of more than this over
// the five restarts (1.6 KiB a restart) fails the test.
static const long RSS_SLACK_KB = 8;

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

TEST_F(CrashLoop, NothingGrowsFromRestartToRestart) {
    supervisor_start s =
        start_supervisor(concat({"-R", "1", "-o", "out.log", "-p", "child.pid", "-P", "sup.pid"},
                                child({"out", "failing\\n", "exit", "3"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;

    auto runs_seen = [&] { return split_lines(read_file(path("out.log"))).size(); };
    sample first;
    sample last;
    for (size_t run_number = 1; run_number <= LAST_RUN; run_number++) {
        ASSERT_TRUE(wait_until([&] { return runs_seen() >= run_number; }, 10s))
            << "run " << run_number << " never wrote its line";
        if (run_number == WARM_UP) {
            first = take(supervisor, s.invoker.err_path, WARM_UP);
        }
        if (run_number == LAST_RUN) {
            last = take(supervisor, s.invoker.err_path, LAST_RUN);
        }
    }
    ASSERT_TRUE(process_alive(supervisor));
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_GT(first.rss_kb, 0);
    EXPECT_LE(last.rss_kb, first.rss_kb + RSS_SLACK_KB)
        << "VmRSS grew from " << first.rss_kb << " kB to " << last.rss_kb << " kB";
    EXPECT_EQ(first.zombies, 0);
    EXPECT_EQ(last.zombies, 0);
    std::printf("after %zu restarts more: %zu fds, VmRSS %ld kB (was %ld kB), %d zombies\n",
                LAST_RUN - WARM_UP, last.fds.size(), last.rss_kb, first.rss_kb, last.zombies);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_gone(supervisor));
    EXPECT_FALSE(file_exists(path("sup.pid")));
}
