// The relay at its edges: a standard output that cannot be opened anew
// without blocking (a FIFO whose reader left before the start, a system
// without /proc) never holds a stop, and the command gets its SIGTERM; a
// system logger that is absent or restarting loses no line unsaid.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

// Bytes waiting in a pipe or FIFO, from its read end.
int bytes_waiting(int fd) {
    int count = -1;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

// A mount namespace whose /proc is an empty tmpfs, held by a child of the
// test that waits in it: ravlet runs there through run_options. Returns
// the path of the namespace, or "" with the reason in *why.
std::string namespace_without_proc(std::string *why) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == -1) {
        *why = std::strerror(errno);
        return "";
    }
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        char result = 'y';
        if (unshare(CLONE_NEWNS) == -1 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
            mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == -1) {
            result = 'n';
        }
        (void)!write(ready[1], &result, 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char result = 'n';
    bool told = holder > 0 && read(ready[0], &result, 1) == 1;
    close(ready[0]);
    if (!told || result != 'y') {
        *why = "no private mount namespace with its own /proc here";
        return "";
    }
    return "/proc/" + std::to_string(holder) + "/ns/mnt";
}

enum class stdout_kind {
    fifo_reader_gone,  // a FIFO whose reader left before the start
    pipe_without_proc, // a pipe, and no /proc to open it anew through
};

// A sanitized build's leak checker reads its options and the process's
// threads from /proc, and without it fails the exit status at the end.
bool leak_checker_needs_proc(stdout_kind kind) {
#ifdef __SANITIZE_ADDRESS__
    return kind == stdout_kind::pipe_without_proc;
#else
    (void)kind;
    return false;
#endif
}

struct stalled_stdout_case {
    const char *name;
    stdout_kind kind;
    int status;         // the supervisor's, once stopped
    const char *stderr; // a line its standard error holds
};

const stalled_stdout_case stalled_stdout_cases[] = {
    // Its pieces wait within the stop's grace, then are given up on.
    {"fifo_reader_gone_before_the_start", stdout_kind::fifo_reader_gone, 1,
     "bytes for standard output\n"},
    // Dropped from the start, with one warning.
    {"pipe_without_proc", stdout_kind::pipe_without_proc, 0, "standard output dropped"},
};

class StalledStandardOutput : public E2ETest,
                              public testing::WithParamInterface<stalled_stdout_case> {
  protected:
    void TearDown() override {
        for (int fd : {reader, writer}) {
            if (fd != -1) {
                close(fd);
            }
        }
        E2ETest::TearDown();
    }

    int reader = -1;
    int writer = -1;
};

// Standard output is the only sink, and a reader that takes nothing fills
// it. The supervisor must never sit in a write: a SIGTERM reaches the
// command, and the supervisor ends.
TEST_P(StalledStandardOutput, StopEndsAndTheCommandGetsItsSigterm) {
    const stalled_stdout_case &c = GetParam();
    run_options options;
    if (c.kind == stdout_kind::fifo_reader_gone) {
        std::string fifo = path("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        int first_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(first_reader, -1) << std::strerror(errno);
        writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(writer, -1) << std::strerror(errno);
        close(first_reader);
    } else {
        std::string why;
        options.mount_namespace = namespace_without_proc(&why);
        if (options.mount_namespace.empty()) {
            GTEST_SKIP() << why;
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        reader = fds[0];
        writer = fds[1];
        ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    }
    options.stdout_fd = writer;
    std::string go = path("go");
    std::string terms = path("terms");
    std::string done = path("done");
    pid_t invoker = start(
        concat({"-P", "s.pid", "-p", "c.pid"}, child({"on-term", terms, "wait-file", go, "lines",
                                                      "20000", "100", "note", done, "wait"})),
        options);
    int invoker_status = -1;
    ASSERT_TRUE(wait_gone(invoker, 20s, &invoker_status));
    ASSERT_TRUE(exited_with(invoker_status, 0)) << read_file(path("ravlet.stderr.1"));
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(wait_pidfile("c.pid"), 0);
    if (c.kind == stdout_kind::fifo_reader_gone) {
        // A reader again, which takes nothing.
        reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(reader, -1) << std::strerror(errno);
    }
    close(writer);
    writer = -1;
    write_file(go, "");
    if (c.kind == stdout_kind::fifo_reader_gone) {
        EXPECT_TRUE(wait_until([&] { return bytes_waiting(reader) >= 60000; }, 20s))
            << "the FIFO never filled: " << bytes_waiting(reader) << " bytes in it";
    } else {
        // Every line has been taken from the command, and none has reached
        // the pipe.
        EXPECT_TRUE(wait_until([&] { return file_exists(done); }, 20s))
            << "the command could not write all its lines";
    }

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = -1;
    bool ended = wait_gone(supervisor, 20s, &status);
    std::string err = read_file(path("ravlet.stderr.1"));
    EXPECT_TRUE(ended) << "the supervisor did not end on SIGTERM: it sits in a write";
    EXPECT_TRUE(wait_until([&] { return read_file(terms).find("TERM") != std::string::npos; }, 5s))
        << "the command never got its SIGTERM";
    if (ended && !leak_checker_needs_proc(c.kind)) {
        EXPECT_TRUE(exited_with(status, c.status)) << err;
    }
    EXPECT_NE(err.find(c.stderr), std::string::npos) << err;
    if (c.kind == stdout_kind::pipe_without_proc) {
        EXPECT_EQ(bytes_waiting(reader), 0) << "lines reached a standard output said dropped";
        size_t first = err.find(c.stderr);
        EXPECT_EQ(err.find(c.stderr, first + 1), std::string::npos) << "warned more than once";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledStandardOutput, testing::ValuesIn(stalled_stdout_cases),
                         case_name());

// --- A logger that is absent or restarting ---------------------------------

enum class logger_gone {
    unlinked, // its socket is gone from the path (ENOENT)
    stale,    // its socket is still there, and nobody listens on it (ECONNREFUSED)
};

struct absent_logger_case {
    const char *name;
    logger_gone how;
    // The logger comes back only once the supervisor has given up waiting
    // for it; else as soon as the lines that met its absence are relayed.
    bool back_after_the_patience;
};

const absent_logger_case absent_logger_cases[] = {
    {"restart_unlinked_socket", logger_gone::unlinked, false},
    {"restart_stale_socket", logger_gone::stale, false},
    {"absent_longer_than_the_patience", logger_gone::unlinked, true},
};

class AbsentLogger : public E2ETest, public testing::WithParamInterface<absent_logger_case> {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the logger is a private /dev/log";
        }
        std::string why;
        logger = private_dev_log(path("dev"), &why);
        if (logger == -1) {
            GTEST_SKIP() << "no private /dev/log here: " << why;
        }
    }

    void TearDown() override {
        if (logger != -1) {
            close(logger);
        }
        E2ETest::TearDown();
    }

    // A logger at /dev/log again, as one that restarted.
    void bind_again() {
        logger = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(logger, -1) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        unlink(address.sun_path);
        ASSERT_EQ(bind(logger, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
    }

    // Takes every datagram waiting, without blocking.
    void drain() {
        char datagram[9000];
        ssize_t got;
        while ((got = recv(logger, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
            received.emplace_back(datagram, static_cast<size_t>(got));
        }
    }

    // The numbers of the relayed lines received, in order.
    std::vector<long> line_numbers() const {
        static const std::regex line(": ([0-9]{10}) x+\n$");
        std::vector<long> numbers;
        for (const std::string &datagram : received) {
            std::smatch m;
            if (std::regex_search(datagram, m, line)) {
                numbers.push_back(std::atol(m[1].str().c_str()));
            }
        }
        return numbers;
    }

    // What the notices received say was dropped, and how many came.
    long told_dropped(int *notices) const {
        static const std::regex told(
            "syslog: ([0-9]+) messages dropped while the system logger was not reading");
        long dropped = 0;
        *notices = 0;
        for (const std::string &datagram : received) {
            std::smatch m;
            if (std::regex_search(datagram, m, told)) {
                dropped += std::atol(m[1].str().c_str());
                ++*notices;
            }
        }
        return dropped;
    }

    int logger = -1;
    std::vector<std::string> received;
};

// Lines 0-4 reach the logger; it goes away, and lines 5-24 meet its
// absence, 25-29 follow. Those lines wait for it within the patience a
// stalled logger gets, and the connection is tried again meanwhile: a
// logger back within it gets them all. Once the patience is over they are
// dropped and counted, and the count is told to the logger once it is
// back, or at the end. No line is lost unsaid, and the file has them all.
TEST_P(AbsentLogger, EveryLineReachesItOrIsCountedAndTold) {
    const absent_logger_case &c = GetParam();
    std::string down = path("down");
    std::string more = path("more");
    ravlet_run r =
        run(concat({"-S", "-T", "absent", "-P", "s.pid", "-p", "c.pid", "-o", "out"},
                   child({"lines", "5", "40", "wait-file", down, "lines-from", "5", "20", "40",
                          "wait-file", more, "lines-from", "25", "5", "40", "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            drain();
            return line_numbers().size() == 5;
        },
        10s))
        << "the logger never got the first lines";
    close(logger);
    logger = -1;
    if (c.how == logger_gone::unlinked) {
        ASSERT_EQ(unlink("/dev/log"), 0) << std::strerror(errno);
    }
    write_file(down, "");
    // Relayed to the file: syslog, whose row comes first, has met the
    // logger's absence by then.
    EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == numbered_lines(25, 40); }, 10s));
    if (!c.back_after_the_patience) {
        bind_again();
        write_file(more, "");
        // The logger reads as it goes, as a logger does, and gets them all,
        // unless the patience ran out before it was back (a loaded
        // machine): then what it missed is told.
        EXPECT_TRUE(wait_until(
            [&] {
                drain();
                int notices = 0;
                return static_cast<long>(line_numbers().size()) + told_dropped(&notices) == 30;
            },
            10s))
            << line_numbers().size() << " of 30 lines reached the logger that came back";
    } else {
        write_file(more, "");
        // Read while syslog's lines wait only once the patience is over.
        EXPECT_TRUE(
            wait_until([&] { return read_file(path("out")) == numbered_lines(30, 40); }, 10s));
        bind_again();
    }
    EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == numbered_lines(30, 40); }, 10s));
    stop_supervisor(supervisor);
    drain();

    int notices = 0;
    long dropped = told_dropped(&notices);
    std::vector<long> numbers = line_numbers();
    std::vector<long> after_the_first(numbers.begin() + 5, numbers.end());
    EXPECT_LE(notices, 1) << "the count was told more than once";
    EXPECT_EQ(static_cast<long>(after_the_first.size()) + dropped, 25)
        << after_the_first.size() << " of lines 5-29 reached the logger, " << dropped
        << " were told dropped: lines were lost unsaid";
    EXPECT_TRUE(std::is_sorted(after_the_first.begin(), after_the_first.end()) &&
                std::adjacent_find(after_the_first.begin(), after_the_first.end()) ==
                    after_the_first.end())
        << "lines out of order, or sent twice";
    if (c.back_after_the_patience) {
        EXPECT_EQ(dropped, 25) << "lines waited for an absent logger beyond the patience";
    }
    EXPECT_EQ(read_file(path("out")), numbered_lines(30, 40));
}

INSTANTIATE_TEST_SUITE_P(Loggers, AbsentLogger, testing::ValuesIn(absent_logger_cases),
                         case_name());

} // namespace
