// How a supervised run ends, and every SIGTERM case. A stop lets the
// command finish: its clean-up runs and every line it writes meanwhile is
// kept, and the supervisor (and its pidfiles) stay until it has ended. A
// stopped command still hears the stop; a stop in a long restart delay ends
// at once; a sink that blocks or a reader that goes away never holds a stop
// off or kills the supervisor, and one that takes nothing gets 2 s before
// the rest is dropped; a second SIGTERM kills the command; a SIGTERM or
// SIGKILL during the start never makes it lie; a dead supervisor takes its
// command along; and the supervisor's status tells how the run ended.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cases.h"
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
        supervisor_start s = start_supervisor(concat(options, child(actions)));
        err_path = s.invoker.err_path;
        ASSERT_TRUE(s.started);
        supervisor = s.supervisor;
        command = s.command;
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
    supervisor_start s =
        start_supervisor({"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out", "sh", "-c", script});
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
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
        supervisor_start s =
            start_supervisor({"-f", "-P", "s." + tag, "-o", "out." + tag, "sh", "-c", script});
        ASSERT_TRUE(s.started);
        supervisor = s.supervisor;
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
// does, as the stream's last piece, ended with a newline in the file.
TEST_F(Stop, UnfinishedLineIsKeptAtTheStop) {
    std::string go = path("go");
    std::string script =
        "while [ ! -e " + go + " ]; do sleep .01; done; printf partial; kill -TERM $PPID; sleep 30";
    supervisor_start s = start_supervisor({"-f", "-P", "s.pid", "-o", "out", "sh", "-c", script});
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(read_file(path("out")), "partial\n");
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
// the command killed), the command hears one at most, and none is left.
TEST_F(Stop, TwoTermsInQuickSuccessionReachTheCommandOnce) {
    const int gaps_us[] = {0, 0, 20, 50, 100, 100, 200, 500};
    int round = 0;
    for (int gap : gaps_us) {
        round++;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(gap) + " us apart");
        std::string tag = std::to_string(round);
        std::string term_log = path("term." + tag);
        std::string go = path("go." + tag);
        supervisor_start s = start_supervisor(
            concat({"-P", "s." + tag, "-p", "c." + tag, "-o", "out." + tag},
                   child({"on-term-stay", term_log, "out", "ready\\n", "wait-file", go})));
        ASSERT_TRUE(s.started);
        supervisor = s.supervisor;
        command = s.command;
        ASSERT_TRUE(wait_until([&] { return read_file(path("out." + tag)) == "ready\n"; }, 10s));

        kill(supervisor, SIGTERM);
        // Spun rather than slept: a sleep this short would take far longer.
        auto second_at = std::chrono::steady_clock::now() + std::chrono::microseconds(gap);
        while (std::chrono::steady_clock::now() < second_at) {
        }
        kill(supervisor, SIGTERM);
        const std::string noted = "TERM " + std::to_string(command) + "\n";
        // Taken as one stop, the command is told and ends when let go; taken
        // as two, it is told and then killed, maybe before it could note it.
        auto told_or_gone = [&] { return !read_file(term_log).empty() || process_gone(command); };
        ASSERT_TRUE(wait_until(told_or_gone, 10s)) << "the command was neither told nor killed";
        write_file(go, "");
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, 0) || exited_with(status, 1)) << "wait status " << status;
        ASSERT_TRUE(wait_gone(command, 10s));
        std::string heard = read_file(term_log);
        EXPECT_TRUE(heard.empty() || heard == noted) << "the command heard more than one";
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
    supervisor_start s =
        start_supervisor(concat({"-H", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
                                child({"on-term", term_log, "out", "before\\n", "wait-file", go,
                                       "lines", "32000", "64", "note", flooded, "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    const ravlet_run &r = s.invoker;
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
    supervisor_start s =
        start_supervisor(concat({"-P", "s.pid", "-p", "c.pid"},
                                child({"on-term-stay", term_log, "lines", "1000000", "100"})),
                         options);
    close(fds[1]);
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
    // Its standard output full, and the command's pipe behind it: the
    // supervisor takes no more, held by its sink.
    ASSERT_TRUE(
        wait_until([&] { return pipe_full(getpid(), fds[0]) && pipe_full(command, 1); }, 10s))
        << "the supervisor never blocked on its sink";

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
    supervisor_start s =
        start_supervisor(concat({"-P", "s.pid", "-p", "c.pid", "-o", terminal},
                                child({"on-term-stay", term_log, "lines", "1000000", "100"})));
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
    // The flood has reached the terminal, and the command's pipe is full
    // behind it: the supervisor takes no more, held by the terminal.
    ASSERT_TRUE(wait_until(
        [&] {
            int held = 0;
            return ioctl(master, FIONREAD, &held) == 0 && held > 0 && pipe_full(command, 1);
        },
        10s));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    const std::string noted = "TERM " + std::to_string(command) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 5s))
        << "the SIGTERM was held off while the terminal blocked";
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
    supervisor_start s = start_supervisor(
        concat({"-P", "s.pid"}, child({"lines", "5000", "100", "exit", "0"})), options);
    close(fds[1]);
    ASSERT_TRUE(s.started);
    // The rest does not fit in the pipe: the supervisor waits on it.
    supervisor = s.supervisor;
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
     "ravlet: command exited with status 3; restarting in 3600 s\n"
     "ravlet: stop during the restart delay; stopping\n"},
    {"killed_then_stop_during_the_delay",
     {"-R", "0x10"},
     {"out", "ready\\n", "wait"},
     ending::killed_in_delay,
     0,
     "ravlet: command killed by signal 9 (KILL); restarting in 16 s\n"
     "ravlet: stop during the restart delay; stopping\n"},
    // The second SIGTERM kills the command, and the line says so.
    {"second_sigterm",
     {},
     {"on-term-stay", "@log", "out", "ready\\n", "wait"},
     ending::stop_twice,
     1,
     "ravlet: command killed by signal 9 (KILL) at a second SIGTERM; stopping\n"},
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
    // The run's end has been told, with the restart that follows.
    auto in_the_delay = [&] { return lines_holding(read_file(err_path), "; restarting in ") == 1; };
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
        ASSERT_TRUE(wait_until(in_the_delay, 10s));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        break;
    case ending::killed_in_delay:
        ASSERT_EQ(kill(command, SIGKILL), 0);
        ASSERT_TRUE(wait_until(in_the_delay, 10s));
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

// ---- SIGTERM in each state of the loop -------------------------------------

// Every child of this process has ended and been reaped: nothing a
// supervisor started outlived it.
bool no_children_left() {
    for (;;) {
        int status;
        pid_t got = waitpid(-1, &status, WNOHANG);
        if (got > 0) {
            continue;
        }
        return got == -1 && errno == ECHILD;
    }
}

enum class ready_when { line_relayed, stream_closed };

struct term_case {
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> actions; // after "note starts" and before the end
    ready_when ready;
    bool child_ends; // else it notes the SIGTERM and lives on
};

const term_case TERM_CASES[] = {
    {"relaying",
     {},
     {"on-term", "@log", "out", "ready\\n", "wait"},
     ready_when::line_relayed,
     true},
    {"relaying_with_restart",
     {"-R", "1"},
     {"on-term", "@log", "out", "ready\\n", "wait"},
     ready_when::line_relayed,
     true},
    {"relaying_a_command_that_lives_on",
     {},
     {"on-term-stay", "@log", "out", "ready\\n", "wait-file", "@go"},
     ready_when::line_relayed,
     false},
    {"waiting",
     {},
     {"on-term", "@log", "close-stdio", "note", "@closed", "wait"},
     ready_when::stream_closed,
     true},
    {"waiting_on_a_command_that_lives_on",
     {"-R", "1"},
     {"on-term-stay", "@log", "close-stdio", "note", "@closed", "wait-file", "@go"},
     ready_when::stream_closed,
     false},
};

class Term : public Stop, public testing::WithParamInterface<term_case> {};

// The supervisor passes SIGTERM on once and ends only once the command
// has: then with status 0 and both pidfiles gone. A command that lives on
// keeps it (and its pidfiles) there, until a second SIGTERM kills it and
// ends the supervisor at once with status 1.
TEST_P(Term, IsPassedOnOnceAndTheSupervisorEndsAfterTheCommand) {
    const term_case &c = GetParam();
    std::string term_log = path("term");
    std::string starts = path("starts");
    std::string go = path("go");
    std::string closed = path("closed");
    std::vector<std::string> actions = {"note", starts};
    for (const std::string &a : c.actions) {
        actions.push_back(a == "@log" ? term_log : a == "@go" ? go : a == "@closed" ? closed : a);
    }
    supervisor_start s = start_supervisor(concat(
        concat({"-P", "sup.pid", "-p", "child.pid", "-o", "out.log"}, c.options), child(actions)));
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
    if (c.ready == ready_when::line_relayed) {
        ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "ready\n"; }, 10s));
    } else {
        // Asleep once the end of stream has woken it: it has seen it, and
        // waits for the reaping.
        ASSERT_TRUE(wait_until([&] { return file_exists(closed) && sleeping(supervisor); }, 10s));
    }
    const std::string noted = "TERM " + std::to_string(command) + "\n";

    if (c.child_ends) {
        stop_supervisor(supervisor);
        EXPECT_TRUE(process_gone(command)) << "the supervisor ended before the command";
        EXPECT_EQ(read_file(term_log), noted);
    } else {
        long switches = voluntary_switches(supervisor);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 10s));
        ASSERT_TRUE(wait_until([&] { return took_signal(supervisor, SIGTERM, switches); }, 10s));
        EXPECT_TRUE(process_alive(supervisor)) << "ended before the command did";
        EXPECT_TRUE(file_exists(path("sup.pid")));
        EXPECT_EQ(read_pidfile(path("child.pid")), command);

        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
        EXPECT_EQ(read_file(term_log), noted) << "the second SIGTERM was passed on as one";
        // Killed and reaped before the end: no stop leaves the command running.
        EXPECT_TRUE(process_gone(command)) << "the command outlived its supervisor";
    }
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_FALSE(file_exists(path("child.pid")));
    EXPECT_EQ(read_file(starts), std::to_string(command) + "\n") << "a command was restarted";
    EXPECT_TRUE(no_children_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, Term, testing::ValuesIn(TERM_CASES),
                         [](const testing::TestParamInfo<term_case> &param) {
                             return std::string(param.param.label);
                         });

TEST_F(Stop, TermDuringTheRestartDelayStartsNoNewChild) {
    std::string starts = path("starts");
    ravlet_run r = run(concat({"-P", "sup.pid", "-p", "child.pid", "-R", "60"},
                              child({"note", starts, "exit", "0"})));
    ASSERT_EQ(r.status, 0) << r.err;
    supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);
    // In the delay: the run's end is told.
    ASSERT_TRUE(wait_until(
        [&] { return lines_holding(read_file(r.err_path), "; restarting in 60 s") == 1; }, 10s))
        << read_file(r.err_path);
    ASSERT_EQ(split_lines(read_file(starts)).size(), 1u);

    stop_supervisor(supervisor);
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_FALSE(file_exists(path("child.pid")));
    EXPECT_TRUE(no_children_left()) << "a child was started after the stop";
    EXPECT_EQ(split_lines(read_file(starts)).size(), 1u);
}

// A SIGTERM that lands while the supervisor starts up or spawns is passed to
// a child that has not reached the command yet; it must end that child as it
// would end the command. Whatever the moment, nothing may be left running.
TEST_F(Stop, TermAroundTheSpawnLeavesNoCommandRunning) {
    const int rounds = 30;
    for (int i = 0; i < rounds; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        std::string sup = path("sup." + std::to_string(i));
        pid_t invoker = start(concat({"-P", sup}, child({"wait"})));
        supervisor = 0;
        // As early as the pid can be known: spin rather than sleep.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((supervisor = read_pidfile(sup)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_GT(supervisor, 0);
        kill(supervisor, SIGTERM);
        ASSERT_TRUE(wait_gone(supervisor, 10s));
        ASSERT_TRUE(wait_gone(invoker, 10s));
        if (!wait_until(no_children_left, 10s)) {
            ADD_FAILURE() << "the command outlived its supervisor";
            return;
        }
    }
}

// ---- The start's own truth, and a supervisor that dies -----------------------

struct start_signal_case {
    const char *name;
    int signo;
    bool slowed_pidfile_write; // sent while a pwrite of the detached process is held up
    int rounds;
};

const start_signal_case START_SIGNALS[] = {
    {"sigterm_at_random", SIGTERM, false, 40},
    {"sigterm_in_a_slowed_pidfile_write", SIGTERM, true, 3},
    {"sigkill_at_random", SIGKILL, false, 40},
    {"sigkill_in_a_slowed_pidfile_write", SIGKILL, true, 2},
};

// The tracer's record shows a pwrite of `pid` begun and not yet ended: the
// call is being held up on its way in. The record has a line per call,
// "PID  pwrite64(args) = result", whose result comes when the call ends; a
// call that another process's interrupts ends on a "<... pwrite64
// resumed>" line of its own.
bool pwrite_held(const std::string &trace, pid_t pid) {
    bool held = false;
    for (const std::string &line : split_lines(trace)) {
        size_t after_pid = line.find_first_not_of("0123456789");
        if (after_pid == 0 || after_pid == std::string::npos ||
            std::atol(line.substr(0, after_pid).c_str()) != pid) {
            continue;
        }
        size_t call_at = line.find_first_not_of(' ', after_pid);
        if (call_at == std::string::npos) {
            continue;
        }
        std::string call = line.substr(call_at);
        if (call.rfind("pwrite64(", 0) == 0) {
            held = call.find(") = ") == std::string::npos;
        } else if (call.rfind("<... pwrite64 resumed>", 0) == 0) {
            held = false;
        }
    }
    return held;
}

class SignalDuringTheStart : public Stop, public testing::WithParamInterface<start_signal_case> {};

// A signal to the detached process at some moment of the start, from its
// first instructions to well after its report. The invoker either says the
// start succeeded (status 0), and then a SIGTERM's stop follows and leaves
// nothing, and a SIGKILL's dead supervisor takes its command along; or it
// says the start failed, and then nothing at all is left: no process, no
// pidfile.
TEST_P(SignalDuringTheStart, EitherSucceedsInFullOrLeavesNothing) {
    const start_signal_case &c = GetParam();
    if (c.slowed_pidfile_write && (under_wrapper() || access("/usr/bin/strace", X_OK) != 0)) {
        GTEST_SKIP() << "needs /usr/bin/strace, and no wrapper";
    }
    std::random_device seed_source;
    unsigned seed = seed_source();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    for (int round = 1; round <= c.rounds; round++) {
        int pause = pause_us(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", pause " + std::to_string(pause) +
                     " us, seed " + std::to_string(seed));
        std::string tag = std::to_string(round);
        std::vector<std::string> args =
            concat({"-P", "s." + tag, "-p", "c." + tag, "-o", "out." + tag}, child({"wait"}));
        std::string trace = path("trace." + tag);
        run_options options;
        if (c.slowed_pidfile_write) {
            // The pidfiles are filled with pwrite(2); every one the
            // detached process makes is held up for 0.8 s on its way in.
            options.program = "/usr/bin/strace";
            options.wrapped = false;
            // LeakSanitizer cannot work under a tracer, and ends the process.
            options.env = {"ASAN_OPTIONS=detect_leaks=0"};
            args = concat({"-f", "-qq", "-o", trace, "-e", "trace=pwrite64", "-e",
                           "inject=pwrite64:delay_enter=800000", ravlet_binary()},
                          args);
        }
        pid_t root = start(args, options);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        pid_t invoker = c.slowed_pidfile_write ? 0 : root;
        pid_t detached = 0;
        // Spun rather than slept: the earliest moments are the point.
        while (detached == 0 && std::chrono::steady_clock::now() < deadline) {
            // strace forks short-lived probes of its own before the invoker.
            if (c.slowed_pidfile_write) {
                invoker = first_child_of(root);
            }
            if (invoker != 0) {
                detached = first_child_of(invoker);
            }
            if (detached == 0 && !c.slowed_pidfile_write) {
                detached = read_pidfile(path("s." + tag)); // the invoker may be gone already
            }
        }
        ASSERT_GT(detached, 0) << "no detached process was seen; ravlet's standard error: "
                               << read_file(path("ravlet.stderr." + std::to_string(run_count)));
        if (c.slowed_pidfile_write) {
            ASSERT_TRUE(wait_until([&] { return pwrite_held(read_file(trace), detached); }, 10s))
                << "the pidfile write was never seen: " << read_file(trace);
        } else {
            auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(pause);
            while (std::chrono::steady_clock::now() < at) {
            }
        }
        ASSERT_EQ(kill(detached, c.signo), 0);

        int status = 0;
        ASSERT_TRUE(wait_gone(root, 20s, &status)) << "the invoker did not return";
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        std::string err;
        for (const std::string &line :
             split_lines(read_file(path("ravlet.stderr." + std::to_string(run_count))))) {
            // strace's own words about the process it lost are not ravlet's.
            if (line.rfind("/usr/bin/strace: ", 0) != 0) {
                err += line + "\n";
            }
        }
        if (WEXITSTATUS(status) == 0) {
            if (c.signo == SIGTERM) {
                int supervisor_status = 0;
                ASSERT_TRUE(wait_gone(detached, 10s, &supervisor_status))
                    << "the SIGTERM taken during the start was never acted on";
                EXPECT_TRUE(exited_with(supervisor_status, 0))
                    << "the supervisor ended by wait status " << supervisor_status
                    << " instead of a stop";
                EXPECT_FALSE(file_exists(path("s." + tag))) << read_file(path("s." + tag));
                EXPECT_FALSE(file_exists(path("c." + tag))) << read_file(path("c." + tag));
            } else {
                // Nobody was left to empty them: they still show what the
                // success report vouched for, both pids in full.
                EXPECT_EQ(read_file(path("s." + tag)), std::to_string(detached) + "\n");
                EXPECT_GT(read_pidfile(path("c." + tag)), 0)
                    << "the start succeeded without a command: c.pid holds '"
                    << read_file(path("c." + tag)) << "'";
            }
            EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 2s))
                << "a process outlived the " << strsignal(c.signo) << ": "
                << proc_cmdline(live_children().empty() ? 0 : live_children().front());
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            EXPECT_EQ(err.rfind("ravlet: start-up failed: ", 0), 0u) << err;
            if (c.signo == SIGKILL) {
                EXPECT_EQ(err, "ravlet: start-up failed: the supervisor ended before the "
                               "command started\n");
            }
            EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 2s))
                << "a process was left by a failed start";
            EXPECT_FALSE(file_exists(path("s." + tag))) << read_file(path("s." + tag));
            EXPECT_FALSE(file_exists(path("c." + tag))) << read_file(path("c." + tag));
        }
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, SignalDuringTheStart, testing::ValuesIn(START_SIGNALS),
                         case_name());

struct dying_case {
    const char *name;
    std::vector<std::string> options;
    bool needs_root;
};

const dying_case DYING_SUPERVISORS[] = {
    {"relaying", {"-o", "out"}, false},
    // The request to the kernel survives only if made after the switch of
    // user, which clears it.
    {"command_runs_as_another_user", {"-o", "out", "-u", "nobody"}, true},
    {"in_the_middle_of_a_stop", {"-o", "out"}, false},
};

class SupervisorKilled : public Stop, public testing::WithParamInterface<dying_case> {};

// SIGKILL of the supervisor (as by the out-of-memory killer, or a stop that
// ran out of patience): the command is gone within a second, even one that
// ignores SIGTERM and is in the middle of a stop.
TEST_P(SupervisorKilled, TakesTheCommandAlongWithinASecond) {
    const dying_case &c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the command as another user";
    }
    std::string term_log = path("term.log");
    start_ready(concat({"-P", "s.pid", "-p", "c.pid"}, c.options),
                {"ignore", "15", "out", "ready\\n", "wait"});
    if (HasFatalFailure()) {
        return;
    }
    if (std::string(c.name) == "in_the_middle_of_a_stop") {
        long switches = voluntary_switches(supervisor);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return took_signal(supervisor, SIGTERM, switches); }, 10s));
        ASSERT_TRUE(process_alive(command));
    }
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(supervisor, 5s));
    EXPECT_TRUE(wait_gone(command, 1s)) << "the command outlived its supervisor";
}

INSTANTIATE_TEST_SUITE_P(Supervisors, SupervisorKilled, testing::ValuesIn(DYING_SUPERVISORS),
                         case_name());

// ---- A command that ignores SIGTERM ------------------------------------------

enum class stopped_by {
    start_stop_daemon, // an init script's stop: TERM, 1 s, KILL, 1 s
    second_sigterm,
};

struct stubborn_case {
    const char *name;
    stopped_by how;
};

const stubborn_case STUBBORN[] = {
    {"start_stop_daemon_retry", stopped_by::start_stop_daemon},
    {"second_sigterm", stopped_by::second_sigterm},
};

class StubbornCommand : public Stop, public testing::WithParamInterface<stubborn_case> {
  protected:
    // The command: notes the SIGTERM it gets and runs on.
    void start_stubborn(const std::string &term_log) {
        start_ready({"-P", "s.pid", "-p", "c.pid", "-o", "out"},
                    {"on-term-stay", term_log, "out", "ready\\n", "wait"});
    }
};

// Whatever ends the stop, nothing is left running after it, and the next
// start from the same pidfiles succeeds with a single copy of the command.
TEST_P(StubbornCommand, StopLeavesNothingAndTheNextStartRunsOneCopy) {
    const stubborn_case &c = GetParam();
    const char *daemon_tool = "/sbin/start-stop-daemon";
    if (c.how == stopped_by::start_stop_daemon && access(daemon_tool, X_OK) != 0) {
        GTEST_SKIP() << daemon_tool << " is missing (Debian package dpkg)";
    }
    std::string term_log = path("term.log");
    start_stubborn(term_log);
    if (HasFatalFailure()) {
        return;
    }
    const std::string noted = "TERM " + std::to_string(command) + "\n";
    int status = 0;
    if (c.how == stopped_by::start_stop_daemon) {
        run_options options;
        options.program = daemon_tool;
        options.wrapped = false;
        pid_t stop =
            start({"--stop", "--pidfile", path("s.pid"), "--retry", "TERM/1/KILL/1"}, options);
        // The supervisor is our child: reaped here at once, as init would,
        // so that it does not linger as a zombie the tool takes for running.
        ASSERT_TRUE(wait_until(
            [&] {
                process_gone(supervisor);
                return waitpid(stop, &status, WNOHANG) == stop;
            },
            20s));
        EXPECT_TRUE(exited_with(status, 0))
            << "start-stop-daemon: wait status " << status << ": "
            << read_file(path("ravlet.stderr." + std::to_string(run_count)));
        ASSERT_TRUE(wait_gone(supervisor, 5s));
    } else {
        long switches = voluntary_switches(supervisor);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return read_file(term_log) == noted; }, 10s));
        ASSERT_TRUE(wait_until([&] { return took_signal(supervisor, SIGTERM, switches); }, 10s));
        ASSERT_TRUE(process_alive(command));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_gone(supervisor, 5s, &status));
        EXPECT_TRUE(exited_with(status, 1)) << "wait status " << status;
        EXPECT_FALSE(file_exists(path("s.pid")));
        EXPECT_FALSE(file_exists(path("c.pid")));
        // Reaped by the supervisor before it ended.
        EXPECT_TRUE(process_gone(command)) << "the command outlived the second SIGTERM";
    }
    EXPECT_EQ(read_file(term_log), noted);
    EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 1s))
        << "left running: " << proc_cmdline(live_children().empty() ? 0 : live_children().front());

    pid_t first_command = command;
    std::string first_log = path("term.1.log");
    ASSERT_EQ(rename(term_log.c_str(), first_log.c_str()), 0);
    ASSERT_EQ(unlink(path("out").c_str()), 0);
    start_stubborn(term_log);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_NE(command, first_command);
    // A command left by the first start would have come back to us.
    EXPECT_EQ(live_children(), std::vector<pid_t>{supervisor})
        << "a copy of the command runs beside the new one";
    EXPECT_TRUE(process_alive(command));
}

INSTANTIATE_TEST_SUITE_P(Stops, StubbornCommand, testing::ValuesIn(STUBBORN), case_name());

// ---- A stop against sinks that take nothing ----------------------------------

enum class dead_sink {
    stdout_fifo,            // standard output is a FIFO whose reader never reads
    stdout_and_stderr_fifo, // standard error too: the supervisor's own lines cannot go out
    never_reading_logger,   // syslog only, and the logger never reads
};

struct dead_sink_case {
    const char *name;
    dead_sink sink;
    int status;          // the supervisor's
    const char *warning; // its one line on standard error, as a pattern
};

const dead_sink_case DEAD_SINKS[] = {
    {"stdout_to_a_fifo_nobody_reads", dead_sink::stdout_fifo, 1,
     "ravlet: dropped [0-9]+ bytes for standard output"},
    // Its warnings are lost in the full FIFO, and must not hold it either.
    {"stdout_and_stderr_to_a_fifo_nobody_reads", dead_sink::stdout_and_stderr_fifo, 1, nullptr},
    // A logger that takes nothing is skipped after a second, stop or not,
    // so it holds no stop off: its loss is the logger's rule, not the
    // stop's, and is told as such.
    {"logger_that_never_reads", dead_sink::never_reading_logger, 0,
     "ravlet: syslog: [1-9][0-9]* messages dropped while the system logger was not reading"},
};

class DeadSink : public Stop, public testing::WithParamInterface<dead_sink_case> {};

// The command floods a sink that takes nothing and is killed by the stop's
// SIGTERM at once. The supervisor gives the sink 2 s at most, then drops
// the rest with one warning that says what it dropped, pidfiles removed:
// within 3 s of the command's end.
TEST_P(DeadSink, StopEndsSoonAfterTheCommandAndSaysWhatItDropped) {
    const dead_sink_case &c = GetParam();
    run_options options;
    std::vector<std::string> sink_options;
    int reader = -1;
    if (c.sink != dead_sink::never_reading_logger) {
        std::string fifo = path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(reader, -1) << std::strerror(errno);
        options.stdout_fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(options.stdout_fd, -1) << std::strerror(errno);
        if (c.sink == dead_sink::stdout_and_stderr_fifo) {
            options.stderr_fd = options.stdout_fd;
        }
    } else {
        make_private_dev_log();
        if (IsSkipped()) {
            return;
        }
        sink_options = {"-S"};
    }
    supervisor_start s =
        start_supervisor(concat(concat({"-P", "s.pid", "-p", "c.pid"}, sink_options),
                                child({"lines", "100000000", "100"})),
                         options);
    if (options.stdout_fd != -1) {
        close(options.stdout_fd);
    }
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
    const ravlet_run &r = s.invoker;
    // The command's pipe full: the supervisor takes no more, held by its sink.
    ASSERT_TRUE(wait_until([&] { return pipe_full(command, 1); }, 10s)) << "the sink never filled";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return process_gone(command); }, 5s))
        << "the command did not die of the SIGTERM";
    int status = 0;
    EXPECT_TRUE(wait_gone(supervisor, 3s, &status))
        << "the supervisor still runs 3 s after its command ended";
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status;
    EXPECT_FALSE(file_exists(path("s.pid")));
    EXPECT_FALSE(file_exists(path("c.pid")));
    if (c.warning != nullptr) {
        std::string err = read_file(r.err_path);
        std::regex warning(
            std::string("^ravlet: command killed by signal 15 \\(TERM\\); stopping\n") + c.warning +
            "\n$");
        EXPECT_TRUE(std::regex_match(err, warning)) << "stderr: " << err;
    }
    if (reader != -1) {
        close(reader);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, DeadSink, testing::ValuesIn(DEAD_SINKS), case_name());

// The command ends at the stop, but a grandchild it left behind keeps
// flooding the pipe, into a standard output read slowly. The supervisor
// relays at most what the pipe held when it reaped the command, and does
// not wait for the grandchild's later lines: the stop ends within 3 s of
// the command's end (2 s of patience for a sink that lags, and then
// whatever is left is dropped and said so).
TEST_F(Stop, GrandchildFloodingThePipeHoldsNoStopOff) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string flooder_pidfile = path("flooder");
    std::string term_log = path("term.log");
    run_options options;
    options.stdout_fd = fds[1];
    supervisor_start s = start_supervisor(
        concat({"-P", "s.pid", "-p", "c.pid"},
               child({"flood-child", flooder_pidfile, "100", "on-term", term_log, "wait"})),
        options);
    close(fds[1]);
    ASSERT_TRUE(s.started);
    supervisor = s.supervisor;
    command = s.command;
    const ravlet_run &r = s.invoker;
    ASSERT_TRUE(wait_until([&] { return read_pidfile(flooder_pidfile) > 0; }, 10s));
    pid_t flooder = read_pidfile(flooder_pidfile);

    // A reader slower than the flood: a page every millisecond.
    std::atomic<bool> reading{true};
    std::atomic<long> taken{0};
    std::thread slow_reader([&] {
        char page[4096];
        while (reading) {
            pollfd readable{fds[0], POLLIN, 0};
            if (poll(&readable, 1, 10) != 1) {
                continue;
            }
            ssize_t got = read(fds[0], page, sizeof page);
            if (got <= 0) {
                break;
            }
            taken += got;
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return taken > 1000000; }, 20s)) << "the flood never flowed";

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(command); }, 5s))
        << "the command did not end at the stop";
    int status = 0;
    EXPECT_TRUE(wait_gone(supervisor, 3s, &status)) << "the stop waits for the grandchild's flood";
    bool ended = wait_gone(supervisor, 10s, &status);
    kill(flooder, SIGKILL);
    reading = false;
    slow_reader.join();
    close(fds[0]);
    ASSERT_TRUE(ended);
    std::string err = read_file(r.err_path);
    // The command handles the SIGTERM and exits 0.
    const std::string run_end = "ravlet: command exited with status 0; stopping\n";
    if (exited_with(status, 1)) {
        EXPECT_TRUE(std::regex_match(
            err, std::regex("^" + run_end + "ravlet: dropped [0-9]+ bytes for standard output\n$")))
            << "stderr: " << err;
    } else {
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(err, run_end);
    }
    EXPECT_FALSE(file_exists(path("s.pid")));
}

} // namespace
