// How a supervised run ends. A stop lets the command finish: its clean-up
// runs and every line it writes meanwhile is kept, and the supervisor (and
// its pidfiles) stay until it has ended. A stopped command still hears the
// stop; a stop in a long restart delay ends at once; a sink that blocks or a
// reader that goes away never holds a stop off or kills the supervisor; and
// the supervisor's status tells how the run ended.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"

namespace {

// Where two long texts first differ, for a message that does not print them.
std::string first_difference(const std::string &got, const std::string &want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        at++;
    }
    return "holds " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at);
}

bool process_stopped(pid_t pid) {
    return proc_status_field(pid, "State").compare(0, 1, "T") == 0;
}

class Stop : public E2ETest {
  protected:
    // Starts a supervised command that writes `ready` first, and waits for
    // that line in `out`.
    void start_ready(const std::vector<std::string> &options,
                     const std::vector<std::string> &actions) {
        ravlet_run r = run(concat(options, child(actions)));
        err_path = r.err_path;
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = wait_pidfile("s.pid");
        command = wait_pidfile("c.pid");
        ASSERT_GT(supervisor, 0);
        ASSERT_GT(command, 0);
        ASSERT_TRUE(wait_until([&] { return read_file(path("out")) == "ready\n"; }, 10s))
            << "out holds: " << read_file(path("out"));
    }

    pid_t supervisor = 0;
    pid_t command = 0;
    std::string err_path;
};

// The command's SIGTERM handler logs, takes its time and leaves a mark: the
// supervisor keeps relaying until the command has ended, its line is in the
// log, its clean-up happened, and until then both pidfiles still name them.
TEST_F(Stop, CleanUpInTheTermHandlerRunsToItsEnd) {
    std::string done = path("DONE");
    std::string script = "trap \"echo saving; sleep .5; touch " + done +
                         "; exit\" TERM; echo started; while :; do sleep .1; done";
    ravlet_run r = run({"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out", "sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    supervisor = wait_pidfile("s.pid");
    command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(path("out")) == "started\n"; }, 10s));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    bool named_until_done = true;
    int status = 0;
    bool ended = wait_until(
        [&] {
            // The pidfiles first: DONE absent afterwards means the command
            // had not ended when they were read.
            bool named =
                read_pidfile(path("s.pid")) == supervisor && read_pidfile(path("c.pid")) == command;
            if (!named && !file_exists(done)) {
                named_until_done = false;
            }
            return waitpid(supervisor, &status, WNOHANG) == supervisor;
        },
        10s);
    ASSERT_TRUE(ended) << "the supervisor did not end";
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(named_until_done) << "a pidfile went away while the command was still cleaning up";
    EXPECT_EQ(read_file(path("out")), "started\nsaving\n");
    EXPECT_TRUE(file_exists(done)) << "the clean-up was cut short";
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
}

// The command stops its own supervisor right after a line: the line is still
// in the pipe when the stop comes, and is relayed before the end. The
// shell dies of the SIGTERM; its `sleep` outlives it holding the pipe, and
// is not waited for (it would hold the supervisor for half a minute).
TEST_F(Stop, LineWrittenJustBeforeTheStopIsKept) {
    for (int round = 1; round <= 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string tag = std::to_string(round);
        std::string go = path("go." + tag);
        std::string script = "while [ ! -e " + go +
                             " ]; do sleep .01; done; echo before; kill -TERM $PPID; sleep 30";
        ravlet_run r = run({"-f", "-P", "s." + tag, "-o", "out." + tag, "sh", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = wait_pidfile("s." + tag);
        ASSERT_GT(supervisor, 0);
        write_file(go, "");
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(read_file(path("out." + tag)), "before\n");
        EXPECT_FALSE(file_exists(path("s." + tag)));
    }
}

// The same with a line that never got its newline: the grandchild keeps
// the pipe open, so no end of stream will ever hand the rest out; the stop
// does, as the stream's last piece.
TEST_F(Stop, UnfinishedLineIsKeptAtTheStop) {
    std::string go = path("go");
    std::string script =
        "while [ ! -e " + go + " ]; do sleep .01; done; printf partial; kill -TERM $PPID; sleep 30";
    ravlet_run r = run({"-f", "-P", "s.pid", "-o", "out", "sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(read_file(path("out")), "partial");
}

// A command that answers SIGTERM with a flood, more than the pipe holds:
// every line is in the log, whole and in order.
TEST_F(Stop, EveryLineWrittenAfterTheTermIsKept) {
    const long count = 32000;
    const long len = 64;
    start_ready({"-P", "s.pid", "-p", "c.pid", "-o", "out"},
                {"block", "15", "out", "ready\\n", "await", "15", "lines", std::to_string(count),
                 std::to_string(len), "exit", "0"});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 20s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    std::string want = "ready\n" + numbered_lines(count, len);
    std::string got = read_file(path("out"));
    EXPECT_TRUE(got == want) << "the log " << first_difference(got, want);
    EXPECT_FALSE(file_exists(path("s.pid")));
}

// A command stopped by SIGSTOP could not act on a SIGTERM alone: it also
// gets SIGCONT, handles the SIGTERM and ends, and so does the supervisor.
TEST_F(Stop, StoppedCommandIsWokenToHearTheStop) {
    std::string term_log = path("term.log");
    start_ready({"-P", "s.pid", "-p", "c.pid", "-o", "out"},
                {"on-term", term_log, "out", "ready\\n", "wait"});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(kill(command, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_stopped(command); }, 10s));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status)) << "the stopped command never ended";
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(read_file(term_log), "TERM " + std::to_string(command) + "\n");
    EXPECT_TRUE(process_gone(command));
}

// Two SIGTERMs in quick succession, back to back or a few microseconds
// apart: whether the supervisor takes them as one or as two (a stop, then
// the end at once), the command hears one.
TEST_F(Stop, TwoTermsInQuickSuccessionReachTheCommandOnce) {
    const int gaps_us[] = {0, 0, 20, 50, 100, 100, 200, 500};
    int round = 0;
    for (int gap : gaps_us) {
        round++;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(gap) + " us apart");
        std::string tag = std::to_string(round);
        std::string term_log = path("term." + tag);
        std::string go = path("go." + tag);
        ravlet_run r =
            run(concat({"-P", "s." + tag, "-p", "c." + tag, "-o", "out." + tag},
                       child({"on-term-stay", term_log, "out", "ready\\n", "wait-file", go})));
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = wait_pidfile("s." + tag);
        command = wait_pidfile("c." + tag);
        ASSERT_GT(supervisor, 0);
        ASSERT_GT(command, 0);
        ASSERT_TRUE(wait_until([&] { return read_file(path("out." + tag)) == "ready\n"; }, 10s));

        kill(supervisor, SIGTERM);
        // Spun rather than slept: a sleep this short would take far longer.
        auto second_at = std::chrono::steady_clock::now() + std::chrono::microseconds(gap);
        while (std::chrono::steady_clock::now() < second_at) {
        }
        kill(supervisor, SIGTERM);
        const std::string noted = "TERM " + std::to_string(command) + "\n";
        ASSERT_TRUE(wait_until([&] { return !read_file(term_log).empty(); }, 10s))
            << "the command was not told";
        // Let the command end, and with it a supervisor that took the two
        // as one stop.
        write_file(go, "");
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, 0) || exited_with(status, 1)) << "wait status " << status;
        ASSERT_TRUE(wait_gone(command, 10s));
        EXPECT_EQ(read_file(term_log), noted) << "the command heard more than one";
    }
}

// SIGTERM at a moment chosen at random, from the reaping of the command
// that begins an hour's restart delay to some milliseconds into it: the
// supervisor ends at once with status 0, and no new child was started.
TEST_F(Stop, TermAtAnyMomentOfALongRestartDelayEndsAtOnce) {
    std::random_device seed_source;
    unsigned seed = seed_source();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_us(0, 30000);
    for (int round = 1; round <= 24; round++) {
        int pause = pause_us(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", pause " + std::to_string(pause) +
                     " us, seed " + std::to_string(seed));
        std::string tag = std::to_string(round);
        std::string starts = path("starts." + tag);
        std::string child_pidfile = path("c." + tag);
        ravlet_run r = run(concat({"-P", "s." + tag, "-p", "c." + tag, "-R", "3600"},
                                  child({"note", starts, "exit", "0"})));
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = read_pidfile(path("s." + tag));
        ASSERT_GT(supervisor, 0);
        // Emptied when the command has been reaped: the delay begins.
        ASSERT_TRUE(wait_until(
            [&] { return file_exists(child_pidfile) && read_file(child_pidfile).empty(); }, 10s));
        std::this_thread::sleep_for(std::chrono::microseconds(pause));

        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 5s, &status)) << "the stop waited for the delay";
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(split_lines(read_file(starts)).size(), 1u) << "a new child was started";
        EXPECT_TRUE(live_children().empty()) << "a process was left running";
        EXPECT_FALSE(file_exists(path("s." + tag)));
        EXPECT_FALSE(file_exists(child_pidfile));
    }
}

struct fifo_case {
    const char *label;
    bool reader;        // a reader holds the FIFO open
    const char *reason; // of the warning on the failed reopen
};

void PrintTo(const fifo_case &c, std::ostream *os) {
    *os << c.label;
}

const fifo_case FIFOS[] = {
    {"no_reader", false, "No such device or address"},
    {"reader_holds_it", true, "Invalid argument"},
};

class PlantedFifo : public E2ETest, public testing::WithParamInterface<fifo_case> {};

// A FIFO planted at the output path, then a SIGHUP: the reopen neither
// waits for a reader nor writes into one that never reads. The file counts
// as lost, with a warning; the lines after it are dropped; and a SIGTERM
// still ends the supervisor after its command.
TEST_P(PlantedFifo, ReopenFailsAndTheSupervisorStaysResponsive) {
    const fifo_case &c = GetParam();
    std::string log = path("out.log");
    std::string term_log = path("term.log");
    std::string go = path("go");
    std::string flooded = path("flooded");
    ravlet_run r = run(concat({"-H", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
                              child({"on-term", term_log, "out", "before\\n", "wait-file", go,
                                     "lines", "32000", "64", "note", flooded, "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log) == "before\n"; }, 10s));

    ASSERT_EQ(rename(log.c_str(), path("out.log.1").c_str()), 0);
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0) << std::strerror(errno);
    int reader = -1;
    if (c.reader) {
        reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(reader, -1) << std::strerror(errno);
    }
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    const std::string warning = std::string("ravlet: open: ") + c.reason + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(r.err_path) == warning; }, 10s))
        << "stderr: " << read_file(r.err_path);

    write_file(go, "");
    EXPECT_TRUE(wait_until([&] { return file_exists(flooded); }, 10s))
        << "the lines after the lost file were not dropped: the supervisor is stuck";
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 5s, &status)) << "the stop was held off";
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(read_file(term_log), "TERM " + std::to_string(command) + "\n");
    if (reader != -1) {
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "lines went into the FIFO";
        close(reader);
    }
    EXPECT_EQ(read_file(path("out.log.1")), "before\n");
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(r.err_path), warning + "ravlet: command exited with status 0; stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Readers, PlantedFifo, testing::ValuesIn(FIFOS),
                         [](const testing::TestParamInfo<fifo_case> &param) {
                             return std::string(param.param.label);
                         });

// The supervisor's standard output is its only sink, a pipe nobody reads,
// and the command floods it: the supervisor blocks on the sink, yet the
// first SIGTERM reaches the command, and a second one ends the supervisor
// at once with status 1, pidfiles removed.
TEST_F(Stop, StdoutPipeNobodyReadsHoldsNoStopOff) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string term_log = path("term.log");
    run_options options;
    options.stdout_fd = fds[1];
    ravlet_run r = run(concat({"-P", "s.pid", "-p", "c.pid"},
                              child({"on-term-stay", term_log, "lines", "1000000", "100"})),
                       options);
    close(fds[1]);
    ASSERT_EQ(r.status, 0) << r.err;
    supervisor = wait_pidfile("s.pid");
    command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    auto pipe_full = [&] {
        int held = 0;
        return ioctl(fds[0], FIONREAD, &held) == 0 && held > capacity - 4096 &&
               supervisor_waiting_for(supervisor) == supervisor_wait::descriptor;
    };
    ASSERT_TRUE(wait_until(pipe_full, 10s)) << "the supervisor never blocked on its sink";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const std::string noted = "TERM " + std::to_string(command) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 5s))
        << "the SIGTERM was held off while the sink blocked";
    EXPECT_TRUE(process_alive(supervisor)) << "ended before its command did";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 5s, &status)) << "the second SIGTERM was held off";
    EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
    EXPECT_EQ(read_file(term_log), noted);
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    close(fds[0]);
}

// The output file is a terminal (a pseudo-terminal's other side) that
// nobody reads, and the command floods it: the writes to it block, yet the
// first SIGTERM reaches the command, and a second ends the supervisor.
TEST_F(Stop, OutputTerminalNobodyReadsHoldsNoStopOff) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    std::string terminal = ptsname(master);
    std::string term_log = path("term.log");
    ravlet_run r = run(concat({"-P", "s.pid", "-p", "c.pid", "-o", terminal},
                              child({"on-term-stay", term_log, "lines", "1000000", "100"})));
    ASSERT_EQ(r.status, 0) << r.err;
    supervisor = wait_pidfile("s.pid");
    command = wait_pidfile("c.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);
    // The flood has reached the terminal, and the supervisor waits in a call.
    ASSERT_TRUE(wait_until(
        [&] {
            int held = 0;
            return ioctl(master, FIONREAD, &held) == 0 && held > 0 &&
                   proc_syscall(supervisor) != -1;
        },
        10s));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const std::string noted = "TERM " + std::to_string(command) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 5s))
        << "the SIGTERM was held off while the terminal blocked; the supervisor is in system call "
        << proc_syscall(supervisor);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 5s, &status)) << "the second SIGTERM was held off";
    EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
    EXPECT_FALSE(file_exists(path("s.pid")));
    close(master);
}

// `ravlet -P s.pid cmd | head -1`: the reader takes one line and goes away.
// The supervisor is not killed by SIGPIPE: it drops the rest, and ends with
// the command's status once the command has written everything and ended.
TEST_F(Stop, ReaderThatGoesAwayLeavesTheRunToEndCleanly) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    run_options options;
    options.stdout_fd = fds[1];
    ravlet_run r =
        run(concat({"-P", "s.pid"}, child({"lines", "5000", "100", "exit", "0"})), options);
    close(fds[1]);
    ASSERT_EQ(r.status, 0) << r.err;
    // The rest does not fit in the pipe: the supervisor waits on it.
    supervisor = read_pidfile(path("s.pid"));
    ASSERT_GT(supervisor, 0);
    std::string first;
    char buffer[4096];
    while (first.find('\n') == std::string::npos) {
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0) << std::strerror(errno);
        first.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    EXPECT_EQ(first.substr(0, first.find('\n') + 1), numbered_lines(1, 100));

    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0))
        << "wait status " << status
        << (WIFSIGNALED(status) ? std::string(", killed by ") + strsignal(WTERMSIG(status)) : "");
    EXPECT_FALSE(file_exists(path("s.pid")));
}

enum class ending {
    by_itself,       // the command is let go and ends with its own status
    command_killed,  // the test kills the command with SIGKILL
    stop,            // SIGTERM to the supervisor
    stop_in_delay,   // SIGTERM to the supervisor in the restart delay
    stop_twice,      // SIGTERM, and another once the command has been told
    killed_in_delay, // SIGKILL to the command, then SIGTERM to the supervisor in the delay
};

struct status_case {
    const char *label;
    std::vector<std::string> options; // besides the pidfiles and -o
    std::vector<std::string> actions; // "@go", "@log" stand for the files
    ending how;
    int status;           // the supervisor's
    std::string run_ends; // its standard error: the run-end lines, nothing else
};

void PrintTo(const status_case &c, std::ostream *os) {
    *os << c.label;
}

const status_case STATUSES[] = {
    {"command_exits_0",
     {},
     {"out", "ready\\n", "wait-file", "@go", "exit", "0"},
     ending::by_itself,
     0,
     "ravlet: command exited with status 0; stopping\n"},
    {"command_exits_3",
     {},
     {"out", "ready\\n", "wait-file", "@go", "exit", "3"},
     ending::by_itself,
     3,
     "ravlet: command exited with status 3; stopping\n"},
    {"command_killed_by_sigkill",
     {},
     {"out", "ready\\n", "wait"},
     ending::command_killed,
     128 + 9,
     "ravlet: command killed by signal 9 (KILL); stopping\n"},
    // The command dies of the SIGTERM; the stop was asked for, so 0.
    {"requested_stop",
     {},
     {"out", "ready\\n", "wait"},
     ending::stop,
     0,
     "ravlet: command killed by signal 15 (TERM); stopping\n"},
    // A stop after which the command ends by itself: no restart either.
    {"requested_stop_with_restart",
     {"-r"},
     {"on-term", "@log", "out", "ready\\n", "wait"},
     ending::stop,
     0,
     "ravlet: command exited with status 0; stopping\n"},
    {"stop_during_the_restart_delay",
     {"-R", "3600"},
     {"out", "ready\\n", "wait-file", "@go", "exit", "3"},
     ending::stop_in_delay,
     0,
     "ravlet: command exited with status 3; restarting in 3600 s\n"},
    {"killed_then_stop_during_the_delay",
     {"-R", "0x10"},
     {"out", "ready\\n", "wait"},
     ending::killed_in_delay,
     0,
     "ravlet: command killed by signal 9 (KILL); restarting in 16 s\n"},
    // The supervisor leaves at once, before the command has ended.
    {"second_sigterm",
     {},
     {"on-term-stay", "@log", "out", "ready\\n", "wait"},
     ending::stop_twice,
     1,
     ""},
};

class ExitStatus : public Stop, public testing::WithParamInterface<status_case> {};

TEST_P(ExitStatus, TellsHowTheRunEnded) {
    const status_case &c = GetParam();
    std::string go = path("go");
    std::string term_log = path("term.log");
    std::vector<std::string> actions;
    for (const std::string &a : c.actions) {
        actions.push_back(a == "@go" ? go : a == "@log" ? term_log : a);
    }
    start_ready(concat({"-P", "s.pid", "-p", "c.pid", "-o", "out"}, c.options), actions);
    if (HasFatalFailure()) {
        return;
    }
    switch (c.how) {
    case ending::by_itself:
        write_file(go, "");
        break;
    case ending::command_killed:
        ASSERT_EQ(kill(command, SIGKILL), 0);
        break;
    case ending::stop:
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        break;
    case ending::stop_in_delay:
        write_file(go, "");
        ASSERT_TRUE(wait_until([&] { return in_sleep_call(supervisor); }, 10s));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        break;
    case ending::killed_in_delay:
        ASSERT_EQ(kill(command, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return in_sleep_call(supervisor); }, 10s));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        break;
    case ending::stop_twice:
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return file_exists(term_log); }, 10s));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        break;
    }
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status;
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    // No ending is a failure to warn about; each run's end has its line.
    EXPECT_EQ(read_file(err_path), c.run_ends);
    // The output file holds the command's bytes only.
    EXPECT_EQ(read_file(path("out")), "ready\n");
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitStatus, testing::ValuesIn(STATUSES),
                         [](const testing::TestParamInfo<status_case> &param) {
                             return std::string(param.param.label);
                         });

} // namespace
