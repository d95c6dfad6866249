// The foreground mode, -F, under the hosts it is for: runsv and
// s6-supervise watching the pid they started, a pid namespace whose first
// process ravlet is (`unshare --pid --fork --mount-proc`), and a terminal.
// Each host is a real program run on a service directory of the test's
// own; nothing system-wide is started.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

std::string shell_word(const std::string &word) {
    return "'" + replace_all(word, "'", "'\\''") + "'";
}

std::string command_line(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) {
        line += (line.empty() ? "" : " ") + shell_word(word);
    }
    return line;
}

void write_script(const std::string &path, const std::string &body) {
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// The pid after "pid " or "(pid " in a host's status line; 0 for none.
pid_t pid_in(const std::string &text) {
    size_t at = text.find("pid ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + 4));
}

// What a command prints on its standard output, "" when it fails.
std::string output_of(const std::string &line) {
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    return pclose(pipe) == 0 ? out : "";
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

// True when `holds` is true at every look for the whole of `span`: the
// stability a host's restart would break.
bool holds_for(const std::function<bool()> &holds, std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!holds()) {
            return false;
        }
        wait_until([] { return false; }, 20ms);
    }
    return holds();
}

std::vector<pid_t> zombies_of(pid_t parent) {
    std::vector<pid_t> zombies;
    for (const proc_entry &entry : children_of(parent)) {
        if (entry.state == 'Z') {
            zombies.push_back(entry.pid);
        }
    }
    return zombies;
}

// ---- Hosts that watch the pid they started ----------------------------------

// A service manager run on a service directory; "{svc}" stands for it.
struct host_case {
    const char *name;
    const char *program; // the supervisor of the service directory
    const char *package;
    std::string pid;  // prints the pid the host watches
    std::string down; // takes the service down
    std::string up;   // brings it up again
};

const host_case HOSTS[] = {
    {"runsv", "/usr/bin/runsv", "runit", "sv status {svc}", "sv down {svc}", "sv up {svc}"},
    {"s6_supervise", "/usr/bin/s6-supervise", "s6", "s6-svstat -o pid {svc}", "s6-svc -d {svc}",
     "s6-svc -u {svc}"},
};

class ServiceHost : public E2ETest, public testing::WithParamInterface<host_case> {
  protected:
    std::string svc() const {
        return path("svc");
    }
    std::string host_command(const std::string &templ) const {
        return replace_all(templ, "{svc}", shell_word(svc()));
    }
    // The pid the host shows as running, or 0.
    pid_t watched_pid() const {
        std::string shown = output_of(host_command(GetParam().pid) + " 2>/dev/null");
        if (shown.compare(0, 4, "run:") == 0 ||
            std::isdigit(static_cast<unsigned char>(shown[0]))) {
            return shown[0] == 'r' ? pid_in(shown) : static_cast<pid_t>(std::atol(shown.c_str()));
        }
        return 0;
    }
    // Waits for the host to show a ravlet running; its pid, or 0.
    pid_t running_ravlet(pid_t not_this = 0) const {
        pid_t pid = 0;
        wait_until(
            [&] {
                pid = watched_pid();
                return pid > 0 && pid != not_this && process_alive(pid) &&
                       proc_exe(pid) == real_path(ravlet_binary());
            },
            10s);
        return pid > 0 && pid != not_this && process_alive(pid) ? pid : 0;
    }
};

TEST_P(ServiceHost, WatchesOneStablePidThatStopsCleanlyAndStartsAgain) {
    const host_case &host = GetParam();
    if (access(host.program, X_OK) != 0) {
        GTEST_SKIP() << host.program << " is not installed (Debian package " << host.package << ")";
    }
    ASSERT_EQ(mkdir(svc().c_str(), 0755), 0);
    std::string log = path("out.log");
    std::string finished = path("finished");
    write_script(svc() + "/run",
                 "exec " +
                     command_line(concat({ravlet_binary(), "-F", "-o", log},
                                         child({"out", "started\\n", "on-term-say",
                                                "cleaning up\\ncleaned\\n", "wait"}))) +
                     "\n");
    // The host hands its finish script how the run ended: first the exit
    // status.
    write_script(svc() + "/finish", "echo \"$1\" >>" + shell_word(finished) + "\n");
    run_options options;
    options.program = host.program;
    options.wrapped = false;
    pid_t supervisor = start({svc()}, options);

    pid_t first = running_ravlet();
    ASSERT_GT(first, 0) << "the host never showed ravlet running: "
                        << output_of(host_command(host.pid) + " 2>&1");
    EXPECT_TRUE(wait_until([&] { return read_file(log) == "started\n"; }, 10s)) << read_file(log);
    EXPECT_TRUE(holds_for([&] { return watched_pid() == first && process_alive(first); }, 3s))
        << "the host started the service again: " << output_of(host_command(host.pid));
    EXPECT_EQ(read_file(log), "started\n") << "the command ran more than once";
    EXPECT_EQ(read_file(finished), "") << "a run ended while the service was up";
    EXPECT_EQ(std::atol(proc_status_field(first, "PPid").c_str()), supervisor)
        << "the pid the host watches is not the one it started";

    ASSERT_EQ(std::system((host_command(host.down) + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(first); }, 10s))
        << "ravlet still runs after the host took the service down";
    EXPECT_TRUE(wait_until([&] { return read_file(finished) == "0\n"; }, 10s))
        << "the host saw the run end with [" << read_file(finished) << "], not 0";
    EXPECT_EQ(read_file(log), "started\ncleaning up\ncleaned\n");

    ASSERT_EQ(std::system((host_command(host.up) + " >/dev/null").c_str()), 0);
    pid_t second = running_ravlet(first);
    EXPECT_GT(second, 0) << "the service did not start again";
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(log), "started\n") == 2; }, 10s))
        << read_file(log);

    // The host ends, taking the service with it; the fixture kills what is
    // left by pid.
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(wait_gone(supervisor, 10s));
    EXPECT_TRUE(wait_until([&] { return !process_alive(second); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ServiceHost, testing::ValuesIn(HOSTS), case_name{});

// ---- The first process of a pid namespace -----------------------------------

class FirstProcess : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no pid namespace here (unshare --pid --fork --mount-proc refused)";
        }
    }

    // Starts `ravlet -F ARGS` as pid 1 of a new pid namespace; unless it
    // may be over at once, sets `ravlet` to its pid as we see it.
    void start_first(const std::vector<std::string> &args, bool find = true) {
        run_options options;
        options.program = "/usr/bin/unshare";
        options.wrapped = false;
        host = start(concat({"--pid", "--fork", "--mount-proc", ravlet_binary(), "-F"}, args),
                     options);
        if (!find) {
            return;
        }
        std::string exe = real_path(ravlet_binary());
        ASSERT_TRUE(wait_until(
            [&] {
                for (const proc_entry &entry : children_of(host)) {
                    if (proc_exe(entry.pid) == exe) {
                        ravlet = entry.pid;
                        return true;
                    }
                }
                return false;
            },
            10s))
            << "ravlet did not start in the namespace";
        EXPECT_EQ(proc_status_field(ravlet, "NSpid")
                      .substr(proc_status_field(ravlet, "NSpid").find_last_of(" \t") + 1),
                  "1");
    }

    // Waits for unshare, which ends with ravlet's status; -1 if it did not.
    int end_status() {
        int status = 0;
        if (!wait_gone(host, 15s, &status) || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    pid_t host = 0;
    pid_t ravlet = 0;
};

// The command daemonizes: its child forks the real worker, a grandchild
// that closes its standard streams, and both parents exit. With -r the
// run's end is seen as a restart; the orphans come to ravlet, the one in
// between must not stay a zombie, and each run's worker gets SIGTERM
// before the next run starts: two generations never run side by side.
TEST_F(FirstProcess, ReapsOrphansSeesTheRunEndAndStopsWhatIsLeft) {
    std::string runs = path("runs");
    std::string terms = path("terms");
    start_first(concat({"-r", "-o", path("out.log")},
                       child({"note", runs, "fork-rest", "fork-rest", "on-signal-exit", "15", terms,
                              "close-stdio", "wait"})));
    ASSERT_GT(ravlet, 0);
    // The worker takes SIGTERM before it lets go of the pipe, whose end
    // ends its run and has it asked to end.
    ASSERT_TRUE(wait_until([&] { return split_lines(read_file(runs)).size() >= 3; }, 10s))
        << "the run's end was not seen: no restart";
    EXPECT_TRUE(wait_until([&] { return zombies_of(ravlet).empty(); }, 10s))
        << "zombies left: " << zombies_of(ravlet).size();
    // The third run has begun: the workers of the first two have been ended.
    EXPECT_GE(count_of(read_file(terms), "SIG 15 "), 2u) << read_file(terms);
    EXPECT_LE(children_of(ravlet).size(), 2u);

    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(end_status(), 0);
    size_t workers = split_lines(read_file(runs)).size();
    // A worker is made just after its run's note; the last one may not
    // have been yet.
    EXPECT_GE(count_of(read_file(terms), "SIG 15 "), workers - 1)
        << "the workers left did not get SIGTERM: " << read_file(terms);
}

// A leftover that goes on after SIGTERM gets it all the same, then
// SIGKILL, and ravlet ends with the run's status: the command's.
TEST_F(FirstProcess, EndsALeftoverThatGoesOnAfterSigterm) {
    std::string terms = path("terms");
    std::string worker = path("worker");
    start_first(concat({"-o", path("out.log")}, child({"fork-rest", "on-signal", "15", terms,
                                                       "pidfile", worker, "close-stdio", "wait"})),
                false);
    // The run ends as the command has exited and the worker has let go of
    // the pipe.
    EXPECT_EQ(end_status(), 0);
    pid_t left = read_pidfile(worker);
    ASSERT_GT(left, 0) << "the worker never ran";
    EXPECT_EQ(read_file(terms), "SIG 15 " + std::to_string(left) + "\n");
}

struct stop_case {
    const char *name;
    int signo;
};

class FirstProcessStop : public FirstProcess, public testing::WithParamInterface<stop_case> {};

TEST_P(FirstProcessStop, StopsTheCommandAndEndsWithStatusZero) {
    const stop_case &c = GetParam();
    std::string noted = path("signals");
    std::string ready = path("ready");
    start_first(concat({"-o", path("out.log")}, child({"on-signal-exit", std::to_string(c.signo),
                                                       noted, "pidfile", ready, "wait"})));
    ASSERT_GT(ravlet, 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 10s));
    ASSERT_EQ(kill(ravlet, c.signo), 0);
    EXPECT_EQ(end_status(), 0);
    EXPECT_EQ(read_file(noted),
              "SIG " + std::to_string(c.signo) + " " + std::to_string(read_pidfile(ready)) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessStop,
                         testing::Values(stop_case{"sigterm", SIGTERM},
                                         stop_case{"sigint", SIGINT}),
                         case_name{});

struct pass_case {
    const char *name;
    int signo;
    std::vector<std::string> options;
    bool passed_on;
};

class FirstProcessPassOn : public FirstProcess, public testing::WithParamInterface<pass_case> {};

// What is meant for the command reaches it, once for each sent, and the
// supervisor goes on; SIGHUP with -H is ravlet's own.
TEST_P(FirstProcessPassOn, ReachesTheCommandAndChangesNothingElse) {
    const pass_case &c = GetParam();
    std::string noted = path("signals");
    std::string ready = path("ready");
    std::string log = path("out.log");
    start_first(concat(concat(c.options, {"-o", log}),
                       child({"on-signal", std::to_string(c.signo), noted, "pidfile", ready, "out",
                              "ready\\n", "wait"})));
    ASSERT_GT(ravlet, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log) == "ready\n"; }, 10s));
    pid_t command = read_pidfile(ready);
    std::string line = "SIG " + std::to_string(c.signo) + " " + std::to_string(command) + "\n";
    for (int sent = 1; sent <= 2; sent++) {
        if (c.passed_on) {
            // One at a time: two that meet in the pending set are one.
            ASSERT_EQ(kill(ravlet, c.signo), 0);
            EXPECT_TRUE(
                wait_until([&] { return count_of(read_file(noted), line) == size_t(sent); }, 10s))
                << "sent " << sent << ", the command noted: " << read_file(noted);
        } else {
            // Renamed away, the log is made again by the reopen.
            std::string moved = log + "." + std::to_string(sent);
            ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
            ASSERT_EQ(kill(ravlet, c.signo), 0);
            EXPECT_TRUE(wait_until([&] { return file_exists(log); }, 10s)) << "no reopen";
        }
    }
    EXPECT_TRUE(process_alive(ravlet));
    EXPECT_TRUE(process_alive(command)) << "the command did not go on";
    EXPECT_EQ(children_of(ravlet).size(), 1u);
    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(end_status(), 0);
    if (!c.passed_on) {
        EXPECT_EQ(read_file(noted), "") << "SIGHUP reached the command with -H";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessPassOn,
                         testing::Values(pass_case{"sigquit", SIGQUIT, {}, true},
                                         pass_case{"sigusr1", SIGUSR1, {}, true},
                                         pass_case{"sigusr2", SIGUSR2, {}, true},
                                         pass_case{"sigwinch", SIGWINCH, {}, true},
                                         pass_case{"sighup", SIGHUP, {}, true},
                                         pass_case{"sighup_with_H_reopens", SIGHUP, {"-H"}, false}),
                         case_name{});

// ---- Start failures, with no invoker ----------------------------------------

struct failure_case {
    const char *name;
    std::vector<std::string> args; // "{missing}" and "{user}" are filled in
    int status;
    std::string message; // after "ravlet: "; "{holder}" is the holder's pid
    bool held = false;   // s.pid is held by a running ravlet -F
};

const failure_case FAILURES[] = {
    {"missing_command_supervised",
     {"-P", "s.pid", "-p", "c.pid", "-o", "out.log", "{missing}"},
     127,
     "{missing}: No such file or directory"},
    {"missing_command_direct", {"{missing}"}, 127, "{missing}: No such file or directory"},
    {"unknown_user",
     {"-P", "s.pid", "-p", "c.pid", "-o", "out.log", "-u", "{user}", "true"},
     8,
     "unknown user: {user}"},
    {"held_pidfile",
     {"-P", "s.pid", "-p", "c.pid", "-o", "out.log", "true"},
     3,
     "process already running, pid: {holder}",
     true},
};

class ForegroundFailure : public E2ETest, public testing::WithParamInterface<failure_case> {};

TEST_P(ForegroundFailure, ExitsWithItsStatusAndLeavesNothing) {
    const failure_case &c = GetParam();
    std::string user = "nosuch-" + std::to_string(getpid());
    std::string missing = path("missing");
    pid_t holder = 0;
    if (c.held) {
        holder = start(concat({"-F", "-P", "s.pid"}, child({"wait"})));
        ASSERT_EQ(wait_pidfile("s.pid"), holder) << "the holder runs in the foreground";
    }
    std::vector<std::string> args = {"-F"};
    for (const std::string &word : c.args) {
        args.push_back(replace_all(replace_all(word, "{missing}", missing), "{user}", user));
    }
    ravlet_run r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "ravlet: " +
                         replace_all(replace_all(replace_all(c.message, "{missing}", missing),
                                                 "{user}", user),
                                     "{holder}", std::to_string(holder)) +
                         "\n");
    std::vector<pid_t> left = live_children();
    if (holder != 0) {
        EXPECT_EQ(left, std::vector<pid_t>{holder});
        EXPECT_EQ(read_pidfile(path("s.pid")), holder) << "the holder's pidfile was touched";
        stop_supervisor(holder);
    } else {
        EXPECT_EQ(left, std::vector<pid_t>{}) << "a process was left behind";
        EXPECT_FALSE(file_exists(path("s.pid")));
    }
    EXPECT_FALSE(file_exists(path("c.pid")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ForegroundFailure, testing::ValuesIn(FAILURES), case_name{});

// ---- A terminal -------------------------------------------------------------

// ravlet -F run in a terminal, as a shell's job would be: ^C typed there
// reaches the command once, through ravlet, since the command is in a
// process group of its own and not in the terminal's.
class Terminal : public E2ETest {};

TEST_F(Terminal, ControlCReachesTheCommandOnce) {
    std::string noted = path("signals");
    std::string facts = path("facts");
    std::vector<std::string> words = concat({ravlet_binary(), "-F", "-o", path("out.log")},
                                            child({"on-signal", "2", noted, "record", facts,
                                                   "wait-file", path("go"), "out", "after\\n"}));
    std::vector<char *> argv = argv_of(words);
    int terminal = -1;
    pid_t ravlet = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_NE(ravlet, -1) << std::strerror(errno);
    if (ravlet == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return file_exists(facts); }, 10s));
    std::string record = read_file(facts);
    pid_t command = std::atoi(record_value(record, "pid").c_str());
    EXPECT_EQ(record_value(record, "pgid"), std::to_string(command))
        << "the command is not in a group of its own";
    EXPECT_NE(tcgetpgrp(terminal), command);

    ASSERT_EQ(write(terminal, "\x03", 1), 1);
    std::string line = "SIG 2 " + std::to_string(command) + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(noted) == line; }, 10s)) << read_file(noted);
    // The command goes on from here; one more signal would be one more
    // line, and the file it waits for lets it end.
    write_file(path("go"), "");
    int status = 0;
    EXPECT_TRUE(wait_gone(ravlet, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(read_file(noted), line);
    EXPECT_EQ(read_file(path("out.log")), "after\n");
    close(terminal);
}

} // namespace
