// The supervisor relaying a command's output and following its run: where
// each output mask sends the streams, the standard-output sink, the waiting
// for a child that went quiet or handed its pipe on, the reaping of a child
// that ends at once, and the supervisor asleep in the kernel while idle.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"

namespace {

// What shows a process has run at all: its switches into and out of the
// CPU, and the CPU time it has been given (utime and stime of its stat).
std::string run_counters(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t paren = stat.rfind(')');
    std::istringstream in(paren == std::string::npos ? "" : stat.substr(paren + 2));
    std::string field;
    while (in >> field) {
        fields.push_back(field);
    }
    // utime and stime are fields 14 and 15 of stat, counted from 1.
    std::string times = fields.size() > 12 ? fields[11] + " " + fields[12] : "?";
    return "voluntary=" + proc_status_field(pid, "voluntary_ctxt_switches") +
           " nonvoluntary=" + proc_status_field(pid, "nonvoluntary_ctxt_switches") +
           " times=" + times;
}

struct finished_run {
    std::string out; // the supervisor's standard output, read through a pipe
    std::string err; // its standard error
    int status = -1; // its wait status
    bool ended = false;
};

class Supervision : public E2ETest {
  protected:
    // Runs a supervisor whose standard output is a pipe and waits for it to
    // end on its own: the pipe reaches end of stream once the supervisor and
    // everything it started have closed it, and the supervisor, reparented
    // to this process, is the one left to reap.
    finished_run run_to_end(const std::vector<std::string> &args) {
        finished_run result;
        int fds[2];
        if (pipe(fds) == -1) {
            ADD_FAILURE() << "pipe";
            return result;
        }
        run_options options;
        options.stdout_fd = fds[1];
        ravlet_run r = run(args, options);
        close(fds[1]);
        EXPECT_EQ(r.status, 0) << r.err;
        bool eof = read_until_eof(fds[0], &result.out, 20s);
        close(fds[0]);
        EXPECT_TRUE(eof) << "the supervisor's stdout stayed open";
        result.ended = wait_until(
            [&] {
                int st = 0;
                pid_t got = waitpid(-1, &st, WNOHANG);
                if (got > 0) {
                    result.status = st;
                }
                return got > 0;
            },
            10s);
        result.err = read_file(r.err_path);
        return result;
    }
};

// Test names from the case labels, which are identifiers already.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &param) {
    return param.param.label;
}

struct mask_case {
    const char *label;
    const char *mask;
    const char *in_file;   // what the output file receives
    const char *on_stdout; // what the command writes to the supervisor's stdout
    const char *on_stderr; // ... and to its stderr, before the supervisor's run-end line
};

const mask_case MASK_CASES[] = {
    {"mask_0", "0", "", "to-out\n", "to-err\n"},
    {"mask_1", "1", "to-out\n", "", "to-err\n"},
    {"mask_2", "2", "to-err\n", "to-out\n", ""},
    {"mask_3", "3", "to-out\nto-err\n", "", ""},
};

const char RUN_ENDS[] = "ravlet: command exited with status 0; stopping\n";

class OutputMask : public Supervision, public testing::WithParamInterface<mask_case> {};

TEST_P(OutputMask, ChoosesWhichStreamsAreCaptured) {
    const mask_case &c = GetParam();
    std::string go = path("go");
    supervisor_start s =
        start_supervisor(concat({"-m", c.mask, "-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
                                child({"out", "to-out\\n", "err", "to-err\\n", "wait-file", go})));
    ASSERT_TRUE(s.started);
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(s.supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "the command's own status, " << status;
    EXPECT_EQ(read_file(path("out.log")), c.in_file);
    EXPECT_EQ(read_file(s.invoker.out_path), c.on_stdout);
    EXPECT_EQ(read_file(s.invoker.err_path), std::string(c.on_stderr) + RUN_ENDS);
}

INSTANTIATE_TEST_SUITE_P(Supervision, OutputMask, testing::ValuesIn(MASK_CASES),
                         case_name<mask_case>);

struct exec_failure_case {
    const char *label;
    std::vector<std::string> options; // the mask and the sinks
    // Where the failed starts' messages go, and where the line of the
    // first run does: "out.log", or the supervisor's "stdout" or "stderr".
    const char *messages_in;
    const char *first_line_in;
};

const exec_failure_case EXEC_FAILURE_CASES[] = {
    {"mask_1", {"-m", "1", "-o", "out.log"}, "stderr", "out.log"},
    {"mask_2", {"-m", "2", "-o", "out.log"}, "out.log", "stdout"},
    {"mask_3", {"-m", "3", "-o", "out.log"}, "out.log", "out.log"},
    // The supervisor's standard output is a buffered stream: what it holds
    // when a child is forked must never come out again through that child.
    {"stdout_sink", {}, "stdout", "stdout"},
};

// The lines of one of the files, sorted: the supervisor's run-end lines,
// the first run's line, and the rest.
struct sorted_lines {
    std::vector<std::string> run_ends;
    std::vector<std::string> first;
    std::vector<std::string> rest;
};

sorted_lines sort_lines(const std::string &text) {
    sorted_lines sorted;
    for (const std::string &line : whole_lines(text)) {
        bool run_end =
            line.rfind("ravlet: command ", 0) == 0 || line.rfind("ravlet: stop during ", 0) == 0;
        (run_end ? sorted.run_ends : line == "run" ? sorted.first : sorted.rest).push_back(line);
    }
    return sorted;
}

class ExecFailureAtARestart : public Supervision,
                              public testing::WithParamInterface<exec_failure_case> {};

// The command vanishes after its first run: each restart's exec failure is
// the child's to report, once, on its standard error, which the mask may
// have connected to the pipe; the restarts go on after each delay.
TEST_P(ExecFailureAtARestart, IsToldWhereStderrGoesOncePerStart) {
    const exec_failure_case &c = GetParam();
    std::string command = path("cmd");
    std::string go = path("go");
    ASSERT_TRUE(copy_test_child(command));
    supervisor_start s =
        start_supervisor(concat(concat({"-R", "1", "-P", "sup.pid", "-p", "child.pid"}, c.options),
                                {command, "out", "run\\n", "wait-file", go}));
    ASSERT_TRUE(s.started);
    const ravlet_run &r = s.invoker;
    ASSERT_EQ(unlink(command.c_str()), 0);
    write_file(go, "");

    auto file_of = [&](const std::string &name) {
        return name == "stdout" ? r.out_path : name == "stderr" ? r.err_path : path(name);
    };
    ASSERT_TRUE(wait_until(
        [&] { return sort_lines(read_file(file_of(c.messages_in))).rest.size() >= 2; }, 10s))
        << "two failed restarts, have: " << read_file(file_of(c.messages_in));
    stop_supervisor(s.supervisor);

    const std::string message = "ravlet: " + command + ": No such file or directory";
    std::vector<std::string> messages;
    std::vector<std::string> ends;
    for (const char *name : {"out.log", "stdout", "stderr"}) {
        SCOPED_TRACE(name);
        sorted_lines lines = sort_lines(read_file(file_of(name)));
        EXPECT_EQ(lines.first.size(), name == std::string(c.first_line_in) ? 1u : 0u)
            << "the first run's line, once, where it belongs";
        if (name == std::string(c.messages_in)) {
            messages = lines.rest;
        } else {
            EXPECT_EQ(lines.rest, std::vector<std::string>{});
        }
        if (name == std::string("stderr")) {
            ends = lines.run_ends;
        } else {
            EXPECT_EQ(lines.run_ends, std::vector<std::string>{});
        }
    }
    for (const std::string &line : messages) {
        EXPECT_EQ(line, message);
    }
    // The first run ended by itself, each failed start with 127; the stop
    // came in a delay or while a failed start was being reaped.
    ASSERT_GE(ends.size(), 3u) << read_file(r.err_path);
    // A stop in the delay has a line of its own, of no run.
    size_t runs = ends.size() - (ends.back().rfind("ravlet: stop during ", 0) == 0 ? 1 : 0);
    EXPECT_EQ(messages.size(), runs - 1) << "one message per failed start";
    EXPECT_EQ(ends[0], "ravlet: command exited with status 0; restarting in 1 s");
    for (size_t i = 1; i < ends.size(); i++) {
        if (i + 1 < ends.size() || ends[i].find("; stopping") == std::string::npos) {
            EXPECT_EQ(ends[i], "ravlet: command exited with status 127; restarting in 1 s") << i;
        } else if (ends[i].find("restart delay") != std::string::npos) {
            EXPECT_EQ(ends[i], "ravlet: stop during the restart delay; stopping");
        } else {
            EXPECT_EQ(ends[i], "ravlet: command exited with status 127; stopping");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Supervision, ExecFailureAtARestart, testing::ValuesIn(EXEC_FAILURE_CASES),
                         case_name<exec_failure_case>);

struct stdout_sink_case {
    const char *label;
    std::vector<std::string> options;
    bool printed;
};

const stdout_sink_case STDOUT_SINK_CASES[] = {
    {"keeps_stdio", {"-p", "child.pid"}, true},
    {"redirected_stdio", {"-f", "-p", "child.pid"}, false},
};

class WithoutOtherSinks : public Supervision,
                          public testing::WithParamInterface<stdout_sink_case> {};

// More than a pipe holds: the command can only finish when the supervisor
// reads everything, whether it prints it or drops it.
TEST_P(WithoutOtherSinks, LinesGoToStdoutUnlessDetachedFromIt) {
    const stdout_sink_case &c = GetParam();
    const std::string lines = numbered_lines(3000, 64);
    finished_run end = run_to_end(concat(c.options, child({"lines", "3000", "64"})));
    ASSERT_TRUE(end.ended);
    EXPECT_TRUE(exited_with(end.status, 0)) << end.status;
    EXPECT_EQ(end.out.size(), c.printed ? lines.size() : 0u);
    EXPECT_TRUE(end.out == (c.printed ? lines : "")) << "stdout differs";
    EXPECT_EQ(end.err, c.printed ? RUN_ENDS : "");
}

INSTANTIATE_TEST_SUITE_P(Supervision, WithoutOtherSinks, testing::ValuesIn(STDOUT_SINK_CASES),
                         case_name<stdout_sink_case>);

struct quiet_child_case {
    const char *label;
    std::vector<std::string> options;
    bool restarts;
};

const quiet_child_case QUIET_CHILD_CASES[] = {
    {"no_restart", {}, false},
    {"restart", {"-R", "1"}, true},
};

class ChildThatClosedItsOutput : public Supervision,
                                 public testing::WithParamInterface<quiet_child_case> {};

// The command closes its end of the pipe but lives on: the run is not over
// until it has been reaped.
TEST_P(ChildThatClosedItsOutput, HoldsTheSupervisorUntilItExits) {
    const quiet_child_case &c = GetParam();
    std::string starts = path("starts");
    std::string go = path("go");
    std::string closed = path("closed");
    supervisor_start s = start_supervisor(
        concat(concat({"-P", "sup.pid", "-p", "child.pid"}, c.options),
               child({"note", starts, "close-stdio", "note", closed, "wait-file", go})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t first = s.command;
    // Asleep once the end of stream has woken it: it has seen it, and waits
    // for the reaping.
    EXPECT_TRUE(wait_until([&] { return file_exists(closed) && sleeping(supervisor); }, 10s));
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_TRUE(process_alive(first));
    EXPECT_EQ(split_lines(read_file(starts)).size(), 1u);

    write_file(go, "");
    if (c.restarts) {
        ASSERT_TRUE(wait_until([&] { return split_lines(read_file(starts)).size() >= 2; }, 10s));
        std::vector<std::string> noted = split_lines(read_file(starts));
        EXPECT_EQ(noted[0], std::to_string(first));
        EXPECT_NE(noted[1], noted[0]);
        EXPECT_TRUE(process_alive(supervisor));
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    }
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_FALSE(file_exists(path("child.pid")));
}

INSTANTIATE_TEST_SUITE_P(Supervision, ChildThatClosedItsOutput,
                         testing::ValuesIn(QUIET_CHILD_CASES), case_name<quiet_child_case>);

// The command hands its pipe to a process of its own and exits: the stream
// is still open, so the supervisor goes on relaying what that process writes.
TEST_F(Supervision, GrandchildHoldingThePipeKeepsItRelaying) {
    std::string go = path("go");
    // The command ends at once: its pid is never waited for.
    ravlet_run r = run(concat({"-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
                              child({"out", "from child\\n", "fork-rest", "pidfile", path("gc.pid"),
                                     "wait-file", go, "out", "from grandchild\\n"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    pid_t grandchild = wait_pidfile("gc.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(grandchild, 0);
    // The command itself has ended and is no longer named; its end has been
    // taken in, and the supervisor waits on.
    EXPECT_TRUE(wait_until([&] { return read_file(path("child.pid")).empty(); }, 10s));
    EXPECT_TRUE(wait_until([&] { return sleeping(supervisor); }, 10s));
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_EQ(read_file(path("out.log")), "from child\n");

    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(path("out.log")), "from child\nfrom grandchild\n");
    EXPECT_TRUE(wait_gone(grandchild, 10s));
}

// A child may end before its pid is stored; it must still count as reaped,
// or the supervisor waits for ever after the end of stream.
TEST_F(Supervision, ChildThatEndsAtOnceIsReapedEveryTime) {
    // The window is narrow and needs many rounds natively; under valgrind
    // each round is slow and a few show what memcheck is there to see.
    const int runs = under_wrapper() ? 20 : 200;
    int hung = 0;
    int wrong_status = 0;
    for (int i = 0; i < runs && hung == 0; i++) {
        finished_run end = run_to_end(concat({"-p", "x"}, child({"exit", "0"})));
        if (!end.ended) {
            hung++;
        } else if (!exited_with(end.status, 0)) {
            wrong_status++;
        }
    }
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(wrong_status, 0);
    EXPECT_FALSE(file_exists(path("x")));
}

struct idle_case {
    const char *label;
    std::vector<std::string> options;
    std::vector<std::string> actions; // "@closed" stands for the file
    // What shows the supervisor has had its last work to do: `text` in
    // `file` ("stderr" is the supervisor's standard error).
    const char *file;
    const char *text;
    bool child_lives;
};

const idle_case IDLE_CASES[] = {
    {"relaying_a_quiet_child",
     {"-o", "out.log"},
     {"out", "ready\\n", "wait"},
     "out.log",
     "ready\n",
     true},
    // Taking SIGHUP over changes nothing while none comes.
    {"relaying_a_quiet_child_reopening_on_hup",
     {"-o", "out.log", "-H"},
     {"out", "ready\\n", "wait"},
     "out.log",
     "ready\n",
     true},
    {"waiting_for_the_reaping",
     {},
     {"close-stdio", "note", "@closed", "wait"},
     "closed",
     "\n",
     true},
    {"sleeping_before_a_restart",
     {"-R", "60"},
     {"exit", "0"},
     "stderr",
     "restarting in 60 s\n",
     false},
};

class IdleSupervisor : public Supervision, public testing::WithParamInterface<idle_case> {};

// No timer and no polling: while nothing happens the supervisor is not
// scheduled at all, whatever it waits on.
TEST_P(IdleSupervisor, SleepsInTheKernel) {
    const idle_case &c = GetParam();
    // A command that ends at once has no pid to wait for.
    std::vector<std::string> pidfiles = {"-P", "sup.pid"};
    if (c.child_lives) {
        pidfiles = concat(pidfiles, {"-p", "child.pid"});
    }
    std::vector<std::string> actions;
    for (const std::string &a : c.actions) {
        actions.push_back(a == "@closed" ? path("closed") : a);
    }
    supervisor_start s = start_supervisor(concat(concat(pidfiles, c.options), child(actions)));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    std::string file = c.file == std::string("stderr") ? s.invoker.err_path : path(c.file);
    // Asleep after its last work: idle from here on.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(file).find(c.text) != std::string::npos && sleeping(supervisor); },
        10s))
        << c.file << " holds: " << read_file(file);
    std::string before = run_counters(supervisor);
    // The length of the watch is no claim about speed: any wake-up at all
    // in it is a fault.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run_counters(supervisor), before) << "the supervisor ran while idle";
    EXPECT_TRUE(sleeping(supervisor));
    std::string wchan = read_file("/proc/" + std::to_string(supervisor) + "/wchan");
    EXPECT_FALSE(wchan.empty() || wchan == "0") << wchan;
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Supervision, IdleSupervisor, testing::ValuesIn(IDLE_CASES),
                         case_name<idle_case>);

} // namespace
