// Signals sent to a running supervisor other than SIGTERM (whose cases are
// with the stops): SIGCHLD without a child to reap or from a child that
// stopped, SIGHUP with and without the reopening it asks for, and what the
// command inherits of signal mask, dispositions and out-of-memory protection.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// The hexadecimal signal sets of /proc/PID/status.
unsigned long long signal_set(const std::string &hex) {
    return std::strtoull(hex.c_str(), nullptr, 16);
}

unsigned long long bit(int signo) {
    return 1ULL << (signo - 1);
}

// Gives the processes started meanwhile the dispositions the test asks for,
// and puts this process's own back afterwards.
class inherited_dispositions {
  public:
    inherited_dispositions(const std::vector<int> &ignored, const std::vector<int> &defaulted) {
        for (int signo : ignored) {
            set(signo, SIG_IGN);
        }
        for (int signo : defaulted) {
            set(signo, SIG_DFL);
        }
    }
    ~inherited_dispositions() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            sigaction(it->first, &it->second, nullptr);
        }
    }
    inherited_dispositions(const inherited_dispositions &) = delete;
    inherited_dispositions &operator=(const inherited_dispositions &) = delete;

  private:
    void set(int signo, void (*handler)(int)) {
        struct sigaction action {};
        struct sigaction old {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, &old);
        saved.emplace_back(signo, old);
    }
    std::vector<std::pair<int, struct sigaction>> saved;
};

class Signals : public E2ETest {};

// Test names from the case labels, which are identifiers already.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &param) {
    return param.param.label;
}

// A SIGCHLD with no child to reap (sent by hand, in the delay before a
// restart) finds nothing: the delay goes on, and nothing is said of it.
TEST_F(Signals, ChldWithNothingToReapChangesNothing) {
    std::string starts = path("starts");
    supervisor_start s = start_supervisor(
        concat({"-P", "sup.pid", "-R", "60"}, child({"note", starts, "exit", "0"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;
    // In the delay: the run's end is told, its command reaped.
    const std::string run_end = "ravlet: command exited with status 0; restarting in 60 s\n";
    ASSERT_TRUE(wait_until([&] { return read_file(r.err_path) == run_end; }, 10s))
        << "stderr: " << read_file(r.err_path);

    ASSERT_EQ(kill(supervisor, SIGCHLD), 0);
    // Nothing is said of it, and the delay goes on.
    EXPECT_TRUE(wait_until([&] { return sleeping(supervisor); }, 10s));
    EXPECT_EQ(read_file(r.err_path), run_end);
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_EQ(split_lines(read_file(starts)).size(), 1u);

    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(r.err_path), run_end + "ravlet: stop during the restart delay; stopping\n");
}

// A child that stops also raises SIGCHLD; it has not ended, and the
// supervisor waits on until it really does.
TEST_F(Signals, StoppedChildIsNotTakenForEnded) {
    std::string go = path("go");
    std::string closed = path("closed");
    supervisor_start s =
        start_supervisor(concat({"-P", "sup.pid", "-p", "child.pid"},
                                child({"close-stdio", "note", closed, "wait-file", go})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    const ravlet_run &r = s.invoker;
    // Asleep once the end of stream has woken it: it waits for the reaping.
    ASSERT_TRUE(wait_until([&] { return file_exists(closed) && sleeping(supervisor); }, 10s));
    long switches = voluntary_switches(supervisor);

    ASSERT_EQ(kill(command, SIGSTOP), 0);
    // The notification has been taken once the supervisor has run again and
    // gone back to its wait.
    ASSERT_TRUE(wait_until([&] { return took_signal(supervisor, SIGCHLD, switches); }, 10s));
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_TRUE(file_exists(path("child.pid")));
    EXPECT_EQ(read_file(r.err_path), "");

    ASSERT_EQ(kill(command, SIGCONT), 0);
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "the command's own status, " << status;
    EXPECT_TRUE(wait_gone(command, 10s));
}

TEST_F(Signals, HupReopensTheOutputFileUnderTheSamePath) {
    std::string go = path("go");
    supervisor_start s = start_supervisor(
        concat({"-H", "-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
               child({"out", "before\\n", "wait-file", go, "out", "after\\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "before\n"; }, 10s));
    ASSERT_EQ(rename(path("out.log").c_str(), path("out.log.1").c_str()), 0);

    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    // A read already under way when the signal came still goes to the old
    // file; the new file shows the reopen has happened.
    ASSERT_TRUE(wait_until([&] { return file_exists(path("out.log")); }, 10s)) << "no reopen";
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "after\n"; }, 10s))
        << "new file holds: " << read_file(path("out.log"));
    EXPECT_EQ(read_file(path("out.log.1")), "before\n");
    struct stat st {};
    ASSERT_EQ(stat(path("out.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(process_alive(supervisor));

    stop_supervisor(supervisor);
}

enum class on_hup {
    reopens,         // the output file is opened again under its path
    passed_on,       // the command gets it, and with its default dies of it
    changes_nothing, // the supervisor lives on and relays as before
};

struct hup_case {
    const char *label;
    std::vector<std::string> options;
    on_hup outcome;
};

const hup_case HUP_CASES[] = {
    {"with_H_and_o", {"-H", "-o", "out.log"}, on_hup::reopens},
    {"with_o_alone", {"-o", "out.log"}, on_hup::passed_on},
    // -H asks for the signal to be taken; with no file to reopen, taking it
    // does nothing at all.
    {"with_H_alone", {"-H"}, on_hup::changes_nothing},
};

class Hup : public Signals, public testing::WithParamInterface<hup_case> {};

// SIGHUP reopens the file with -H; otherwise it is passed on to the
// command, which ends of it as it would without a supervisor: a normal end
// of a run, told and cleaned up. The supervisor never dies of it.
TEST_P(Hup, ReopensWithHOrIsPassedOn) {
    const hup_case &c = GetParam();
    std::string go = path("go");
    supervisor_start s;
    {
        inherited_dispositions defaults({}, {SIGHUP});
        s = start_supervisor(
            concat(concat({"-P", "sup.pid", "-p", "child.pid"}, c.options),
                   child({"out", "before\\n", "wait-file", go, "out", "after\\n", "wait"})));
    }
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    const ravlet_run &r = s.invoker;
    std::string sink = c.outcome == on_hup::changes_nothing ? r.out_path : path("out.log");
    ASSERT_TRUE(wait_until([&] { return read_file(sink) == "before\n"; }, 10s)) << read_file(sink);
    // Held blocked for a read from the one wait, never caught by a handler.
    unsigned long long taken = signal_set(proc_status_field(supervisor, "SigBlk"));
    unsigned long long caught = signal_set(proc_status_field(supervisor, "SigCgt"));
    EXPECT_NE(taken & bit(SIGTERM), 0u) << std::hex << taken;
    EXPECT_NE(taken & bit(SIGCHLD), 0u) << std::hex << taken;
    EXPECT_NE(taken & bit(SIGHUP), 0u) << std::hex << taken;
    EXPECT_EQ(caught & (bit(SIGTERM) | bit(SIGCHLD) | bit(SIGHUP)), 0u) << std::hex << caught;

    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    int status = 0;
    if (c.outcome == on_hup::passed_on) {
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, 128 + SIGHUP)) << status;
        EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 1 (HUP); stopping\n");
        EXPECT_FALSE(file_exists(path("sup.pid")));
        EXPECT_FALSE(file_exists(path("child.pid")));
        return;
    }
    write_file(go, "");
    EXPECT_TRUE(wait_until([&] { return read_file(sink) == "before\nafter\n"; }, 10s))
        << read_file(sink);
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_EQ(read_pidfile(path("sup.pid")), supervisor);
    EXPECT_EQ(read_pidfile(path("child.pid")), command);
    if (c.outcome == on_hup::changes_nothing) {
        EXPECT_FALSE(file_exists(path("out.log"))) << "a file was opened for a SIGHUP";
    }
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_FALSE(file_exists(path("sup.pid")));
}

INSTANTIATE_TEST_SUITE_P(Signals, Hup, testing::ValuesIn(HUP_CASES), case_name<hup_case>);

// An invoker that ignored SIGHUP (nohup) keeps it ignored for the
// supervisor and the command alike: it is not held, and not passed on.
TEST_F(Signals, IgnoredHupStaysIgnoredAndIsNotPassedOn) {
    std::string hups = path("hups");
    ravlet_run r;
    {
        inherited_dispositions ignoring({SIGHUP}, {});
        r = run(concat({"-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
                       child({"on-signal", "1", hups, "out", "up\\n", "wait"})));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "up\n"; }, 10s));
    unsigned long long ignored = signal_set(proc_status_field(supervisor, "SigIgn"));
    EXPECT_NE(ignored & bit(SIGHUP), 0u) << std::hex << ignored;
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(hups), "") << "the command was sent the SIGHUP";
}

struct inheritance_case {
    const char *label;
    std::vector<std::string> options; // of the supervised run
    std::vector<int> ignored;         // by the invoker
};

const inheritance_case INHERITANCE_CASES[] = {
    {"nothing_ignored", {"-P", "sup.pid"}, {}},
    {"hup_ignored_reopening_on_it", {"-H", "-o", "out.log", "-P", "sup.pid"}, {SIGHUP}},
    {"term_and_usr1_ignored", {"-P", "sup.pid"}, {SIGTERM, SIGUSR1}},
    {"term_ignored_with_restart", {"-R", "1", "-P", "sup.pid"}, {SIGTERM}},
};

class Command : public Signals, public testing::WithParamInterface<inheritance_case> {};

// The command starts with the mask and dispositions the invoker gave ravlet,
// as in direct mode: nothing of the supervisor's own signal handling.
TEST_P(Command, InheritsTheInvokersMaskAndDispositions) {
    const inheritance_case &c = GetParam();
    std::string direct = path("direct");
    std::string supervised = path("supervised");
    std::string go = path("go");
    supervisor_start s;
    {
        inherited_dispositions given(c.ignored, {});
        ASSERT_EQ(run(child({"record", direct})).status, 0);
        s = start_supervisor(concat(c.options, child({"record", supervised, "wait-file", go})));
    }
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    ASSERT_TRUE(wait_until([&] { return file_exists(direct) && file_exists(supervised); }, 10s));
    std::string want = read_file(direct);
    std::string got = read_file(supervised);
    for (const char *key : {"SigBlk", "SigIgn", "SigCgt"}) {
        EXPECT_EQ(record_value(got, key), record_value(want, key)) << key;
    }
    unsigned long long blocked = signal_set(record_value(got, "SigBlk"));
    unsigned long long ignored = signal_set(record_value(got, "SigIgn"));
    unsigned long long caught = signal_set(record_value(got, "SigCgt"));
    EXPECT_EQ(blocked, 0u);
    for (int signo : {SIGTERM, SIGCHLD, SIGHUP}) {
        EXPECT_EQ(caught & bit(signo), 0u) << "signal " << signo;
    }
    for (int signo : c.ignored) {
        EXPECT_NE(ignored & bit(signo), 0u) << "signal " << signo;
    }
    // The supervisor still takes SIGTERM, whatever it inherited, and
    // ends once the command (which may ignore it) has.
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(Signals, Command, testing::ValuesIn(INHERITANCE_CASES),
                         case_name<inheritance_case>);

std::string oom_score_adj(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/oom_score_adj");
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Whether this system lets a process of ours lower its own score to the
// minimum; tried in a child so that ours stays as it is.
bool oom_shield_allowed() {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/proc/self/oom_score_adj", O_WRONLY);
        _exit(fd != -1 && write(fd, "-1000\n", 6) == 6 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && exited_with(status, 0);
}

struct oom_observation {
    std::string supervisor;
    std::string command;
};

class OomShield : public Signals {
  protected:
    // Runs a supervised command with our own score set to a value of our
    // own, so that the command's cannot match it by chance.
    oom_observation observe() {
        oom_observation seen;
        std::string own = "/proc/self/oom_score_adj";
        std::string original = oom_score_adj(getpid());
        write_file(own, "7\n");
        EXPECT_EQ(oom_score_adj(getpid()), "7");
        supervisor_start s =
            start_supervisor(concat({"-P", "sup.pid"}, child({"record", path("rec"), "wait"})));
        write_file(own, original + "\n");
        EXPECT_EQ(oom_score_adj(getpid()), original);
        EXPECT_TRUE(s.started);
        if (!s.started) {
            return seen;
        }
        pid_t supervisor = s.supervisor;
        EXPECT_TRUE(wait_until([&] { return file_exists(path("rec")); }, 10s));
        std::string rec = read_file(path("rec"));
        seen.supervisor = oom_score_adj(supervisor);
        seen.command = record_value(rec, "oom_score_adj");
        EXPECT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(wait_gone(supervisor, 10s));
        return seen;
    }
};

// Where the system allows it, the supervisor shields itself from the
// out-of-memory killer.
TEST_F(OomShield, SupervisorTakesTheLowestScore) {
    if (!oom_shield_allowed()) {
        GTEST_SKIP() << "this system does not let us lower oom_score_adj (needs CAP_SYS_RESOURCE)";
    }
    oom_observation seen = observe();
    EXPECT_EQ(seen.supervisor, "-1000");
    EXPECT_EQ(seen.command, "7");
}

// The command never inherits the shield; where there is none, the
// supervisor runs on with the score it was given.
TEST_F(OomShield, CommandGetsTheScoreTheSupervisorWasGiven) {
    oom_observation seen = observe();
    EXPECT_EQ(seen.supervisor, oom_shield_allowed() ? "-1000" : "7");
    EXPECT_EQ(seen.command, "7");
}

} // namespace
