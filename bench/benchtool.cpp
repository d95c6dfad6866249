// benchtool: the measuring side of the benchmark. It generates and checks
// numbered lines, and drives single runs of ravlet, cat, logger and
// start-stop-daemon with precise clocks, reading the supervisor's CPU time,
// context switches and memory from /proc. It makes itself a child
// subreaper, so detached processes come back to it and can be looked at as
// zombies before they are reaped. bench/run.sh calls it; every subcommand
// prints "key=value" words on one line.
//
//   gen N LEN                    N numbered lines of LEN bytes on stdout
//   check N LEN FILE [syslog|stamped|tail|tail-stamped]  FILE holds exactly
//                                those lines, in order (syslog: each line
//                                may carry a one-byte prefix; stamped: each
//                                carries a 33-byte stamp; tail: the last of
//                                them only, from its first line's number on)
//   stamp FILE                   write the monotonic clock (ns) to FILE
//   stamp-append FILE            append the monotonic clock (ns) to FILE
//   hold                         wait for a signal
//   relay-ravlet BIN N LEN OUT [OPTION ...]  ravlet OPTION ... -o OUT relaying gen N LEN
//   relay-cat N LEN OUT          gen N LEN | cat >> OUT
//   relay-pipe N LEN PROGRAM [ARG ...]  gen N LEN | PROGRAM ARG ..., until it ends
//   syslog-ravlet BIN N LEN LOG TAG  ravlet -S -s info -T TAG relaying gen, until LOG has N lines
//   syslog-logger N LEN LOG TAG  gen N LEN | logger -t TAG, until LOG has N lines
//   startup BIN TRIALS DIR       start-up latency, ravlet against start-stop-daemon
//   restart BIN COUNT DIR        restart period with -R 1
//   idle BIN SECONDS DIR         context switches and memory of an idle supervisor
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static std::string self_path;

[[noreturn]] static void die(const std::string &what) {
    std::fprintf(stderr, "benchtool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

[[noreturn]] static void fail(const std::string &what) {
    std::fprintf(stderr, "benchtool: %s\n", what.c_str());
    std::exit(1);
}

static long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static void write_all(int fd, const char *bytes, size_t len) {
    while (len > 0) {
        ssize_t put = write(fd, bytes, len);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            die("write");
        }
        bytes += put;
        len -= static_cast<size_t>(put);
    }
}

// ---- lines ----------------------------------------------------------------

// Line k: k in ten decimal digits, a space, 'x' up to LEN - 1, a newline.
static void make_line(char *line, long long k, long len) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010lld", k);
    std::memcpy(line, digits, 10);
    line[10] = ' ';
    std::memset(line + 11, 'x', static_cast<size_t>(len - 12));
    line[len - 1] = '\n';
}

// As fast as possible: a chunk of whole lines, renumbered in place.
static int cmd_gen(long long count, long len) {
    if (len < 12) {
        fail("LEN must be 12 or more");
    }
    long per_chunk = std::max(1L, 65536 / len);
    std::vector<char> chunk(static_cast<size_t>(per_chunk * len));
    for (long i = 0; i < per_chunk; i++) {
        make_line(chunk.data() + i * len, 0, len);
    }
    long long k = 0;
    while (k < count) {
        long n = static_cast<long>(std::min<long long>(per_chunk, count - k));
        for (long i = 0; i < n; i++) {
            char *line = chunk.data() + i * len;
            long long v = k + i;
            for (int d = 9; d >= 0; d--) {
                line[d] = static_cast<char>('0' + v % 10);
                v /= 10;
            }
        }
        write_all(STDOUT_FILENO, chunk.data(), static_cast<size_t>(n * len));
        k += n;
    }
    return 0;
}

// Exactly the generated lines, in order; with `prefixed`, each may be
// preceded by what the logger put in front (a space at most here).
static int cmd_check(long long count, long len, const std::string &path, const std::string &mode) {
    std::string text = read_file(path);
    std::vector<char> want(static_cast<size_t>(len));
    size_t pos = 0;
    long long k = 0;
    bool prefixed = mode == "syslog";
    size_t stamp = mode.find("stamped") != std::string::npos ? 33 : 0;
    if (mode.find("tail") != std::string::npos && text.size() > stamp) {
        k = std::atoll(text.c_str() + stamp);
    }
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            fail("line " + std::to_string(k) + " has no newline");
        }
        std::string_view got(text.data() + pos, end - pos);
        if (k >= count) {
            fail("more lines than " + std::to_string(count));
        }
        make_line(want.data(), k, len);
        std::string_view body(want.data(), static_cast<size_t>(len - 1));
        bool ok =
            prefixed ? (got.size() >= body.size() && got.substr(got.size() - body.size()) == body &&
                        got.size() - body.size() <= 1)
            : stamp != 0 ? got.size() == body.size() + stamp && got[stamp - 1] == ' ' &&
                               got.substr(stamp) == body
                         : got == body;
        if (!ok) {
            fail("line " + std::to_string(k) + " differs: " + std::string(got.substr(0, 40)));
        }
        k++;
        pos = end + 1;
    }
    if (k != count) {
        fail("lost lines: " + std::to_string(k) + " of " + std::to_string(count));
    }
    std::printf("ok lines=%lld\n", k);
    return 0;
}

static int cmd_stamp(const std::string &path, bool append) {
    long long t = now_ns();
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd == -1) {
        die("open " + path);
    }
    std::string text = std::to_string(t) + "\n";
    write_all(fd, text.data(), text.size());
    close(fd);
    return 0;
}

// ---- processes --------------------------------------------------------------

static pid_t spawn(const std::vector<std::string> &args, int in_fd = -1, int out_fd = -1) {
    pid_t pid = fork();
    if (pid == -1) {
        die("fork");
    }
    if (pid == 0) {
        if (in_fd >= 0) {
            dup2(in_fd, STDIN_FILENO);
        }
        if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
        }
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

static int wait_status(pid_t pid, rusage *usage = nullptr) {
    int status = 0;
    rusage ignored{};
    while (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) == -1) {
        if (errno != EINTR) {
            die("wait4");
        }
    }
    return status;
}

// Waits for the next child that ends, other than `except`, leaving it a
// zombie so its /proc entry can still be read. Returns its pid.
static pid_t next_zombie(pid_t except) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1) {
            if (errno == EINTR) {
                continue;
            }
            die("waitid");
        }
        if (info.si_pid != except) {
            return info.si_pid;
        }
        wait_status(info.si_pid);
    }
}

static void reap_all() {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

static std::vector<std::string> stat_fields(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) {
        return fields;
    }
    fields.push_back("pid");
    fields.push_back("comm");
    std::istringstream rest(text.substr(close_paren + 2));
    std::string f;
    while (rest >> f) {
        fields.push_back(f);
    }
    return fields;
}

// utime + stime of the process itself, in seconds.
static double cpu_seconds(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 15) {
        fail("no stat for " + std::to_string(pid));
    }
    double ticks = std::stod(f[13]) + std::stod(f[14]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number after "KEY:" in /proc/PID/FILE (status, smaps_rollup), or -1.
static long proc_number(pid_t pid, const char *file, const std::string &key) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

static pid_t wait_pidfile(const std::string &path) {
    long long deadline = now_ns() + 10000000000LL;
    while (now_ns() < deadline) {
        std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') {
            return static_cast<pid_t>(std::atol(text.c_str()));
        }
        pause_ms(1);
    }
    fail("no pid in " + path);
}

static long long count_lines(const std::string &path) {
    std::string text = read_file(path);
    return std::count(text.begin(), text.end(), '\n');
}

// ---- relay runs -------------------------------------------------------------

static std::vector<std::string> gen_args(long long n, long len) {
    return {self_path, "gen", std::to_string(n), std::to_string(len)};
}

static void print_run(double secs, double cpu, long long n, long len) {
    std::printf("secs=%.6f cpu=%.4f lines_per_s=%.0f mb_per_s=%.1f cpu_per_mline=%.4f\n", secs, cpu,
                static_cast<double>(n) / secs,
                static_cast<double>(n) * static_cast<double>(len) / secs / 1e6,
                cpu / (static_cast<double>(n) / 1e6));
}

// Runs ravlet with `options` over the generator and returns its supervisor
// once that has ended (unreaped, so its CPU time can still be read). It ends
// once the generator has ended and every line is out.
static pid_t run_ravlet_over_generator(const std::string &bin,
                                       const std::vector<std::string> &options, long long n,
                                       long len) {
    std::vector<std::string> args = {bin};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> gen = gen_args(n, len);
    args.insert(args.end(), gen.begin(), gen.end());
    pid_t invoker = spawn(args);
    if (wait_status(invoker) != 0) {
        fail("ravlet failed to start");
    }
    return next_zombie(invoker);
}

// From invoking ravlet until its supervisor has ended.
static int cmd_relay_ravlet(const std::string &bin, long long n, long len, const std::string &out,
                            std::vector<std::string> options) {
    options.insert(options.end(), {"-o", out});
    long long t0 = now_ns();
    pid_t supervisor = run_ravlet_over_generator(bin, options, n, len);
    long long t1 = now_ns();
    double cpu = cpu_seconds(supervisor);
    wait_status(supervisor);
    print_run(static_cast<double>(t1 - t0) / 1e9, cpu, n, len);
    return 0;
}

static int cmd_relay_cat(long long n, long len, const std::string &out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        die("pipe");
    }
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out_fd == -1) {
        die("open " + out);
    }
    long long t0 = now_ns();
    pid_t gen = spawn(gen_args(n, len), -1, fds[1]);
    pid_t cat = spawn({"/bin/cat"}, fds[0], out_fd);
    close(fds[0]);
    close(fds[1]);
    close(out_fd);
    rusage usage{};
    wait_status(gen);
    wait_status(cat, &usage);
    long long t1 = now_ns();
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    print_run(static_cast<double>(t1 - t0) / 1e9, cpu, n, len);
    return 0;
}

// Another relay (a logger that reads its standard input), from the start
// of the generator until the relay has ended; its CPU from wait4.
static int cmd_relay_pipe(long long n, long len, const std::vector<std::string> &program) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        die("pipe");
    }
    long long t0 = now_ns();
    pid_t gen = spawn(gen_args(n, len), -1, fds[1]);
    pid_t relay = spawn(program, fds[0]);
    close(fds[0]);
    close(fds[1]);
    rusage usage{};
    wait_status(gen);
    if (wait_status(relay, &usage) != 0) {
        fail(program[0] + " failed");
    }
    long long t1 = now_ns();
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    print_run(static_cast<double>(t1 - t0) / 1e9, cpu, n, len);
    return 0;
}

// Until the log holds N lines, or nothing more arrived for five seconds.
static long long wait_log_lines(const std::string &log, long long n) {
    long long last = -1;
    long long last_change = now_ns();
    for (;;) {
        long long have = count_lines(log);
        if (have >= n) {
            return now_ns();
        }
        if (have != last) {
            last = have;
            last_change = now_ns();
        } else if (now_ns() - last_change > 5000000000LL) {
            return now_ns();
        }
        pause_ms(2);
    }
}

static int cmd_syslog_ravlet(const std::string &bin, long long n, long len, const std::string &log,
                             const std::string &tag) {
    long long t0 = now_ns();
    // The lines at info, apart from the supervisor's own notice at the end.
    pid_t supervisor = run_ravlet_over_generator(bin, {"-S", "-s", "info", "-T", tag}, n, len);
    double cpu = cpu_seconds(supervisor);
    wait_status(supervisor);
    long long t1 = wait_log_lines(log, n);
    print_run(static_cast<double>(t1 - t0) / 1e9, cpu, n, len);
    return 0;
}

static int cmd_syslog_logger(long long n, long len, const std::string &log,
                             const std::string &tag) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        die("pipe");
    }
    long long t0 = now_ns();
    pid_t gen = spawn(gen_args(n, len), -1, fds[1]);
    pid_t logger = spawn({"/usr/bin/logger", "-t", tag, "--size", "8192"}, fds[0], -1);
    close(fds[0]);
    close(fds[1]);
    rusage usage{};
    wait_status(gen);
    wait_status(logger, &usage);
    long long t1 = wait_log_lines(log, n);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    print_run(static_cast<double>(t1 - t0) / 1e9, cpu, n, len);
    return 0;
}

// ---- start-up, restart, idle ------------------------------------------------

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

static long long wait_stamp(const std::string &path) {
    long long deadline = now_ns() + 10000000000LL;
    while (now_ns() < deadline) {
        std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') {
            return std::atoll(text.c_str());
        }
        usleep(100);
    }
    fail("no stamp in " + path);
}

// Trials of the three ways interleaved: ravlet detaching the command
// directly, ravlet staying behind as its supervisor, start-stop-daemon.
static int cmd_startup(const std::string &bin, int trials, const std::string &dir) {
    const char *names[] = {"ravlet", "ravlet_supervised", "start_stop_daemon"};
    std::vector<double> returned[3];
    std::vector<double> running[3];
    for (int t = 0; t < trials; t++) {
        for (int way = 0; way < 3; way++) {
            std::string stamp = dir + "/stamp";
            unlink(stamp.c_str());
            std::vector<std::string> args;
            if (way == 0) {
                args = {bin, self_path, "stamp", stamp};
            } else if (way == 1) {
                args = {bin, "-P", dir + "/sup.pid", self_path, "stamp", stamp};
            } else {
                // Matched by its pidfile: --exec would find this very driver.
                unlink((dir + "/ssd.pid").c_str());
                args = {"/usr/sbin/start-stop-daemon",
                        "--start",
                        "--background",
                        "--make-pidfile",
                        "--pidfile",
                        dir + "/ssd.pid",
                        "--startas",
                        self_path,
                        "--",
                        "stamp",
                        stamp};
            }
            long long t0 = now_ns();
            pid_t invoker = spawn(args);
            int status = wait_status(invoker);
            long long t_ret = now_ns();
            if (status != 0) {
                fail(std::string(names[way]) + " failed");
            }
            long long t_run = wait_stamp(stamp);
            reap_all();
            returned[way].push_back(static_cast<double>(t_ret - t0) / 1e3);
            running[way].push_back(static_cast<double>(t_run - t0) / 1e3);
        }
    }
    for (int way = 0; way < 3; way++) {
        std::printf("%s_return_us=%.0f %s_running_us=%.0f ", names[way], median(returned[way]),
                    names[way], median(running[way]));
    }
    std::printf("trials=%d\n", trials);
    return 0;
}

static int cmd_restart(const std::string &bin, int count, const std::string &dir) {
    std::string stamps = dir + "/restarts";
    std::string pidfile = dir + "/restart.pid";
    unlink(stamps.c_str());
    pid_t invoker = spawn({bin, "-R", "1", "-P", pidfile, self_path, "stamp-append", stamps});
    if (wait_status(invoker) != 0) {
        fail("ravlet failed to start");
    }
    pid_t supervisor = wait_pidfile(pidfile);
    long long deadline = now_ns() + (count + 10) * 2000000000LL;
    while (count_lines(stamps) < count + 1 && now_ns() < deadline) {
        pause_ms(50);
    }
    kill(supervisor, SIGTERM);
    reap_all();
    std::istringstream in(read_file(stamps));
    std::vector<long long> t;
    long long v = 0;
    while (in >> v) {
        t.push_back(v);
    }
    if (static_cast<int>(t.size()) < count + 1) {
        fail("only " + std::to_string(t.size()) + " runs");
    }
    std::vector<double> periods;
    for (size_t i = 1; i < t.size(); i++) {
        periods.push_back(static_cast<double>(t[i] - t[i - 1]) / 1e9);
    }
    double mean = 0;
    for (double p : periods) {
        mean += p;
    }
    mean /= static_cast<double>(periods.size());
    double var = 0;
    for (double p : periods) {
        var += (p - mean) * (p - mean);
    }
    std::printf("restarts=%zu median_s=%.4f min_s=%.4f max_s=%.4f stdev_ms=%.2f\n", periods.size(),
                median(periods), *std::min_element(periods.begin(), periods.end()),
                *std::max_element(periods.begin(), periods.end()),
                std::sqrt(var / static_cast<double>(periods.size())) * 1e3);
    return 0;
}

// The supervisor waits for output once it sleeps in its poll.
static bool waiting_in_poll(pid_t pid) {
    std::string sys = read_file("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<std::string> f = stat_fields(pid);
    return f.size() > 2 && f[2] == "S" && sys.rfind("271 ", 0) == 0;
}

static int cmd_idle(const std::string &bin, int seconds, const std::string &dir) {
    std::string pidfile = dir + "/idle.pid";
    pid_t invoker = spawn({bin, "-P", pidfile, "-o", dir + "/idle.out", self_path, "hold"});
    if (wait_status(invoker) != 0) {
        fail("ravlet failed to start");
    }
    pid_t supervisor = wait_pidfile(pidfile);
    long long deadline = now_ns() + 10000000000LL;
    while (!waiting_in_poll(supervisor) && now_ns() < deadline) {
        pause_ms(5);
    }
    long vol0 = proc_number(supervisor, "status", "voluntary_ctxt_switches");
    long inv0 = proc_number(supervisor, "status", "nonvoluntary_ctxt_switches");
    double cpu0 = cpu_seconds(supervisor);
    pause_ms(seconds * 1000L);
    long vol1 = proc_number(supervisor, "status", "voluntary_ctxt_switches");
    long inv1 = proc_number(supervisor, "status", "nonvoluntary_ctxt_switches");
    double cpu1 = cpu_seconds(supervisor);
    std::printf(
        "seconds=%d switches=%ld cpu_ticks=%.0f rss_kb=%ld pss_kb=%ld private_dirty_kb=%ld\n",
        seconds, (vol1 - vol0) + (inv1 - inv0),
        (cpu1 - cpu0) * static_cast<double>(sysconf(_SC_CLK_TCK)),
        proc_number(supervisor, "smaps_rollup", "Rss"),
        proc_number(supervisor, "smaps_rollup", "Pss"),
        proc_number(supervisor, "smaps_rollup", "Private_Dirty"));
    kill(supervisor, SIGTERM);
    reap_all();
    return 0;
}

int main(int argc, char **argv) {
    char self[4096];
    ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) {
        die("readlink");
    }
    self[got] = '\0';
    self_path = self;
    std::vector<std::string> a(argv + 1, argv + argc);
    auto need = [&](size_t n) {
        if (a.size() < n) {
            fail("missing arguments for " + (a.empty() ? std::string("a subcommand") : a[0]));
        }
    };
    need(1);
    const std::string &cmd = a[0];
    if (cmd == "gen") {
        need(3);
        return cmd_gen(std::atoll(a[1].c_str()), std::atol(a[2].c_str()));
    }
    if (cmd == "check") {
        need(4);
        return cmd_check(std::atoll(a[1].c_str()), std::atol(a[2].c_str()), a[3],
                         a.size() > 4 ? a[4] : "");
    }
    if (cmd == "stamp" || cmd == "stamp-append") {
        need(2);
        return cmd_stamp(a[1], cmd == "stamp-append");
    }
    if (cmd == "hold") {
        for (;;) {
            pause();
        }
    }
    // The drivers: what they start comes back to them when it detaches.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) {
        die("prctl");
    }
    if (cmd == "relay-ravlet") {
        need(5);
        return cmd_relay_ravlet(a[1], std::atoll(a[2].c_str()), std::atol(a[3].c_str()), a[4],
                                std::vector<std::string>(a.begin() + 5, a.end()));
    }
    if (cmd == "relay-pipe") {
        need(4);
        return cmd_relay_pipe(std::atoll(a[1].c_str()), std::atol(a[2].c_str()),
                              std::vector<std::string>(a.begin() + 3, a.end()));
    }
    if (cmd == "relay-cat") {
        need(4);
        return cmd_relay_cat(std::atoll(a[1].c_str()), std::atol(a[2].c_str()), a[3]);
    }
    if (cmd == "syslog-ravlet") {
        need(6);
        return cmd_syslog_ravlet(a[1], std::atoll(a[2].c_str()), std::atol(a[3].c_str()), a[4],
                                 a[5]);
    }
    if (cmd == "syslog-logger") {
        need(5);
        return cmd_syslog_logger(std::atoll(a[1].c_str()), std::atol(a[2].c_str()), a[3], a[4]);
    }
    if (cmd == "startup") {
        need(4);
        return cmd_startup(a[1], std::atoi(a[2].c_str()), a[3]);
    }
    if (cmd == "restart") {
        need(4);
        return cmd_restart(a[1], std::atoi(a[2].c_str()), a[3]);
    }
    if (cmd == "idle") {
        need(4);
        return cmd_idle(a[1], std::atoi(a[2].c_str()), a[3]);
    }
    fail("unknown subcommand " + cmd);
}
