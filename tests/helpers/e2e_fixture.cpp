#include "e2e_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "leftovers.h"
#include "polling.h"
#include "private_mounts.h"
#include "processes.h"

void E2ETest::SetUp() {
    // Detached processes are reparented to us instead of init, so their
    // exit status can be read and no zombie outlives the test. Set before
    // anything is started: a process forked earlier would not come back.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char templ[] = "/tmp/ravlet-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
    dir = templ;
    // Tests running as root create files others must read (-u tests).
    chmod(dir.c_str(), 0755);
    arm_watchdog(dir);
}

void E2ETest::TearDown() {
    // The watchdog would only do what follows.
    disarm_watchdog();
    // Every tracked process is a descendant of ours, so killing our own
    // children until none is left ends them all. A tracked pid is never
    // killed by number: one that ended and was reaped by its supervisor may
    // already belong to another test's process (pids wrap around quickly
    // while the suite runs).
    std::string left = kill_every_child();
    if (!left.empty()) {
        ADD_FAILURE() << left;
    }
    if (dev_log != -1) {
        close(dev_log);
        dev_log = -1;
    }
    // Detached: a process killed just now may still hold a file there.
    for (const std::string &disk : disks) {
        if (umount2(disk.c_str(), MNT_DETACH) == -1) {
            ADD_FAILURE() << "could not unmount " << disk << ": " << std::strerror(errno);
        }
    }
    disks.clear();
    for (const test_account &account : accounts) {
        std::string why;
        if (!remove_account(account, &why)) {
            ADD_FAILURE() << "could not remove the account " << account.name << ": " << why;
        }
    }
    accounts.clear();
    if (!dir.empty()) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir;
        }
    }
}

const test_account *E2ETest::make_account(const account_request &request) {
    accounts.emplace_back();
    std::string why;
    if (!::make_account(request, &accounts.back(), &why)) {
        ADD_FAILURE() << "could not make an account: " << why;
        return nullptr;
    }
    return &accounts.back();
}

void E2ETest::mount_private_disk(const std::string &at, const char *size) {
    std::string why;
    if (!mount_private_tmpfs(at, size, &why)) {
        GTEST_SKIP() << "no tmpfs of our own here: " << why;
    }
    disks.push_back(at);
}

void E2ETest::make_private_dev_log() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the logger is a private /dev/log";
    }
    std::string why;
    dev_log = private_dev_log(path("dev"), &why);
    if (dev_log == -1) {
        GTEST_SKIP() << "no private /dev/log here: " << why;
    }
}

std::string E2ETest::path(const std::string &name) const {
    return dir + "/" + name;
}

pid_t E2ETest::start(const std::vector<std::string> &args, const run_options &options) {
    run_count++;
    std::string out_path = path("ravlet.stdout." + std::to_string(run_count));
    std::string err_path = path("ravlet.stderr." + std::to_string(run_count));
    return launch_ravlet(args, options, options.cwd.empty() ? dir : options.cwd, out_path,
                         err_path);
}

ravlet_run E2ETest::run(const std::vector<std::string> &args, const run_options &options) {
    ravlet_run result;
    pid_t pid = start(args, options);
    result.out_path = path("ravlet.stdout." + std::to_string(run_count));
    result.err_path = path("ravlet.stderr." + std::to_string(run_count));
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, options.limit);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "ravlet's invoker did not return within the limit";
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(result.out_path);
    result.err = read_file(result.err_path);
    return result;
}

// The value ravlet's option `letter` takes in `args`, read as getopt reads
// it up to the command: attached ("-Pfile") or as the next word; "" when
// it is not given.
static std::string option_value(const std::vector<std::string> &args, char letter) {
    static const std::string WITH_VALUE = "pPuotlsmRTkzBNU";
    std::string value;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &word = args[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') {
            break;
        }
        for (size_t at = 1; at < word.size(); at++) {
            if (WITH_VALUE.find(word[at]) == std::string::npos) {
                continue;
            }
            std::string given = at + 1 < word.size()  ? word.substr(at + 1)
                                : i + 1 < args.size() ? args[++i]
                                                      : "";
            if (word[at] == letter) {
                value = given;
            }
            break;
        }
    }
    return value;
}

supervisor_start E2ETest::start_supervisor(const std::vector<std::string> &args,
                                           const run_options &options) {
    supervisor_start s;
    std::string supervisor_pidfile = option_value(args, 'P');
    std::string command_pidfile = option_value(args, 'p');
    if (supervisor_pidfile.empty()) {
        ADD_FAILURE() << "start_supervisor: the arguments name no supervisor pidfile (-P)";
        return s;
    }
    s.invoker = run(args, options);
    if (s.invoker.status != 0) {
        ADD_FAILURE() << "ravlet's invoker exited with " << s.invoker.status << ": "
                      << s.invoker.err;
        return s;
    }
    std::string cwd = options.cwd.empty() ? dir : options.cwd;
    auto live_pid_in = [&](const std::string &name, pid_t *pid) {
        std::string at = name[0] == '/' ? name : cwd + "/" + name;
        bool held = wait_until(
            [&] {
                *pid = read_pidfile(at);
                return *pid > 0 && process_alive(*pid);
            },
            10s);
        if (!held) {
            ADD_FAILURE() << name << " never held a live pid; it holds '" << read_file(at)
                          << "'; ravlet's standard error: " << read_file(s.invoker.err_path);
            *pid = 0;
        }
        return held;
    };
    s.started = live_pid_in(supervisor_pidfile, &s.supervisor) &&
                (command_pidfile.empty() || live_pid_in(command_pidfile, &s.command));
    return s;
}

pid_t E2ETest::wait_pidfile(const std::string &name, std::chrono::milliseconds limit) {
    pid_t pid = 0;
    wait_until(
        [&] {
            pid = read_pidfile(path(name));
            return pid > 0 && process_alive(pid);
        },
        limit);
    if (pid > 0 && process_alive(pid)) {
        return pid;
    }
    return 0;
}

void E2ETest::stop_supervisor(pid_t supervisor) {
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status)) << "supervisor did not end on SIGTERM";
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
}

bool E2ETest::wait_gone(pid_t pid, std::chrono::milliseconds limit, int *status) {
    return wait_until(
        [&] {
            int st = 0;
            pid_t got = waitpid(pid, &st, WNOHANG);
            if (got == pid) {
                if (status != nullptr) {
                    *status = st;
                }
                return true;
            }
            return got == -1 && !process_alive(pid);
        },
        limit);
}
