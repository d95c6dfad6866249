// Telling the host under -F: a listener of the test's own in NOTIFY_SOCKET,
// as systemd's for a Type=notify unit, hears READY=1 at the right moment,
// STATUS= at each run's end and restart, and STOPPING=1 at a stop; a real
// s6-supervise with notification-fd sees the service ready, through
// `s6-svwait -U`, when the command is.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

// Everything between single quotes is literal to the shell, so only a quote inside the word needs
// care: it closes the string, adds an escaped quote and opens the string again. it's becomes
// 'it'\''s', and an empty word becomes '', which is still one argument.
std::string shell_word(const std::string &word) {
    return "'" + replace_all(word, "'", "'\\''") + "'";
}

// Quotes each word by itself, so the shell splits the line back into exactly these arguments:
// {"exit", "3"} gives 'exit' '3'.
std::string command_line(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += shell_word(word);
    }
    return line;
}

// A service manager's notification socket: a datagram socket at a path.
class FakeSystemd : public E2ETest {
  protected:
    // The listener is bound before a test starts ravlet, so a message sent while the test is busy
    // elsewhere waits in the socket's queue.
    void SetUp() override {
        E2ETest::SetUp();
        address = path("notify");
        listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // Strictly less leaves room for the terminating null that strcpy writes.
        ASSERT_LT(address.size(), sizeof un.sun_path);
        std::strcpy(un.sun_path, address.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&un), sizeof un), 0)
            << std::strerror(errno);
    }
    // Runs even when an assertion in SetUp failed, so the socket may never have been opened.
    void TearDown() override {
        if (listener != -1) {
            close(listener);
        }
        E2ETest::TearDown();
    }
    // The next message, "" when none came within `limit`.
    std::string next_message(std::chrono::milliseconds limit = 10s) {
        pollfd watch{listener, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(limit.count())) != 1) {
            return "";
        }
        char buffer[4096];
        // One recv takes one datagram, so successive calls give the messages one by one in the
        // order they were queued. An empty datagram or an error reads as "" too, like a timeout.
        ssize_t got = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
    // Looks once and does not wait, so the answer is final only when the sender has already ended.
    // A message that is there is taken off the queue.
    bool nothing_queued() {
        char buffer[16];
        return recv(listener, buffer, sizeof buffer, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }
    run_options host_options() {
        run_options options;
        options.env = {"NOTIFY_SOCKET=" + address};
        return options;
    }
    std::string address;
    int listener = -1;
};

TEST_F(FakeSystemd, HearsReadyWhenTheCommandIsAndEachRunsEnd) {
    std::string runs = path("runs");
    std::string sent = path("sent");
    std::string crash = path("crash");
    std::string rec = path("rec");
    std::string ready = path("ready");
    std::string tc = test_child_binary();
    // Each run adds a line to `runs` and the line count picks its part: 1 is the run that crashes
    // on demand, 2 and later stay up. The exec puts the command in the shell's place, under the
    // same pid, so signals and the exit status are the command's own.
    std::string script = "echo >>" + shell_word(runs) + "; n=$(wc -l <" + shell_word(runs) +
                         "); if [ \"$n\" -eq 1 ]; then exec " +
                         command_line({tc, "record", rec, "sleep", "300", "note", sent, "notify",
                                       "READY=1", "wait-file", crash, "exit", "3"}) +
                         "; fi; exec " +
                         command_line({tc, "notify", "READY=1", "note", ready, "wait"});
    pid_t ravlet =
        start({"-F", "-N", "10", "-r", "-o", "out.log", "sh", "-c", script}, host_options());
    EXPECT_EQ(next_message(), "READY=1");
    // The first run creates `sent` just before it notifies, so a READY=1 told at the mere start of
    // the command would arrive with the file still missing.
    EXPECT_TRUE(file_exists(sent)) << "the host was told before the command was ready";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(record_value(read_file(rec), "NOTIFY_SOCKET").rfind("@ravlet/", 0), 0u)
        << "the command got the host's socket: " << record_value(read_file(rec), "NOTIFY_SOCKET");
    // Lets the first run past its wait-file, on to exit 3.
    write_file(crash, "");
    EXPECT_EQ(next_message(), "STATUS=command exited with status 3; restarting in 1 s");
    EXPECT_EQ(next_message(), "STATUS=command restarted");
    // The second run's READY=1 has been sent: it is not told again.
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 10s));
    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(next_message(), "STOPPING=1");
    EXPECT_EQ(next_message(), "STATUS=command killed by signal 15 (TERM); stopping");
    int status = 0;
    ASSERT_TRUE(wait_gone(ravlet, 10s, &status));
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_TRUE(nothing_queued()) << "READY=1 is told once, at the first run";
}

// There is no -N here and the command sends nothing, so the READY=1 is ravlet's own. The child's
// executable is looked at once, straight after the message; polling for it would hide a message
// sent too early.
TEST_F(FakeSystemd, WithoutReadinessHearsReadyOnceTheCommandRuns) {
    std::string rec = path("rec");
    pid_t ravlet =
        start({"-F", "-o", "out.log", test_child_binary(), "record", rec, "wait"}, host_options());
    ASSERT_EQ(next_message(), "READY=1");
    pid_t command = first_child_of(ravlet);
    EXPECT_EQ(proc_exe(command), real_path(test_child_binary()))
        << "READY=1 came before the command was executed";
    // READY=1 may come before the command has written its record.
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s));
    EXPECT_EQ(record_value(read_file(rec), "NOTIFY_SOCKET"), "")
        << "the command inherited the host's NOTIFY_SOCKET";
    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(next_message(), "STOPPING=1");
    EXPECT_TRUE(wait_gone(ravlet));
}

// Read only under -F: a detached supervisor tells nobody, and its command
// gets its environment as it was.
TEST_F(FakeSystemd, IsNoneOfADetachedSupervisorsBusiness) {
    std::string rec = path("rec");
    ravlet_run r =
        run(concat({"-f", "-P", "s.pid"}, child({"record", rec, "wait"})), host_options());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s));
    EXPECT_EQ(record_value(read_file(rec), "NOTIFY_SOCKET"), address);
    // Stopped before the queue is looked at, so that a message about the stop would be found as
    // well.
    stop_supervisor(wait_pidfile("s.pid"));
    EXPECT_TRUE(nothing_queued());
}

// ---- s6 ---------------------------------------------------------------------

struct s6_case {
    const char *name;
    std::vector<std::string> options;
    bool notifies; // the command sends READY=1 once it has been let go
};

const s6_case S6_CASES[] = {
    {"ready_when_the_command_says_so", {"-N", "10"}, true},
    {"ready_once_the_command_runs", {}, false},
};

class S6Readiness : public E2ETest, public testing::WithParamInterface<s6_case> {
  protected:
    std::string svc() const {
        return path("svc");
    }
    // The service directory goes last, quoted: s6("s6-svc", "-d") gives /usr/bin/s6-svc -d
    // '<directory>'.
    std::string s6(const std::string &tool, const std::string &args) const {
        return "/usr/bin/" + tool + " " + args + " " + shell_word(svc());
    }
    // Gives the standard output only, trailing newline included; the exit status is dropped, and a
    // pipe that can't be opened reads as no output.
    std::string output_of(const std::string &line) const {
        FILE *pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) {
            return "";
        }
        std::string out;
        char buffer[256];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, got);
        }
        pclose(pipe);
        return out;
    }
};

TEST_P(S6Readiness, SvwaitReturnsWhenTheServiceIsReady) {
    const s6_case &c = GetParam();
    for (const char *tool : {"/usr/bin/s6-supervise", "/usr/bin/s6-svwait", "/usr/bin/s6-svstat"}) {
        if (access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " is not installed (Debian package s6)";
        }
    }
    ASSERT_EQ(mkdir(svc().c_str(), 0755), 0);
    std::string rec = path("rec");
    std::string go = path("go");
    std::string sent = path("sent");
    // `sent` is noted after `go` and before the notification, so it can't exist until the test
    // lets the command go, and must exist once the service is ready.
    std::vector<std::string> actions = {"record", rec, "wait-file", go, "note", sent};
    if (c.notifies) {
        actions = concat(actions, {"notify", "READY=1"});
    }
    actions.push_back("wait");
    std::vector<std::string> words =
        concat(concat({ravlet_binary(), "-F"}, c.options), concat({"-U", "3"}, child(actions)));
    // With exec, ravlet takes the shell's place and is the process s6-supervise watches and
    // signals.
    write_file(svc() + "/run", "#!/bin/sh\nexec " + command_line(words) + "\n");
    chmod((svc() + "/run").c_str(), 0755);
    // Must be the number given to -U above, and be in place before s6-supervise starts the
    // service.
    write_file(svc() + "/notification-fd", "3\n");
    run_options plain;
    plain.program = "/usr/bin/s6-supervise";
    plain.wrapped = false;
    pid_t host = start({svc()}, plain);
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s)) << "the service never ran";
    std::string record = read_file(rec);
    EXPECT_EQ(record_value(record, "fds"), "0,1,2") << "the command inherited more";
    // Without a notification from the command, readiness may already have been told by now, so
    // "false" can be expected only in this case.
    if (c.notifies) {
        EXPECT_EQ(output_of(s6("s6-svstat", "-o up,ready")), "true false\n");
    }
    run_options waiter = plain;
    waiter.program = "/usr/bin/s6-svwait";
    // Its own limit of 20 s is longer than the 15 s it is waited for below, so a readiness that
    // never comes fails there.
    pid_t svwait = start({"-U", "-t", "20000", svc()}, waiter);
    if (c.notifies) {
        // The command waits for `go`: nothing can have made it ready.
        EXPECT_TRUE(process_alive(svwait)) << "s6-svwait returned before READY=1";
    }
    write_file(go, "");
    int status = 0;
    ASSERT_TRUE(wait_gone(svwait, 15s, &status)) << "s6-svwait -U never returned";
    EXPECT_TRUE(exited_with(status, 0)) << "s6-svwait ended with " << status;
    EXPECT_TRUE(!c.notifies || file_exists(sent));
    EXPECT_EQ(output_of(s6("s6-svstat", "-o up,ready")), "true true\n");
    // Takes the service down without a restart, so it is no longer running when s6-supervise
    // itself is told to end.
    ASSERT_EQ(std::system(s6("s6-svc", "-d").c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return output_of(s6("s6-svstat", "-o up")) == "false\n"; }, 10s));
    kill(host, SIGTERM);
    EXPECT_TRUE(wait_gone(host, 10s));
}

INSTANTIATE_TEST_SUITE_P(S6, S6Readiness, testing::ValuesIn(S6_CASES), case_name());

class NotificationDescriptor : public E2ETest {};

// Relies on descriptor 7 not being open in the ravlet started here. The missing `ran` shows that
// the refusal came before the command could run.
TEST_F(NotificationDescriptor, ThatIsNotOpenIsRefused) {
    std::string ran = path("ran");
    ravlet_run r = run(concat({"-F", "-U", "7"}, child({"note", ran})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravlet: -U 7: Bad file descriptor\n");
    EXPECT_FALSE(file_exists(ran));
}

} // namespace
