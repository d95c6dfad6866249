// The system logger client against a datagram socket bound in a temporary
// directory: the bytes of each datagram (checked against the C library's
// own syslog() where a private mount namespace lets it reach the socket),
// and what happens when the logger restarts, is missing, or stalls.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "block_watchdog.h"
#include "cases.h"
#include "e2e.h"
#include "relay/syslog_sink.h"

namespace {

constexpr size_t DATAGRAM_MAX = 8192;

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A logger's socket at `path`, read by the test alone.
int bind_logger(const std::string &path, int type = SOCK_DGRAM) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = address_of(path);
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// The next datagram, or false when none came within `limit`.
bool receive(int fd, std::string *datagram, std::chrono::milliseconds limit = 5s) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(limit.count())) != 1) {
        return false;
    }
    std::vector<char> buffer(65536);
    ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
        return false;
    }
    datagram->assign(buffer.data(), static_cast<size_t>(got));
    return true;
}

bool nothing_waiting(int fd) {
    pollfd watch{fd, POLLIN, 0};
    return poll(&watch, 1, 0) == 0;
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", split where the test knows
// the tag and pid to expect.
struct datagram_parts {
    bool whole = false; // the header had the shape
    int pri = -1;
    std::string stamp;
    std::string tag;
    long pid = -1;
    std::string message;
};

datagram_parts parse(const std::string &datagram) {
    static const std::regex header(
        "<([0-9]+)>((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]) ([^\\n]*)\\[([0-9]+)\\]: ");
    datagram_parts parts;
    std::smatch found;
    if (!std::regex_search(datagram, found, header, std::regex_constants::match_continuous)) {
        return parts;
    }
    parts.whole = true;
    parts.pri = std::stoi(found[1]);
    parts.stamp = found[2];
    parts.tag = found[4];
    parts.pid = std::stol(found[5]);
    parts.message = datagram.substr(static_cast<size_t>(found.length(0)));
    return parts;
}

// The local time of a second in [before, after], as the C library stamps
// messages ("%h %e %T"): whether `stamp` is one of them.
bool stamped_between(const std::string &stamp, time_t before, time_t after) {
    for (time_t t = before; t <= after; ++t) {
        tm local{};
        char text[32];
        localtime_r(&t, &local);
        strftime(text, sizeof text, "%h %e %T", &local);
        if (stamp == text) {
            return true;
        }
    }
    return false;
}

class SyslogSinkTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/syslog_sink_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        log_path = dir + "/log";
        // Local time away from UTC, so that a stamp in UTC shows.
        const char *tz = std::getenv("TZ");
        had_tz = tz != nullptr;
        saved_tz = had_tz ? tz : "";
        setenv("TZ", "RAV-5:30", 1);
        tzset();
        sink.path = log_path.c_str();
        sink.tag = "ravlet-test";
    }

    void TearDown() override {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
        syslog_sink_close(&sink);
        for (int fd : loggers) {
            close(fd);
        }
        if (had_tz) {
            setenv("TZ", saved_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    int start_logger(int type = SOCK_DGRAM) {
        int fd = bind_logger(log_path, type);
        loggers.push_back(fd);
        return fd;
    }

    // The logger goes away: its socket closed and its name removed.
    void stop_logger(int fd) {
        close(fd);
        std::erase(loggers, fd);
        unlink(log_path.c_str());
    }

    std::string dir;
    std::string log_path;
    bool had_tz = false;
    std::string saved_tz;
    std::vector<int> loggers;
    syslog_sink sink;
};

struct format_case {
    const char *name;
    int facility;
    int priority;
    std::string piece;
    int pri;             // expected in the header
    std::string message; // expected after it
    std::string tag = "ravlet-test";
    std::string shown_tag = "ravlet-test";
    bool like_c_library = true; // the C library sends the same bytes (it cuts no tag)
};

const std::string long_tag(300, 't');

const format_case format_cases[] = {
    // The newline a complete line ends with is sent, as "%.*s" sends it.
    {"daemon_notice_line", 24, LOG_NOTICE, "hello\n", 29, "hello\n"},
    {"kern_emerg", 0, LOG_EMERG, "x", 0, "x"},
    {"user_err", 8, LOG_ERR, "oops", 11, "oops"},
    {"local7_debug", 184, LOG_DEBUG, "d\n", 191, "d\n"},
    {"priority_naming_its_own_facility", 24, LOG_LOCAL0 | LOG_ERR, "e\n", 131, "e\n"},
    {"zero_byte_ends_the_message", 24, LOG_NOTICE, std::string("ab\0cd\n", 6), 29, "ab"},
    {"empty_piece", 24, LOG_NOTICE, "", 29, ""},
    {"percent_signs_are_bytes", 24, LOG_NOTICE, "%s %n %%\n", 29, "%s %n %%\n"},
    {"full_piece", 24, LOG_NOTICE, std::string(4095, 'p'), 29, std::string(4095, 'p')},
    {"long_tag_is_cut", 24, LOG_NOTICE, "m\n", 29, "m\n", long_tag, long_tag.substr(0, 256), false},
};

class SyslogSinkFormat : public SyslogSinkTest, public testing::WithParamInterface<format_case> {};

TEST_P(SyslogSinkFormat, DatagramAsTheCLibrarySendsIt) {
    const format_case &c = GetParam();
    int logger = start_logger();
    sink.facility = c.facility;
    sink.priority = c.priority;
    sink.tag = c.tag.c_str();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    EXPECT_EQ(sink.pid, getpid());

    time_t before = time(nullptr);
    EXPECT_EQ(syslog_sink_send(&sink, c.piece.data(), c.piece.size()), SINK_DONE);
    time_t after = time(nullptr);
    std::string datagram;
    ASSERT_TRUE(receive(logger, &datagram)) << "no datagram came";
    datagram_parts parts = parse(datagram);
    ASSERT_TRUE(parts.whole) << datagram;
    EXPECT_EQ(parts.pri, c.pri);
    EXPECT_TRUE(stamped_between(parts.stamp, before, after)) << parts.stamp;
    EXPECT_EQ(parts.tag, c.shown_tag);
    EXPECT_EQ(parts.pid, getpid());
    EXPECT_EQ(parts.message, c.message);
    EXPECT_TRUE(nothing_waiting(logger)) << "one piece, one datagram";
}

// Runs in a forked child: makes /dev/log the test's socket in a mount
// namespace of the child's own, then sends the piece through the C
// library's syslog() and through the sink. Exit status 0, or 2 when no
// namespace may be made here, 3 when /dev cannot be replaced in it.
[[noreturn]] void send_both_ways(const format_case &c, const std::string &socket_path) {
    if (unshare(CLONE_NEWNS) == -1 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        _exit(2);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k") == -1 ||
        symlink(socket_path.c_str(), "/dev/log") == -1) {
        _exit(3);
    }
    openlog(c.tag.c_str(), LOG_PID, c.facility);
    syslog(c.priority, "%.*s", static_cast<int>(c.piece.size()), c.piece.data());
    closelog();
    syslog_sink sink;
    sink.tag = c.tag.c_str();
    sink.facility = c.facility;
    sink.priority = c.priority;
    if (syslog_sink_open(&sink) == -1 ||
        syslog_sink_send(&sink, c.piece.data(), c.piece.size()) != SINK_DONE) {
        _exit(4);
    }
    _exit(0);
}

std::vector<format_case> like_c_library() {
    std::vector<format_case> cases;
    for (const format_case &c : format_cases) {
        if (c.like_c_library) {
            cases.push_back(c);
        }
    }
    return cases;
}

class SyslogSinkLikeCLibrary : public SyslogSinkFormat {};

TEST_P(SyslogSinkLikeCLibrary, SameBytesAsTheCLibrary) {
    const format_case &c = GetParam();
    int logger = start_logger();
    std::string ours;
    std::string theirs;
    // The two are a second apart only when a second turns between them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            send_both_ways(c, log_path);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(receive(logger, &theirs)) << "the C library sent nothing";
        ASSERT_TRUE(receive(logger, &ours)) << "the sink sent nothing";
        if (parse(ours).stamp == parse(theirs).stamp) {
            break;
        }
    }
    EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Messages, SyslogSinkFormat, testing::ValuesIn(format_cases), case_name());
INSTANTIATE_TEST_SUITE_P(Messages, SyslogSinkLikeCLibrary, testing::ValuesIn(like_c_library()),
                         case_name());

// A message at a priority of its own, beside the relayed lines: the sink's
// facility unless the priority names one, and the sink's own priority
// untouched for the next relayed line.
struct priority_case {
    const char *name;
    int facility;
    int sink_priority;
    int priority;
    int pri; // expected in the header
};

const priority_case priority_cases[] = {
    {"warning_daemon", LOG_DAEMON, LOG_INFO, LOG_WARNING, 28},
    {"notice_local3", LOG_LOCAL3, LOG_ERR, LOG_NOTICE, 157},
    {"own_facility_kept", LOG_DAEMON, LOG_NOTICE, LOG_USER | LOG_WARNING, 12},
};

class SyslogSinkPriority : public SyslogSinkTest,
                           public testing::WithParamInterface<priority_case> {};

TEST_P(SyslogSinkPriority, SendAsUsesItsPriorityAndLeavesTheSinksAlone) {
    const priority_case &c = GetParam();
    int logger = start_logger();
    sink.facility = c.facility;
    sink.priority = c.sink_priority;
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    const std::string text = "open: Is a directory";
    EXPECT_EQ(syslog_sink_send_as(&sink, c.priority, text.data(), text.size()), SINK_DONE);
    EXPECT_EQ(syslog_sink_send(&sink, "line\n", 5), SINK_DONE);
    std::string first;
    std::string second;
    ASSERT_TRUE(receive(logger, &first));
    ASSERT_TRUE(receive(logger, &second));
    datagram_parts own = parse(first);
    datagram_parts relayed = parse(second);
    ASSERT_TRUE(own.whole && relayed.whole) << first << " / " << second;
    EXPECT_EQ(own.pri, c.pri);
    EXPECT_EQ(own.message, text);
    EXPECT_EQ(own.tag, "ravlet-test");
    EXPECT_EQ(relayed.pri, c.facility | c.sink_priority);
    EXPECT_EQ(relayed.message, "line\n");
    EXPECT_EQ(sink.priority, c.sink_priority);
}

INSTANTIATE_TEST_SUITE_P(Messages, SyslogSinkPriority, testing::ValuesIn(priority_cases),
                         case_name());

TEST_F(SyslogSinkTest, LongMessageIsCutToOneDatagram) {
    int logger = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    std::string piece(10000, 'y');
    EXPECT_EQ(syslog_sink_send(&sink, piece.data(), piece.size()), SINK_DONE);
    std::string datagram;
    ASSERT_TRUE(receive(logger, &datagram));
    EXPECT_EQ(datagram.size(), DATAGRAM_MAX);
    datagram_parts parts = parse(datagram);
    ASSERT_TRUE(parts.whole);
    EXPECT_EQ(parts.message, piece.substr(0, parts.message.size()));
}

TEST_F(SyslogSinkTest, PidShownIsTheRecordsOrOursWhenUnset) {
    int logger = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    struct {
        pid_t set;
        long shown;
    } const cases[] = {{4242, 4242}, {0, getpid()}};
    for (const auto &c : cases) {
        sink.pid = c.set;
        EXPECT_EQ(syslog_sink_send(&sink, "p\n", 2), SINK_DONE);
        std::string datagram;
        ASSERT_TRUE(receive(logger, &datagram));
        EXPECT_EQ(parse(datagram).pid, c.shown) << "pid set to " << c.set;
    }
}

// A restarted logger listens on a new socket under the same name: the
// next message reconnects and reaches it.
TEST_F(SyslogSinkTest, LoggerRestartIsFollowed) {
    int first = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    std::string datagram;
    ASSERT_EQ(syslog_sink_send(&sink, "one\n", 4), SINK_DONE);
    ASSERT_TRUE(receive(first, &datagram));
    EXPECT_EQ(parse(datagram).message, "one\n");

    stop_logger(first);
    int second = start_logger();
    EXPECT_EQ(syslog_sink_send(&sink, "two\n", 4), SINK_DONE);
    ASSERT_TRUE(receive(second, &datagram)) << "the message after the restart was lost";
    EXPECT_EQ(parse(datagram).message, "two\n");
    EXPECT_NE(sink.fd, -1);
}

// While no logger listens, a message is refused as unreachable, for the
// caller to try again later, and nothing of it is sent; once the logger is
// back, a message reaches it, and nothing refused is sent late.
TEST_F(SyslogSinkTest, MessagesWhileTheLoggerIsGoneAreRefused) {
    int first = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    stop_logger(first);
    EXPECT_EQ(syslog_sink_send(&sink, "refused\n", 8), SINK_UNREACHABLE);
    EXPECT_EQ(sink.fd, -1);
    EXPECT_EQ(syslog_sink_send(&sink, "refused too\n", 12), SINK_UNREACHABLE);

    int second = start_logger();
    EXPECT_EQ(syslog_sink_send(&sink, "back\n", 5), SINK_DONE);
    std::string datagram;
    ASSERT_TRUE(receive(second, &datagram));
    EXPECT_EQ(parse(datagram).message, "back\n");
    EXPECT_TRUE(nothing_waiting(second));
}

enum class no_logger {
    missing,       // nothing at the path
    stale_socket,  // a socket file whose logger has exited
    stream_socket, // a logger that does not take datagrams
    not_a_socket,  // a regular file
};

struct no_logger_case {
    const char *name;
    no_logger what;
    int error;
    // What a message gets: SINK_UNREACHABLE where a logger may come (or
    // come back) under that name, SINK_DONE, dropped, where waiting does
    // not help.
    sink_status sent;
};

const no_logger_case no_logger_cases[] = {
    {"missing", no_logger::missing, ENOENT, SINK_UNREACHABLE},
    {"stale_socket", no_logger::stale_socket, ECONNREFUSED, SINK_UNREACHABLE},
    {"stream_socket", no_logger::stream_socket, EPROTOTYPE, SINK_DONE},
    {"not_a_socket", no_logger::not_a_socket, ECONNREFUSED, SINK_UNREACHABLE},
};

class SyslogSinkNoLogger : public SyslogSinkTest,
                           public testing::WithParamInterface<no_logger_case> {};

TEST_P(SyslogSinkNoLogger, OpenFailsAndEachMessageTriesAgain) {
    const no_logger_case &c = GetParam();
    switch (c.what) {
    case no_logger::missing:
        break;
    case no_logger::stale_socket:
        close(bind_logger(log_path));
        break;
    case no_logger::stream_socket: {
        int fd = start_logger(SOCK_STREAM);
        ASSERT_EQ(listen(fd, 1), 0);
        break;
    }
    case no_logger::not_a_socket:
        write_file(log_path, "");
        break;
    }
    errno = 0;
    EXPECT_EQ(syslog_sink_open(&sink), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    EXPECT_EQ(sink.fd, -1);
    // Nothing to wait on: the message is refused for a later try, or gone.
    EXPECT_EQ(syslog_sink_send(&sink, "gone\n", 5), c.sent);
    EXPECT_EQ(sink.fd, -1);

    for (int fd : loggers) {
        close(fd);
    }
    loggers.clear();
    unlink(log_path.c_str());
    int logger = start_logger();
    EXPECT_EQ(syslog_sink_send(&sink, "later\n", 6), SINK_DONE);
    std::string datagram;
    ASSERT_TRUE(receive(logger, &datagram)) << "the logger that came later got nothing";
    EXPECT_EQ(parse(datagram).message, "later\n");
    EXPECT_TRUE(nothing_waiting(logger));
}

INSTANTIATE_TEST_SUITE_P(Logger, SyslogSinkNoLogger, testing::ValuesIn(no_logger_cases),
                         case_name());

// A logger that reads nothing: its queue fills, the sink says so instead
// of blocking, and once the logger reads, POLLOUT comes and the message
// that was held back goes, once.
TEST_F(SyslogSinkTest, StalledLoggerBlocksNothing) {
    int logger = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    // A send that blocked would hang here.
    arm_block_watchdog(20, "a send");
    std::vector<std::string> sent;
    std::string held;
    for (int i = 0; i < 100000; ++i) {
        std::string message = "message " + std::to_string(i) + "\n";
        if (syslog_sink_send(&sink, message.data(), message.size()) == SINK_BLOCKED) {
            held = message;
            break;
        }
        sent.push_back(message);
    }
    ASSERT_FALSE(held.empty()) << "the logger's queue never filled";
    pollfd writable{sink.fd, POLLOUT, 0};
    EXPECT_EQ(poll(&writable, 1, 0), 0) << "POLLOUT while the queue is full";
    EXPECT_EQ(syslog_sink_send(&sink, held.data(), held.size()), SINK_BLOCKED);

    std::vector<std::string> arrived;
    std::string datagram;
    bool room = false;
    while (!room && receive(logger, &datagram, 0ms)) {
        arrived.push_back(parse(datagram).message);
        room = poll(&writable, 1, 1000) == 1 && (writable.revents & POLLOUT);
    }
    ASSERT_TRUE(room) << "no POLLOUT after the logger read";
    EXPECT_EQ(syslog_sink_send(&sink, held.data(), held.size()), SINK_DONE);
    while (receive(logger, &datagram, 0ms)) {
        arrived.push_back(parse(datagram).message);
    }
    sent.push_back(held);
    EXPECT_EQ(arrived, sent);
}

// A datagram larger than the socket can ever send is dropped; the
// connection stays, and the next message goes.
TEST_F(SyslogSinkTest, MessageTooLargeIsDropped) {
    int logger = start_logger();
    ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
    int smallest = 1;
    ASSERT_EQ(setsockopt(sink.fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    int fd = sink.fd;
    std::string piece(8000, 'z');
    EXPECT_EQ(syslog_sink_send(&sink, piece.data(), piece.size()), SINK_DONE);
    EXPECT_EQ(sink.fd, fd);
    EXPECT_EQ(syslog_sink_send(&sink, "small\n", 6), SINK_DONE);
    std::string datagram;
    ASSERT_TRUE(receive(logger, &datagram));
    EXPECT_EQ(parse(datagram).message, "small\n") << "the large one was not dropped";
    EXPECT_TRUE(nothing_waiting(logger));
}

} // namespace
