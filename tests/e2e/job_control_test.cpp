// Job control under -F. Typed on a terminal, ^Z suspends the whole job,
// ravlet and the command's group, which the terminal's signal does not
// reach; `fg` resumes both, and the output flows again. Outside a
// terminal's foreground group the same signals only reach the command.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"

namespace {

// The state letter of /proc/PID/stat; 0 when the process is gone.
char state_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// Every process of the process group, as /proc shows it.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return members;
    }
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(paren + 2));
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == group && state != 'Z') {
            members.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
    closedir(proc);
    return members;
}

bool all_stopped(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        if (state_of(pid) != 'T') {
            return false;
        }
    }
    return !pids.empty();
}

bool none_stopped(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) {
        char state = state_of(pid);
        if (state == 'T' || state == 0) {
            return false;
        }
    }
    return !pids.empty();
}

size_t ticks_in(const std::string &path) {
    return whole_lines(read_file(path)).size();
}

// An interactive bash on a pseudo-terminal, as in a user's terminal. What
// it writes there is read all the time, so that it never blocks on it.
class TerminalShell : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (access("/bin/bash", X_OK) != 0) {
            GTEST_SKIP() << "/bin/bash is missing";
        }
        shell = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_NE(shell, -1) << std::strerror(errno);
        if (shell == 0) {
            std::string home = "HOME=" + dir;
            char *env[] = {const_cast<char *>("PATH=/usr/bin:/bin"), home.data(),
                           const_cast<char *>("TERM=dumb"),          const_cast<char *>("PS1=$ "),
                           const_cast<char *>("HISTFILE=/dev/null"), nullptr};
            if (chdir(dir.c_str()) == -1) {
                _exit(127);
            }
            execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr, env);
            _exit(127);
        }
        reader = std::thread([this] {
            while (reading) {
                pollfd readable{terminal, POLLIN, 0};
                if (poll(&readable, 1, 10) != 1) {
                    continue;
                }
                char buffer[4096];
                ssize_t got = read(terminal, buffer, sizeof buffer);
                if (got <= 0) {
                    // The shell has gone (EIO), or will: nothing more to show.
                    if (got == -1 && errno == EINTR) {
                        continue;
                    }
                    break;
                }
                std::lock_guard<std::mutex> hold(screen_lock);
                screen.append(buffer, static_cast<size_t>(got));
            }
        });
        ASSERT_TRUE(shows("$ ")) << "no prompt: " << shown();
    }

    void TearDown() override {
        reading = false;
        if (reader.joinable()) {
            reader.join();
        }
        if (terminal != -1) {
            close(terminal);
        }
        E2ETest::TearDown();
    }

    void type(const std::string &keys) {
        ASSERT_EQ(write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()))
            << std::strerror(errno);
    }

    std::string shown() {
        std::lock_guard<std::mutex> hold(screen_lock);
        return screen;
    }

    // The terminal shows `text` after what it showed when `since` was taken.
    bool shows(const std::string &text, size_t since = 0) {
        return wait_until([&] { return shown().find(text, since) != std::string::npos; }, 10s);
    }

    pid_t shell = -1;
    int terminal = -1;
    std::thread reader;
    std::atomic<bool> reading{true};
    std::mutex screen_lock;
    std::string screen;
};

TEST_F(TerminalShell, ControlZSuspendsTheWholeJobAndFgResumesIt) {
    std::string log = path("out.log");
    // A line every 50 ms for minutes, and a child in the command's group
    // that only waits. Too long a line to type: the job is a script.
    std::vector<std::string> actions = {"spawn", "1", "wait"};
    for (int i = 0; i < 4000; i++) {
        actions.insert(actions.end(), {"out", "tick\\n", "sleep", "50"});
    }
    std::string script = path("job");
    std::string line = "exec";
    for (const std::string &word :
         concat({ravlet_binary(), "-F", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
                child(actions))) {
        line += " '" + word + "'";
    }
    write_file(script, "#!/bin/sh\n" + line + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    type("./job\n");
    pid_t ravlet = wait_pidfile("s.pid");
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(ravlet, 0) << shown();
    ASSERT_GT(command, 0) << shown();
    ASSERT_TRUE(wait_until([&] { return tcgetpgrp(terminal) == getpgid(ravlet); }, 10s))
        << "ravlet is not the terminal's foreground job";
    ASSERT_NE(getpgid(command), getpgid(ravlet)) << "the command is not in a group of its own";
    ASSERT_TRUE(wait_until([&] { return group_members(command).size() == 2; }, 10s));
    ASSERT_TRUE(wait_until([&] { return ticks_in(log) >= 3; }, 10s)) << "no output flows";

    size_t before = shown().size();
    type("\x1a");
    // Its group holds the command and its child.
    EXPECT_TRUE(wait_until(
        [&] { return state_of(ravlet) == 'T' && all_stopped(group_members(command)); }, 10s))
        << "ravlet " << state_of(ravlet) << ", command " << state_of(command);
    EXPECT_TRUE(shows("Stopped", before)) << "the shell did not see the job stop: " << shown();
    ASSERT_TRUE(wait_until([&] { return tcgetpgrp(terminal) == getpgid(shell); }, 10s))
        << "the shell did not take the terminal back";
    size_t at_stop = ticks_in(log);

    type("fg\n");
    EXPECT_TRUE(wait_until(
        [&] {
            return none_stopped({ravlet, command}) && tcgetpgrp(terminal) == getpgid(ravlet);
        },
        10s))
        << "ravlet " << state_of(ravlet) << ", command " << state_of(command);
    EXPECT_TRUE(wait_until([&] { return ticks_in(log) >= at_stop + 3; }, 10s))
        << "the output did not flow again after fg: " << ticks_in(log) << " lines";

    // ^C stops the job as a stop; the shell sees the status it ended with.
    before = shown().size();
    type("\x03");
    ASSERT_TRUE(wait_until([&] { return !process_alive(ravlet); }, 10s));
    type("echo \"rc=$?\"\n");
    EXPECT_TRUE(shows("rc=0", before)) << shown();
    EXPECT_FALSE(process_alive(command));
    EXPECT_FALSE(file_exists(path("s.pid")));
    type("exit\n");
    EXPECT_TRUE(wait_gone(shell, 10s));
}

// ---- Outside a terminal -----------------------------------------------------

class NoTerminal : public E2ETest {};

// In a session without a terminal, SIGTSTP and SIGCONT sent to ravlet are
// the command's alone: it stops and goes on, and ravlet never stops.
TEST_F(NoTerminal, SuspendAndContinueReachOnlyTheCommand) {
    if (access("/usr/bin/setsid", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/setsid is missing";
    }
    run_options options;
    options.program = "/usr/bin/setsid";
    options.wrapped = false;
    pid_t ravlet =
        start(concat({ravlet_binary(), "-F", "-P", "s.pid", "-p", "c.pid", "-o", "out.log"},
                     child({"out", "ready\\n", "wait"})),
              options);
    ASSERT_EQ(wait_pidfile("s.pid"), ravlet);
    pid_t command = wait_pidfile("c.pid");
    ASSERT_GT(command, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "ready\n"; }, 10s));

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        long switches = voluntary_switches(ravlet);
        ASSERT_EQ(kill(ravlet, SIGTSTP), 0);
        EXPECT_TRUE(wait_until([&] { return state_of(command) == 'T'; }, 10s))
            << "the command did not stop: " << state_of(command);
        // Back in its wait after taking the signal; stopped, it would not be.
        EXPECT_TRUE(wait_until(
            [&] {
                return !signal_pending(ravlet, SIGTSTP) && voluntary_switches(ravlet) > switches &&
                       sleeping(ravlet);
            },
            10s))
            << "ravlet stopped itself outside a terminal: " << state_of(ravlet);
        ASSERT_EQ(kill(ravlet, SIGCONT), 0);
        EXPECT_TRUE(wait_until([&] { return none_stopped({command}); }, 10s))
            << "the command was not continued: " << state_of(command);
        EXPECT_NE(state_of(ravlet), 'T');
    }
    stop_supervisor(ravlet);
}

} // namespace
