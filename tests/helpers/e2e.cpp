#include "e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const char *ravlet_binary() {
    return RAVLET_BINARY;
}

const char *test_child_binary() {
    return TEST_CHILD_BINARY;
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(2ms);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> whole_lines(const std::string &text) {
    size_t last_newline = text.rfind('\n');
    return last_newline == std::string::npos ? std::vector<std::string>{}
                                             : split_lines(text.substr(0, last_newline + 1));
}

std::string replace_all(std::string text, const std::string &from, const std::string &to,
                        bool *found) {
    bool any = false;
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        any = true;
    }
    if (found != nullptr) {
        *found = any;
    }
    return text;
}

std::string real_path(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved == nullptr ? "" : resolved;
    std::free(resolved);
    return out;
}

std::vector<char *> argv_of(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

pid_t read_pidfile(const std::string &path) {
    std::string text = read_file(path);
    if (text.empty() || text.back() != '\n') {
        return 0;
    }
    char *end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\n' || pid <= 0) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

std::string numbered_lines(long count, long len) {
    std::string text;
    for (long i = 0; i < count; i++) {
        char head[32];
        std::snprintf(head, sizeof head, "%010ld ", i);
        text += head;
        text.append(static_cast<size_t>(len - 12), 'x');
        text += '\n';
    }
    return text;
}

bool copy_test_child(const std::string &to) {
    std::ifstream in(test_child_binary(), std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

bool enter_private_mounts(std::string *why) {
    static int entered = -1;
    static int error = 0;
    if (entered == -1) {
        entered = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        error = errno;
    }
    if (!entered) {
        *why = std::strerror(error);
    }
    return entered;
}

bool enter_private_dev(const std::string &staging, std::string *why) {
    if (!enter_private_mounts(why)) {
        return false;
    }
    static bool laid = false;
    if (laid) {
        return true;
    }
    auto fail = [&](const char *step) {
        *why = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    if (mkdir(staging.c_str(), 0755) == -1) {
        return fail("mkdir");
    }
    if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") ==
        -1) {
        return fail("mount tmpfs");
    }
    for (const char *node : {"null", "zero", "full", "random", "urandom"}) {
        std::string target = staging + "/" + node;
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd == -1) {
            return fail("open");
        }
        close(fd);
        if (mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND,
                  nullptr) == -1) {
            return fail("bind a node");
        }
    }
    if (symlink("/proc/self/fd", (staging + "/fd").c_str()) == -1) {
        return fail("symlink");
    }
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == -1) {
        return fail("move onto /dev");
    }
    laid = true;
    return true;
}

int private_dev_log(const std::string &staging, std::string *why) {
    if (!enter_private_dev(staging, why)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    unlink(address.sun_path);
    if (fd == -1 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        *why = std::string("/dev/log: ") + std::strerror(errno);
        if (fd != -1) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

pid_t first_child_of(pid_t pid) {
    std::string id = std::to_string(pid);
    std::string children = read_file("/proc/" + id + "/task/" + id + "/children");
    return static_cast<pid_t>(std::atol(children.c_str()));
}

std::string record_value(const std::string &record, const std::string &key) {
    for (const std::string &line : split_lines(record)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "<missing " + key + ">";
}

static char proc_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
        return '\0';
    }
    return stat[close_paren + 2];
}

bool process_alive(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    char state = proc_state(pid);
    return state != '\0' && state != 'Z' && state != 'X';
}

bool process_gone(pid_t pid) {
    if (pid <= 0) {
        return true;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        return true;
    }
    return !process_alive(pid);
}

// The kernel keeps each thread's list of children; reading it is quick
// enough to see a process that has not exec'd yet.
std::vector<pid_t> live_children() {
    std::vector<pid_t> found;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::istringstream list(
            read_file(std::string("/proc/self/task/") + entry->d_name + "/children"));
        pid_t pid = 0;
        while (list >> pid) {
            if (process_alive(pid)) {
                found.push_back(pid);
            }
        }
    }
    closedir(tasks);
    return found;
}

std::string proc_cmdline(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    for (char &c : text) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return text;
}

std::string proc_status_field(pid_t pid, const std::string &key) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    for (const std::string &line : split_lines(status)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::string value = line.substr(key.size() + 1);
            size_t start = value.find_first_not_of(" \t");
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return "";
}

long proc_syscall(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    return std::strtol(text.c_str(), nullptr, 10);
}

supervisor_wait supervisor_waiting_for(pid_t pid) {
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long call = -1;
    std::string fds;
    std::string nfds;
    std::string timeout;
    if (!(fields >> call >> fds >> nfds >> timeout) || call != SYS_ppoll) {
        return supervisor_wait::none;
    }
    // The signals' descriptor is always watched; anything more is the
    // pipe or a sink.
    if (nfds != "0x1") {
        return supervisor_wait::descriptor;
    }
    return timeout == "0x0" ? supervisor_wait::reaping : supervisor_wait::restart_delay;
}

bool in_sleep_call(pid_t pid) {
    return supervisor_waiting_for(pid) == supervisor_wait::restart_delay;
}

bool read_until_eof(int fd, std::string *out, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got > 0) {
            out->append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            return false;
        }
    }
}

std::string proc_exe(pid_t pid) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    return len < 0 ? "" : std::string(target, static_cast<size_t>(len));
}

std::vector<std::string> child(std::vector<std::string> actions) {
    actions.insert(actions.begin(), test_child_binary());
    return actions;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool under_wrapper() {
    return std::getenv("RAVLET_TEST_WRAPPER") != nullptr;
}

// RAVLET_TEST_WRAPPER, when set, is a command line (words split on spaces)
// that runs ravlet, such as "valgrind --error-exitcode=42".
static std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char *wrapper = std::getenv("RAVLET_TEST_WRAPPER");
    if (wrapper == nullptr) {
        return words;
    }
    std::istringstream in(wrapper);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// The sweep. It runs from TearDown, and from the SIGALRM handler of a test
// that ran out of time, so it uses only async-signal-safe calls: raw reads
// of /proc, kill, waitpid and nanosleep.

struct child_list {
    int count;
    pid_t pids[4096];
};

static bool parent_is(const char *pid_name, pid_t parent) {
    char path[64] = "/proc/";
    size_t len = std::strlen(path);
    for (const char *c = pid_name; *c != '\0' && len < sizeof path - 6; c++) {
        path[len++] = *c;
    }
    std::memcpy(path + len, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    char stat[1024];
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    stat[got] = '\0';
    // "pid (name) S ppid ...": the name may hold anything, even ") ".
    char *end = std::strrchr(stat, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') {
        return false;
    }
    long ppid = 0;
    for (char *c = end + 4; *c >= '0' && *c <= '9'; c++) {
        ppid = ppid * 10 + (*c - '0');
    }
    return ppid == parent;
}

// Every process whose parent is this one, children of any of its threads,
// zombies too. Taken from /proc/PID/stat, which needs no kernel option
// (the children lists of /proc/self/task do).
static void find_children(child_list *out) {
    out->count = 0;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1) {
        return;
    }
    pid_t self = getpid();
    char entries[8192];
    ssize_t got;
    while ((got = getdents64(proc, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            auto *entry = reinterpret_cast<dirent64 *>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9' ||
                !parent_is(entry->d_name, self)) {
                continue;
            }
            if (out->count < static_cast<int>(sizeof out->pids / sizeof out->pids[0])) {
                out->pids[out->count++] = static_cast<pid_t>(std::atol(entry->d_name));
            }
        }
    }
    close(proc);
}

static long elapsed_ms(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// As a subreaper we get back every process a test left behind, also the
// ones it never learned of (a command that outlived its supervisor, a
// grandchild, the child of a double fork): killing our own children until
// none is left ends them all. Only the kernel's word that no child is left
// (ECHILD) ends the sweep; a listing of /proc can miss a process that is
// being reparented to us. Returns how many children were still there at
// the limit; *left lists them.
static int sweep_children(long limit_ms, child_list *left) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    left->count = 0;
    for (;;) {
        int status;
        pid_t got;
        // __WALL: a child made by clone() with another exit signal counts too.
        while ((got = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
        }
        if (got == -1 && errno == ECHILD) {
            left->count = 0;
            return 0;
        }
        find_children(left);
        for (int i = 0; i < left->count; i++) {
            kill(left->pids[i], SIGKILL);
        }
        if (elapsed_ms(start) >= limit_ms) {
            return left->count;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The directory of the running test, for the watchdog's message.
static char running_dir[256];

// CTest kills a test that overruns its TIMEOUT, and with it only those of
// its processes it finds at that moment. Ending a little earlier ourselves
// lets the sweep run; the directory is kept for a look at what happened.
static void out_of_time(int) {
    static const char head[] = "\n[ TIMEOUT ] the test ran out of its time; every process it "
                               "started is killed now; its directory is kept: ";
    (void)!write(2, head, sizeof head - 1);
    (void)!write(2, running_dir, std::strlen(running_dir));
    (void)!write(2, "\n", 1);
    static child_list left;
    sweep_children(5000, &left);
    _exit(1);
}

// RAVLET_TEST_TIMEOUT, set by the build for every CTest entry, is the
// entry's TIMEOUT in seconds.
static void arm_watchdog() {
    const char *limit = std::getenv("RAVLET_TEST_TIMEOUT");
    long seconds = limit == nullptr ? 0 : std::strtol(limit, nullptr, 10);
    if (seconds <= 0) {
        return;
    }
    long margin = seconds / 10 > 5 ? seconds / 10 : 5;
    struct sigaction on_alarm {};
    on_alarm.sa_handler = out_of_time;
    sigemptyset(&on_alarm.sa_mask);
    sigaction(SIGALRM, &on_alarm, nullptr);
    alarm(static_cast<unsigned>(seconds > margin + 1 ? seconds - margin : 1));
}

void E2ETest::SetUp() {
    // Detached processes are reparented to us instead of init, so their
    // exit status can be read and no zombie outlives the test. Set before
    // anything is started: a process forked earlier would not come back.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char templ[] = "/tmp/ravlet-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
    dir = templ;
    std::strncpy(running_dir, templ, sizeof running_dir - 1);
    // Tests running as root create files others must read (-u tests).
    chmod(dir.c_str(), 0755);
    arm_watchdog();
}

// Kills and reaps everything the test left, and says what would not end.
static void kill_every_child() {
    static child_list left;
    if (sweep_children(30000, &left) == 0) {
        return;
    }
    std::ostringstream report;
    for (int i = 0; i < left.count; i++) {
        report << "\n  " << left.pids[i] << " (" << proc_status_field(left.pids[i], "State")
               << "): " << proc_cmdline(left.pids[i]);
    }
    ADD_FAILURE() << left.count << " process(es) would not end:" << report.str();
}

void E2ETest::TearDown() {
    // The watchdog would only do what follows.
    alarm(0);
    // Every tracked process is a descendant of ours, so killing our own
    // children until none is left ends them all. A tracked pid is never
    // killed by number: one that ended and was reaped by its supervisor may
    // already belong to another test's process (pids wrap around quickly
    // while the suite runs).
    kill_every_child();
    if (!dir.empty()) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir;
        }
    }
}

std::string E2ETest::path(const std::string &name) const {
    return dir + "/" + name;
}

pid_t E2ETest::start(const std::vector<std::string> &args, const run_options &options) {
    run_count++;
    std::string out_path = path("ravlet.stdout." + std::to_string(run_count));
    std::string err_path = path("ravlet.stderr." + std::to_string(run_count));
    std::string program = options.program.empty() ? std::string(ravlet_binary()) : options.program;
    std::vector<std::string> argv_strings = concat(
        options.wrapped ? wrapper_words() : std::vector<std::string>{}, concat({program}, args));
    std::vector<char *> argv = argv_of(argv_strings);
    std::string cwd = options.cwd.empty() ? dir : options.cwd;
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.mount_namespace.empty()) {
            int ns_fd = open(options.mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_fd == -1 || setns(ns_fd, CLONE_NEWNS) == -1) {
                _exit(127);
            }
        }
        int null_fd = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
        int out_fd = options.stdout_fd >= 0
                         ? options.stdout_fd
                         : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = options.stderr_fd >= 0
                         ? options.stderr_fd
                         : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_fd == -1 || out_fd == -1 || err_fd == -1 || dup2(null_fd, 0) == -1 ||
            dup2(out_fd, 1) == -1 || dup2(err_fd, 2) == -1 || chdir(cwd.c_str()) == -1) {
            _exit(127);
        }
        // Nothing of the test process leaks into ravlet but 0, 1 and 2, and
        // what the test hands on. Moved up first, out of the way of the
        // numbers they are to take.
        std::vector<std::pair<int, int>> extra;
        for (const auto &[number, source] : options.extra_fds) {
            extra.emplace_back(number, fcntl(source, F_DUPFD, 1024));
        }
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        for (const auto &[number, moved] : extra) {
            if (moved == -1 || dup2(moved, number) == -1) {
                _exit(127);
            }
            close(moved);
        }
        for (const std::string &entry : options.env) {
            putenv(strdup(entry.c_str()));
        }
        sigset_t given;
        sigemptyset(&given);
        for (int signo : options.blocked) {
            sigaddset(&given, signo);
        }
        sigprocmask(SIG_SETMASK, &given, nullptr);
        for (int signo : options.ignored) {
            signal(signo, SIG_IGN);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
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

bool signal_pending(pid_t pid, int signo) {
    unsigned long long bit = 1ULL << (signo - 1);
    unsigned long long shared =
        std::strtoull(proc_status_field(pid, "ShdPnd").c_str(), nullptr, 16);
    unsigned long long own = std::strtoull(proc_status_field(pid, "SigPnd").c_str(), nullptr, 16);
    return ((shared | own) & bit) != 0;
}

long voluntary_switches(pid_t pid) {
    return std::atol(proc_status_field(pid, "voluntary_ctxt_switches").c_str());
}

bool account_command(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return wait_until([&] { return std::system(quiet.c_str()) == 0; }, 20s);
}

std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> targets;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) {
        return targets;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[4096];
        ssize_t len = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (len > 0) {
            targets.emplace_back(target, static_cast<size_t>(len));
        }
    }
    closedir(dir);
    return targets;
}

int pipe_bytes_pending(pid_t pid, int fd) {
    // A new description of the same pipe: a reader that never reads, only
    // asks how much is waiting.
    std::string end = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    int own = open(end.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own == -1) {
        return -1;
    }
    int count = -1;
    if (ioctl(own, FIONREAD, &count) == -1) {
        count = -1;
    }
    close(own);
    return count;
}
