// Readiness, -N, through the built binary: the invoker's 0 waits for the
// command's READY=1, a message from outside the command's processes is
// never believed, and a start that is not ready in time, reports an error
// or ends first fails with status 9 and leaves nothing running; every
// restarted run is awaited the same way.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"

namespace {

// Sends `text` to the socket a NOTIFY_SOCKET value names, as any process
// on the machine could; the test is no process of the command's.
bool send_notification(const std::string &name, const std::string &text) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = fd != -1 && sendto(fd, text.data(), text.size(), 0,
                                   reinterpret_cast<const sockaddr *>(&address),
                                   len) == static_cast<ssize_t>(text.size());
    if (fd != -1) {
        close(fd);
    }
    return sent;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

class Readiness : public E2ETest {
  protected:
    // The invoker's status once it returns, -1 while it runs.
    int invoker_status(pid_t invoker) {
        int status = 0;
        if (waitpid(invoker, &status, WNOHANG) != invoker) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void expect_nothing_left() {
        EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s))
            << live_children().size() << " processes of the failed start run on";
        EXPECT_FALSE(file_exists(path("s.pid")));
        EXPECT_FALSE(file_exists(path("c.pid")));
    }
};

TEST_F(Readiness, TheInvokerReturnsOnceTheCommandSaysItIsReady) {
    std::string sent = path("sent");
    ravlet_run r = run(concat(
        {"-f", "-N", "10", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
        child({"out", "starting\\n", "sleep", "1000", "note", sent, "notify", "READY=1", "wait"})));
    // Written just before the READY=1: an invoker that returned at the
    // exec would not find it.
    EXPECT_TRUE(file_exists(sent)) << "the invoker returned before READY=1";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    pid_t supervisor = read_pidfile(path("s.pid"));
    pid_t command = read_pidfile(path("c.pid"));
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_TRUE(process_alive(command));
    EXPECT_EQ(read_file(sent), std::to_string(command) + "\n");
    stop_supervisor(supervisor);
}

// -N alone makes a supervisor: the command is its child, and only the
// command gets the socket's name, in place of the one ravlet was given.
TEST_F(Readiness, IsSupervisedAndNamesItsOwnSocket) {
    std::string rec = path("rec");
    run_options options;
    options.env = {"NOTIFY_SOCKET=/run/someone-elses.sock"};
    ravlet_run r = run(
        concat({"-f", "-N", "10"}, child({"record", rec, "notify", "READY=1", "wait"})), options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string record = read_file(rec);
    pid_t parent = static_cast<pid_t>(std::stol(record_value(record, "ppid")));
    EXPECT_EQ(proc_exe(parent), real_path(ravlet_binary())) << "no supervisor stayed";
    EXPECT_EQ(record_value(record, "NOTIFY_SOCKET").rfind("@ravlet/", 0), 0u)
        << record_value(record, "NOTIFY_SOCKET");
    stop_supervisor(parent);
}

// The command alone gets the socket's name, and only the command's
// processes are believed: a READY=1 from anyone else is ignored, with one
// warning however many come.
TEST_F(Readiness, AReadyFromOutsideTheCommandIsIgnored) {
    std::string rec = path("rec");
    std::string go = path("go");
    std::string sent = path("sent");
    pid_t invoker = start(
        concat({"-N", "20", "-P", "s.pid", "-o", "out.log"},
               child({"record", rec, "wait-file", go, "note", sent, "notify", "READY=1", "wait"})));
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s));
    std::string name = record_value(read_file(rec), "NOTIFY_SOCKET");
    ASSERT_EQ(name.rfind("@ravlet/", 0), 0u) << name;
    std::string err_path = path("ravlet.stderr." + std::to_string(run_count));
    std::string warning = "ravlet: notification from pid " + std::to_string(getpid()) +
                          " ignored: not of the command's processes\n";
    ASSERT_TRUE(send_notification(name, "READY=1"));
    ASSERT_TRUE(
        wait_until([&] { return read_file(err_path).find(warning) != std::string::npos; }, 10s))
        << read_file(err_path);
    ASSERT_TRUE(send_notification(name, "READY=1\nSTATUS=forged"));
    EXPECT_EQ(invoker_status(invoker), -1) << "the invoker believed a READY=1 from outside";
    write_file(go, "");
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return (status = invoker_status(invoker)) != -1; }, 10s));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(file_exists(sent));
    EXPECT_EQ(count_of(read_file(err_path), "ignored"), 1u) << read_file(err_path);
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    kill(supervisor, SIGTERM);
    ASSERT_TRUE(wait_gone(supervisor));
    EXPECT_EQ(read_file(err_path).find("forged"), std::string::npos)
        << "a status from outside reached the run-end line: " << read_file(err_path);
}

// Anyone on the machine can send to the socket: a flood of it must not
// keep the supervisor from its signals.
TEST_F(Readiness, AFloodFromOutsideHoldsNothingUp) {
    std::string rec = path("rec");
    pid_t invoker = start(concat({"-N", "60", "-P", "s.pid"}, child({"record", rec, "wait"})));
    ASSERT_TRUE(wait_until([&] { return file_exists(rec); }, 10s));
    std::string name = record_value(read_file(rec), "NOTIFY_SOCKET");
    pid_t supervisor = read_pidfile(path("s.pid"));
    ASSERT_TRUE(process_alive(supervisor));
    // Senders enough that the socket's queue is never empty for long.
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (int i = 0; i < 4; i++) {
        floods.emplace_back([&] {
            while (flooding) {
                send_notification(name, "STATUS=flood");
            }
        });
    }
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = -1;
    bool ended = wait_until([&] { return (status = invoker_status(invoker)) != -1; }, 15s);
    flooding = false;
    for (std::thread &flood : floods) {
        flood.join();
    }
    ASSERT_TRUE(ended) << "the supervisor did not end on SIGTERM under a flood";
    EXPECT_EQ(status, 9) << "the stop came before READY=1";
    EXPECT_TRUE(wait_gone(supervisor));
}

// READY=1 from a process the command started, also one whose parent has
// ended (re-parented to the supervisor), and with a descriptor passed
// along, which the supervisor closes at once.
struct sender_case {
    const char *name;
    std::vector<std::string> actions; // of the command; "{x}" stands for the test's directory
    std::string passed;               // a file that must say "closed"; "" for none
};

const sender_case SENDERS[] = {
    {"command_itself", {"notify", "READY=1", "wait"}, ""},
    {"a_child", {"spawn", "2", "notify", "READY=1", "wait"}, ""},
    {"an_orphan", {"spawn", "5", "fork-rest", "sleep", "200", "notify", "READY=1", "wait"}, ""},
    {"with_a_descriptor", {"notify-passing", "READY=1", "{x}/passed", "wait"}, "{x}/passed"},
};

class Sender : public Readiness, public testing::WithParamInterface<sender_case> {};

TEST_P(Sender, IsBelieved) {
    const sender_case &c = GetParam();
    std::vector<std::string> actions;
    for (const std::string &word : c.actions) {
        actions.push_back(replace_all(word, "{x}", dir));
    }
    ravlet_run r = run(concat({"-f", "-N", "10", "-P", "s.pid"}, child(actions)));
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.passed.empty()) {
        std::string passed = replace_all(c.passed, "{x}", dir);
        EXPECT_TRUE(wait_until([&] { return file_exists(passed); }, 15s));
        EXPECT_EQ(read_file(passed), "closed\n") << "the supervisor held the descriptor";
    }
    stop_supervisor(wait_pidfile("s.pid"));
}

INSTANTIATE_TEST_SUITE_P(Senders, Sender, testing::ValuesIn(SENDERS), case_name());

// systemd-notify sends a descriptor and waits until it is closed: a
// supervisor that held it would make it fail after its timeout.
TEST_F(Readiness, SystemdNotifyIsBelievedAndNotHeld) {
    if (access("/usr/bin/systemd-notify", X_OK) != 0) {
        GTEST_SKIP() << "systemd-notify is not installed (Debian package systemd)";
    }
    std::string said = path("said");
    ravlet_run r = run(concat({"-f", "-N", "10", "-P", "s.pid", "sh", "-c"},
                              {"systemd-notify --ready; echo \"$?\" >'" + said + "'; exec " +
                               test_child_binary() + " wait"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_until([&] { return read_file(said) == "0\n"; }, 15s))
        << "systemd-notify said " << read_file(said);
    stop_supervisor(wait_pidfile("s.pid"));
}

// A failed start: status 9 and its reason, the command and what it left
// stopped by the stop rules (its -k, else 2 s, then SIGKILL), the
// pidfiles gone, the output file kept with what the command wrote.
struct failed_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> actions; // after its first line and a leftover
    std::string message;
};

const failed_case FAILED[] = {
    {"not_ready_in_time",
     {"-N", "1"},
     {"wait"},
     "ravlet: start-up failed: the command was not ready within 1 s\n"},
    {"not_ready_and_deaf_to_sigterm",
     {"-N", "1"},
     {"ignore", "15", "wait"},
     "ravlet: start-up failed: the command was not ready within 1 s\n"},
    {"not_ready_and_deaf_with_k",
     {"-N", "1", "-k", "1"},
     {"ignore", "15", "wait"},
     "ravlet: start-up failed: the command was not ready within 1 s\n"},
    {"reported_error",
     {"-N", "10"},
     {"notify", "ERRNO=98", "wait"},
     "ravlet: start-up failed: the command reported error 98 (Address already in use)\n"},
    {"ended_first",
     {"-N", "10"},
     {"exit", "3"},
     "ravlet: start-up failed: the command exited with status 3 before it was ready\n"},
    {"its_status_is_told",
     {"-N", "10"},
     {"notify", "STATUS=cannot reach\\t\"db\"\\nSTATUS_IS_OVER=1", "exit", "1"},
     "ravlet: start-up failed: the command exited with status 1 before it was ready (last "
     "status \"cannot reach\\x09\\x22db\\x22\")\n"},
};

class FailedStart : public Readiness, public testing::WithParamInterface<failed_case> {};

TEST_P(FailedStart, EndsWithStatusNineAndLeavesNothing) {
    const failed_case &c = GetParam();
    std::string leftover = path("leftover.pid");
    ravlet_run r =
        run(concat(concat({"-f", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"}, c.options),
                   child(concat({"out", "starting\\n", "spawn", "4", "setsid", "pidfile", leftover,
                                 "wait", "wait-file", leftover},
                                c.actions))));
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, c.message);
    pid_t left = read_pidfile(leftover);
    EXPECT_GT(left, 0) << "the leftover never ran";
    EXPECT_TRUE(process_gone(left)) << "the command's leftover runs on";
    expect_nothing_left();
    EXPECT_EQ(read_file(path("out.log")), "starting\n") << "the output file was not kept";
}

INSTANTIATE_TEST_SUITE_P(Starts, FailedStart, testing::ValuesIn(FAILED), case_name());

// The deadline moves with EXTEND_TIMEOUT_USEC: 1 s, extended to 5 s, and
// READY=1 after 2 s.
TEST_F(Readiness, AnExtensionMovesTheDeadline) {
    std::string sent = path("sent");
    ravlet_run r = run(concat({"-f", "-N", "1", "-P", "s.pid"},
                              child({"notify", "EXTEND_TIMEOUT_USEC=5000000", "sleep", "2000",
                                     "note", sent, "notify", "READY=1", "wait"})));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(sent));
    stop_supervisor(wait_pidfile("s.pid"));
}

// A command of another user's says it is ready as well; its credentials
// are the kernel's, whoever it runs as.
TEST_F(Readiness, ACommandOfAnotherUserIsBelieved) {
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "switching to the user nobody needs root and the account";
    }
    uid_t uid = nobody->pw_uid;
    std::string records = path("records");
    ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
    ASSERT_EQ(chmod(records.c_str(), 0777), 0);
    std::string rec = records + "/rec";
    ravlet_run r = run(concat({"-f", "-u", "nobody", "-N", "10", "-P", "s.pid"},
                              child({"record", rec, "notify", "READY=1", "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(record_value(read_file(rec), "uid"), std::to_string(uid));
    stop_supervisor(wait_pidfile("s.pid"));
}

// Every restarted run is awaited too: the first one is ready and ends,
// the second is not ready in time and is stopped with its own run-end
// line, the third is ready and runs on. The invoker was told once.
TEST_F(Readiness, EachRestartedRunIsAwaited) {
    std::string runs = path("runs");
    std::string ready = path("ready");
    std::string script = "echo >>'" + runs + "'; n=$(wc -l <'" + runs + "'); case $n in " +
                         "1) exec " + test_child_binary() + " notify READY=1 exit 1;; " +
                         "2) exec " + test_child_binary() + " out 'loading\\n' wait;; " +
                         "*) exec " + test_child_binary() + " notify READY=1 note '" + ready +
                         "' wait;; esac";
    ravlet_run r = run({"-N", "2", "-r", "-P", "s.pid", "-o", "out.log", "sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    // Its READY=1 has been sent once it is noted.
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 20s)) << read_file(r.err_path);
    EXPECT_EQ(split_lines(read_file(runs)).size(), 3u);
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(r.err_path), "ravlet: command exited with status 1; restarting in 1 s\n"
                                     "ravlet: command not ready within 2 s; restarting in 1 s\n"
                                     "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_EQ(read_file(path("out.log")), "loading\n");
}

} // namespace
