// When the invoking process returns 0, what the detached side promised is
// already true: init scripts read the pidfiles the moment it returns. The
// files are read once, right after the invoker is reaped, never polled.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

// "child", 3 -> "child.3.pid"
static std::string numbered_pidfile(const std::string &stem, int n) {
    std::string name = stem;
    name += '.';
    name += std::to_string(n);
    name += ".pid";
    return name;
}

static pid_t parent_of(pid_t pid) {
    return static_cast<pid_t>(std::atol(proc_status_field(pid, "PPid").c_str()));
}

// Reaps `pid` the moment it ends (a pidfd wakes us, no sleeping between
// looks); its exit status, -1 when killed, -2 when it outlived `limit`
// (then it is killed).
static int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -2;
    }
    pollfd watch{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&watch, 1, static_cast<int>(limit.count()));
    } while (ready == -1 && errno == EINTR);
    close(pidfd);
    if (ready != 1) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (ready != 1) {
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ForkingContract : public E2ETest {
  protected:
    // Starts ravlet with its standard streams closed, as some service
    // managers and scripts do.
    pid_t start_closed_stdio(const std::vector<std::string> &args) {
        std::vector<std::string> words = concat({ravlet_binary()}, args);
        std::vector<char *> argv = argv_of(words);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) == -1) {
                _exit(127);
            }
            for (int fd = 0; fd < 1024; fd++) {
                close(fd);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Checks what the two pidfiles say right now; returns the two pids
    // (tracked for cleanup) or leaves them 0 when a check failed.
    void expect_pidfiles_true(const std::string &child_name, const std::string &sup_name,
                              const std::string &title, pid_t *command, pid_t *supervisor) {
        *supervisor = read_pidfile(path(sup_name));
        *command = read_pidfile(path(child_name));
        // Whatever was detached is ours now; cleaned up even when the
        // files are wrong.
        ASSERT_GT(*supervisor, 0) << sup_name << " holds: '" << read_file(path(sup_name)) << "'";
        ASSERT_GT(*command, 0) << child_name << " holds: '" << read_file(path(child_name)) << "'";
        EXPECT_TRUE(process_alive(*supervisor));
        // Under a wrapper the supervisor's executable is the wrapper's.
        if (!under_wrapper()) {
            EXPECT_EQ(proc_exe(*supervisor), real_path(ravlet_binary()));
        }
        EXPECT_EQ(proc_cmdline(*supervisor), title + "[" + std::to_string(*command) + "]");
        EXPECT_TRUE(process_alive(*command));
        EXPECT_EQ(parent_of(*command), *supervisor);
        // The command has been exec'd, not merely forked.
        EXPECT_EQ(proc_exe(*command), real_path(test_child_binary()));
    }

    void stop(pid_t supervisor, pid_t command) {
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_gone(supervisor, 10s)) << "supervisor " << supervisor << " stayed";
        ASSERT_TRUE(wait_gone(command, 10s)) << "command " << command << " stayed";
    }
};

TEST_F(ForkingContract, PidfilesHoldTheRightPidsTheMomentTheInvokerReturns) {
    const int rounds = 500;
    int failed_rounds = 0;
    for (int round = 0; round < rounds && failed_rounds == 0; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string child_name = numbered_pidfile("child", round);
        std::string sup_name = numbered_pidfile("sup", round);
        pid_t invoker =
            start(concat({"-f", "-t", "fc", "-p", child_name, "-P", sup_name}, child({"wait"})));
        ASSERT_EQ(wait_exit(invoker, 10s), 0)
            << read_file(path("ravlet.stderr." + std::to_string(run_count)));
        pid_t command = 0;
        pid_t supervisor = 0;
        expect_pidfiles_true(child_name, sup_name, "fc", &command, &supervisor);
        if (HasFailure()) {
            failed_rounds++;
        }
        if (supervisor > 0 && command > 0) {
            stop(supervisor, command);
        }
    }
}

TEST_F(ForkingContract, DirectModeCommandHasBeenExecutedWhenTheInvokerReturns) {
    // Taking on a user's context (as root) is the longest way to the exec.
    std::vector<std::vector<std::string>> variants = {{"-f"}};
    if (geteuid() == 0) {
        variants.push_back({"-f", "-u", "root"});
    }
    const int rounds = 100;
    for (int round = 0; round < rounds && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t invoker = start(concat(variants[round % variants.size()], child({"wait"})));
        ASSERT_EQ(wait_exit(invoker, 10s), 0);
        std::vector<pid_t> detached = live_children();
        ASSERT_EQ(detached.size(), 1u);
        pid_t command = detached[0];
        EXPECT_EQ(proc_exe(command), real_path(test_child_binary()));
        // Detached: a session of its own.
        EXPECT_EQ(getsid(command), command);
        ASSERT_EQ(kill(command, SIGKILL), 0);
        ASSERT_TRUE(wait_gone(command, 10s));
    }
}

// The standard streams closed by the invoker must not let the pidfiles or
// the readiness pipe land on 0, 1 or 2, where detaching would replace them.
TEST_F(ForkingContract, PidfilesAreTrueWhenInvokedWithStandardStreamsClosed) {
    struct variant {
        const char *name;
        std::vector<std::string> options;
    };
    const variant variants[] = {
        {"streams to the null device", {"-f"}},
        {"streams kept", {}},
        {"with an output file", {"-f", "-o", "out.log"}},
    };
    int n = 0;
    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        for (int round = 0; round < 20; round++) {
            std::string child_name = numbered_pidfile("child", n);
            std::string sup_name = numbered_pidfile("sup", n);
            n++;
            pid_t invoker = start_closed_stdio(
                concat(concat(v.options, {"-t", "cs", "-p", child_name, "-P", sup_name}),
                       child({"wait"})));
            ASSERT_EQ(wait_exit(invoker, 10s), 0);
            pid_t command = 0;
            pid_t supervisor = 0;
            expect_pidfiles_true(child_name, sup_name, "cs", &command, &supervisor);
            ASSERT_FALSE(HasFailure());
            stop(supervisor, command);
        }
    }
}
