// SIGTERM at random moments of a supervisor's life: while the command starts,
// runs, has just ended, or during the restart sleep. Every trial must end
// with the supervisor gone, its pidfiles removed, the running command told,
// and no process of the trial left behind.
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "stress_support.h"

struct trial_kind {
    const char *name;
    int trials;
    // The command: runs until told (true) or ends by itself within a few
    // milliseconds, so that most signals land in the restart sleep (false).
    bool runs_until_told;
};

void PrintTo(const trial_kind &kind, std::ostream *os) {
    *os << kind.name;
}

class SigtermTrials : public E2ETest, public testing::WithParamInterface<trial_kind> {
  protected:
    struct tally {
        int trials = 0;
        int in_sleep = 0;
        int commands_told = 0;
    };

    // Reaps whatever of the trial came back to us; false when something is
    // still running at the deadline (it is killed then).
    bool collect_leftovers(std::vector<std::pair<pid_t, int>> *reaped) {
        bool all_gone = wait_until(
            [&] {
                int status = 0;
                pid_t pid;
                while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                    reaped->push_back({pid, status});
                }
                return pid == -1;
            },
            10s);
        if (!all_gone) {
            for (const proc_entry &entry : children_of(getpid())) {
                kill(entry.pid, SIGKILL);
            }
        }
        return all_gone;
    }

    void one_trial(const trial_kind &kind, std::mt19937 &random, tally *counts) {
        std::string term_log = path("term.log");
        // Written once the command's handler is in place: from then on a
        // SIGTERM must show in the log.
        std::string ready = path("ready.pid");
        unlink(term_log.c_str());
        unlink(ready.c_str());
        std::vector<std::string> command =
            kind.runs_until_told ? child({"on-term", term_log, "pidfile", ready, "wait"})
                                 : child({"on-term", term_log, "pidfile", ready, "sleep", "2"});
        ravlet_run r = run(concat({"-R", "1", "-p", "child.pid", "-P", "sup.pid"}, command));
        ASSERT_EQ(r.status, 0) << r.err;
        pid_t supervisor = read_pidfile(path("sup.pid"));
        ASSERT_GT(supervisor, 0);

        std::uniform_int_distribution<int> delay_us(0, 50000);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // A child pidfile that names nobody: the command has been reaped and
        // no other started, the restart sleep.
        if (file_exists(path("child.pid")) && read_file(path("child.pid")).empty()) {
            counts->in_sleep++;
        }
        // Brief commands may end by themselves meanwhile; only a command
        // that waits is surely running when the signal goes.
        pid_t listening = kind.runs_until_told ? read_pidfile(ready) : 0;
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);

        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status)) << "supervisor did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_FALSE(file_exists(path("child.pid")));
        EXPECT_FALSE(file_exists(path("sup.pid")));

        std::vector<std::pair<pid_t, int>> reaped;
        EXPECT_TRUE(collect_leftovers(&reaped)) << "a process of the trial was left running";
        std::string told = read_file(term_log);
        if (listening > 0) {
            EXPECT_NE(told.find("TERM " + std::to_string(listening) + "\n"), std::string::npos)
                << "the running command " << listening << " was not sent SIGTERM";
            counts->commands_told++;
        }
        for (const auto &[pid, st] : reaped) {
            bool by_sigterm = WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM;
            bool handled = WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
                           told.find("TERM " + std::to_string(pid) + "\n") != std::string::npos;
            if (kind.runs_until_told) {
                // Its command never ends by itself: it ends only if told.
                EXPECT_TRUE(by_sigterm || handled) << "command " << pid << " wait status " << st;
            } else {
                EXPECT_TRUE(by_sigterm || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
                    << "command " << pid << " wait status " << st;
            }
            if (pid != listening) {
                counts->commands_told += by_sigterm || handled ? 1 : 0;
            }
        }
        counts->trials++;
    }
};

TEST_P(SigtermTrials, EndsCleanlyWhenever) {
    const trial_kind &kind = GetParam();
    std::random_device seed_source;
    unsigned seed = seed_source();
    std::mt19937 random(seed);
    tally counts;
    for (int i = 0; i < kind.trials && !HasFatalFailure(); i++) {
        one_trial(kind, random, &counts);
        if (HasFailure()) {
            ADD_FAILURE() << "trial " << i << " failed (seed " << seed << ")";
            break;
        }
    }
    RecordProperty("trials", counts.trials);
    std::printf("%s: %d trials, %d during the restart sleep, %d commands told (seed %u)\n",
                kind.name, counts.trials, counts.in_sleep, counts.commands_told, seed);
    EXPECT_EQ(counts.trials, kind.trials);
    if (!kind.runs_until_told) {
        // The point of these trials: signals that land in the sleep.
        EXPECT_GT(counts.in_sleep, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, SigtermTrials,
                         testing::Values(trial_kind{"running", 160, true},
                                         trial_kind{"brief", 160, false}),
                         [](const testing::TestParamInfo<trial_kind> &param) {
                             return std::string(param.param.name);
                         });
