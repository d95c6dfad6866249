// ravlet -F under the hosts that judge a whole service, with a command
// that leaves descendants behind: runsv and s6-supervise, whose stop must
// leave nothing however often the service goes down and up, and the first
// process of a pid namespace (`unshare --pid --fork --mount-proc`), which
// must be a complete init: it ends what is left, reaps orphans, and ends
// with the command's status. Each host is a real program run on a
// directory of the test's own; nothing system-wide is started.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"
#include "leftover_kinds.h"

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

size_t zombies_of(pid_t parent) {
    size_t zombies = 0;
    for (const proc_entry &entry : children_of(parent)) {
        zombies += entry.state == 'Z' ? 1 : 0;
    }
    return zombies;
}

std::string pid_namespace(pid_t pid) {
    char target[256];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    return len < 0 ? "" : std::string(target, static_cast<size_t>(len));
}

// The pid, as we see it, of the process that is `inner` in the pid
// namespace whose first process is `first`; 0 when there is none.
pid_t outer_pid(pid_t inner, pid_t first) {
    std::string space = pid_namespace(first);
    DIR *proc = opendir("/proc");
    if (proc == nullptr || space.empty()) {
        return 0;
    }
    pid_t found = 0;
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        std::string ids = proc_status_field(pid, "NSpid");
        std::string last = ids.substr(ids.find_last_of(" \t") + 1);
        if (last == std::to_string(inner) && pid_namespace(pid) == space) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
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

using host_and_kind = std::tuple<host_case, leftover_kind>;

class HostStop : public E2ETest, public testing::WithParamInterface<host_and_kind> {
  protected:
    const host_case &host() const {
        return std::get<0>(GetParam());
    }
    std::string svc() const {
        return path("svc");
    }
    std::string host_command(const std::string &templ) const {
        return replace_all(templ, "{svc}", shell_word(svc()));
    }
    // The pid the host shows as running, or 0.
    pid_t watched_pid() const {
        std::string shown = output_of(host_command(host().pid) + " 2>/dev/null");
        if (shown.compare(0, 4, "run:") == 0) {
            size_t at = shown.find("pid ");
            return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(&shown[at + 4]));
        }
        return std::isdigit(static_cast<unsigned char>(shown[0]))
                   ? static_cast<pid_t>(std::atol(shown.c_str()))
                   : 0;
    }
    // Waits for the host to show a ravlet running other than `not_this`;
    // its pid, or 0.
    pid_t running_ravlet(pid_t not_this) const {
        pid_t pid = 0;
        bool found = wait_until(
            [&] {
                pid = watched_pid();
                return pid > 0 && pid != not_this && process_alive(pid) &&
                       proc_exe(pid) == real_path(ravlet_binary());
            },
            10s);
        return found ? pid : 0;
    }
};

// The service goes down, and up again, six times; every time the down
// leaves nothing of the service behind: no ravlet, no command, and no
// leftover, which was asked to end before it was made to.
TEST_P(HostStop, EveryDownLeavesNothingBehind) {
    const host_case &h = host();
    const leftover_kind &kind = std::get<1>(GetParam());
    if (access(h.program, X_OK) != 0) {
        GTEST_SKIP() << h.program << " is not installed (Debian package " << h.package << ")";
    }
    ASSERT_EQ(mkdir(svc().c_str(), 0755), 0);
    std::string left_pidfile = path("left.pid");
    std::string terms = path("terms");
    std::string log = path("out.log");
    std::string run_script = svc() + "/run";
    // A leak check at exit stops the process from a tracer, with SIGSTOP;
    // the host's SIGCONT that follows its SIGTERM can undo that stop, and
    // the check then waits for ever.
    write_file(run_script,
               "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec " +
                   command_line(concat({ravlet_binary(), "-F", "-o", log},
                                       child(concat(leave(kind, left_pidfile, terms, true),
                                                    {"out", "ready\\n", "wait"})))) +
                   "\n");
    chmod(run_script.c_str(), 0755);
    run_options options;
    options.program = h.program;
    options.wrapped = false;
    pid_t manager = start({svc()}, options);

    pid_t last = 0;
    std::string terms_expected;
    const int cycles = 6;
    for (int cycle = 1; cycle <= cycles; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        pid_t ravlet = running_ravlet(last);
        ASSERT_GT(ravlet, 0) << "the host never showed ravlet running: "
                             << output_of(host_command(h.pid) + " 2>&1");
        pid_t left = wait_leftover(kind, left_pidfile, ravlet);
        ASSERT_GT(left, 0) << "the leftover never ran (or never came to ravlet)";
        ASSERT_TRUE(
            wait_until([&] { return split_lines(read_file(log)).size() == size_t(cycle); }, 10s))
            << read_file(log);

        ASSERT_EQ(std::system((host_command(h.down) + " >/dev/null").c_str()), 0);
        EXPECT_TRUE(wait_until([&] { return !process_alive(ravlet); }, 10s))
            << "ravlet still runs after the host took the service down: "
            << proc_status_field(ravlet, "State");
        EXPECT_TRUE(wait_until([&] { return reaped_elsewhere(left); }, 10s))
            << "the leftover outlived ravlet";
        EXPECT_TRUE(wait_until([&] { return live_children() == std::vector<pid_t>{manager}; }, 10s))
            << "left running beside the host: " << live_children().size() - 1;
        terms_expected += "TERM " + std::to_string(left) + "\n";
        EXPECT_EQ(read_file(terms), terms_expected) << "the leftover was not asked to end first";
        if (HasFailure()) {
            break;
        }
        last = ravlet;
        if (cycle < cycles) {
            ASSERT_EQ(unlink(left_pidfile.c_str()), 0);
            ASSERT_EQ(std::system((host_command(h.up) + " >/dev/null").c_str()), 0);
        }
    }
    kill(manager, SIGTERM);
    EXPECT_TRUE(wait_gone(manager, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostStop, testing::Combine(testing::ValuesIn(HOSTS), testing::ValuesIn(LEFTOVER_KINDS)),
    [](const testing::TestParamInfo<host_and_kind> &param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

// ---- The first process of a pid namespace -----------------------------------

class FirstProcess : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no pid namespace here (unshare --pid --fork --mount-proc refused)";
        }
    }

    // Starts `ravlet -F ARGS` as pid 1 of a new pid namespace; with `find`
    // sets `ravlet` to its pid as we see it.
    void start_first(const std::vector<std::string> &args, bool find = true) {
        run_options options;
        options.program = "/usr/bin/unshare";
        options.wrapped = false;
        host = start(concat({"--pid", "--fork", "--mount-proc", ravlet_binary(), "-F"}, args),
                     options);
        out_path = path("ravlet.stdout." + std::to_string(run_count));
        err_path = path("ravlet.stderr." + std::to_string(run_count));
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
    std::string out_path;
    std::string err_path;
};

class FirstProcessStop : public FirstProcess, public testing::WithParamInterface<leftover_kind> {};

// No option but -F: the lines go to standard output, and the container's
// stop ends the leftover (the kernel's SIGKILL at the end of the namespace
// would end it too, but without the SIGTERM it notes), then ravlet, with 0.
TEST_P(FirstProcessStop, StopEndsTheLeftoverAndExitsZero) {
    const leftover_kind &kind = GetParam();
    std::string left_pidfile = path("left.pid");
    std::string terms = path("terms");
    start_first(child(concat(leave(kind, left_pidfile, terms, true), {"out", "ready\\n", "wait"})));
    ASSERT_GT(ravlet, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(out_path) == "ready\n"; }, 10s))
        << "stdout: " << read_file(out_path) << "stderr: " << read_file(err_path);
    pid_t inner = 0;
    pid_t left = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            inner = read_pidfile(left_pidfile);
            left = inner > 0 ? outer_pid(inner, ravlet) : 0;
            return left > 0 && (!kind.double_forked ||
                                std::atol(proc_status_field(left, "PPid").c_str()) == ravlet);
        },
        10s))
        << "the leftover never ran (or never came to ravlet)";

    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(end_status(), 0) << read_file(err_path);
    EXPECT_EQ(read_file(terms), "TERM " + std::to_string(inner) + "\n")
        << "the leftover was not asked to end";
    EXPECT_FALSE(process_alive(left));
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
    EXPECT_EQ(read_file(err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirstProcessStop, testing::ValuesIn(LEFTOVER_KINDS), case_name{});

struct own_end_case {
    const char *name;
    std::string script; // run by sh -c
    int status;
    const char *out;     // relayed to standard output
    const char *run_end; // after "ravlet: "
};

const own_end_case OWN_ENDS[] = {
    {"killed_by_sigsegv", "kill -SEGV $$", 128 + SIGSEGV, "",
     "command killed by signal 11 (SEGV); stopping"},
    {"exit_status", "echo bye; exit 7", 7, "bye\n", "command exited with status 7; stopping"},
};

class ContainerInit : public FirstProcess, public testing::WithParamInterface<own_end_case> {};

// As a shell would give it: the command's exit status, or 128 plus the
// signal that ended it.
TEST_P(ContainerInit, EndsWithTheCommandsStatus) {
    const own_end_case &c = GetParam();
    start_first({"sh", "-c", c.script}, false);
    EXPECT_EQ(end_status(), c.status);
    EXPECT_EQ(read_file(err_path), std::string("ravlet: ") + c.run_end + "\n");
    EXPECT_EQ(read_file(out_path), c.out);
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, ContainerInit, testing::ValuesIn(OWN_ENDS), case_name{});

// Orphans that end while the command runs are reaped at once: no zombie
// stays beside the command, and a requested stop still ends with 0.
TEST_F(FirstProcess, ReapsOrphansAsTheyEnd) {
    std::string orphans = path("orphans");
    const int count = 20;
    // Each is a double fork: the process in between ends at once, the
    // grandchild notes itself a little later and ends.
    std::vector<std::string> actions;
    for (int i = 0; i < count; i++) {
        actions = concat(actions, {"spawn", "6", "spawn", "4", "sleep", "50", "note", orphans});
    }
    start_first(child(concat(actions, {"out", "ready\\n", "wait"})));
    ASSERT_GT(ravlet, 0);
    ASSERT_TRUE(wait_until(
        [&] { return split_lines(read_file(orphans)).size() == static_cast<size_t>(count); }, 10s))
        << read_file(orphans);
    EXPECT_TRUE(
        wait_until([&] { return zombies_of(ravlet) == 0 && children_of(ravlet).size() == 1; }, 10s))
        << "children " << children_of(ravlet).size() << ", zombies " << zombies_of(ravlet);
    ASSERT_TRUE(wait_until([&] { return read_file(out_path) == "ready\n"; }, 10s));

    ASSERT_EQ(kill(ravlet, SIGTERM), 0);
    EXPECT_EQ(end_status(), 0) << read_file(err_path);
    EXPECT_EQ(read_file(err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
}

} // namespace
