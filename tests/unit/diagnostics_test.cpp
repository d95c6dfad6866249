// The supervisor's own messages: as warn(3) and warnx(3) print them on
// standard error, and, once asked, also as one datagram each to the logger
// at their own priority; a logger with no room drops them at once.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "block_watchdog.h"
#include "supervisor/diagnostics.h"

namespace {

// Checks the text and the syslog datagrams that the diag_ calls produce, with both ends held
// inside the test process. The fixture binds a datagram socket to play the logger, opens a sink on
// its path and points descriptor 2 at a memory file. A test makes its calls, then compares what
// standard_error() and datagrams() return. Messages reach the socket only between
// diagnostics_use_syslog(&sink) and the call with nullptr. Descriptor 2 and the program's short
// name are process-wide, so these tests cannot run in parallel threads.
class Diagnostics : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/diagnostics_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        socket_path = dir + "/log";
        logger = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(logger, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
        // The sink gets a pointer into socket_path, so that string must stay unchanged while the
        // sink is in use.
        sink.path = socket_path.c_str();
        sink.tag = "job";
        sink.facility = LOG_LOCAL3;
        // Differs from the warning and notice priorities, so a message sent at the sink's own
        // priority would show up as <158> (19 * 8 + 6).
        sink.priority = LOG_INFO;
        ASSERT_EQ(syslog_sink_open(&sink), 0) << std::strerror(errno);
        captured = memfd_create("stderr", MFD_CLOEXEC);
        saved_stderr = dup(STDERR_FILENO);
        ASSERT_EQ(dup2(captured, STDERR_FILENO), STDERR_FILENO);
        // warn(3) starts its lines with this name; fixing it keeps the expected text independent
        // of the test binary's name.
        program_invocation_short_name = const_cast<char *>("ravlet");
    }

    void TearDown() override {
        alarm(0);
        // Detached before the sink is closed, because the pointer refers to a member that dies
        // with the fixture.
        diagnostics_use_syslog(nullptr);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        close(captured);
        syslog_sink_close(&sink);
        close(logger);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string standard_error() {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // The duplicate on descriptor 2 shares this file offset. Reading to the end leaves it
        // there, so later messages are appended, and another call returns the whole text again
        // from the start.
        lseek(captured, 0, SEEK_SET);
        while ((got = read(captured, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // The datagrams waiting, each as "<PRI>" and the message after "TAG[PID]: ".
    std::vector<std::string> datagrams() {
        std::vector<std::string> out;
        char buffer[16384];
        ssize_t got;
        // Takes the datagrams off the queue, so a second call sees just what came since. An empty
        // queue ends the loop with -1 instead of waiting.
        while ((got = recv(logger, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            std::string d(buffer, static_cast<size_t>(got));
            size_t header = d.find("]: ");
            // "<157>... job[42]: text" becomes "<157>text". Without a '>' the prefix is empty, as
            // npos + 1 wraps to 0, so a filler datagram becomes "?".
            out.push_back(d.substr(0, d.find('>') + 1) +
                          (header == std::string::npos ? "?" : d.substr(header + 3)));
        }
        return out;
    }

    std::string dir;
    std::string socket_path;
    int logger = -1;
    int captured = -1;
    int saved_stderr = -1;
    syslog_sink sink;
};

TEST_F(Diagnostics, StandardErrorOnlyUntilAskedForSyslog) {
    errno = ENOENT;
    diag_warn("open");
    // The caller's errno must survive the call, although printing may change it on the way.
    EXPECT_EQ(errno, ENOENT);
    diag_notice("command exited with status %d; stopping", 3);
    EXPECT_EQ(standard_error(), "ravlet: open: No such file or directory\n"
                                "ravlet: command exited with status 3; stopping\n");
    EXPECT_EQ(datagrams(), std::vector<std::string>{});
}

TEST_F(Diagnostics, EachMessageAlsoToSyslogAtItsPriority) {
    diagnostics_use_syslog(&sink);
    errno = EISDIR;
    diag_warn("open %s", "out.log");
    EXPECT_EQ(errno, EISDIR);
    errno = EPERM;
    diag_warnx("%s and %s", "-o", "-p");
    EXPECT_EQ(errno, EPERM);
    diag_notice("command killed by signal %d (%s); restarting in %d s", 9, "KILL", 1);
    EXPECT_EQ(standard_error(), "ravlet: open out.log: Is a directory\n"
                                "ravlet: -o and -p\n"
                                "ravlet: command killed by signal 9 (KILL); restarting in 1 s\n");
    // local3 is 19 << 3: warning 156, notice 157; the sink's own info stays
    // for the relayed lines.
    EXPECT_EQ(datagrams(), (std::vector<std::string>{
                               "<156>open out.log: Is a directory", "<156>-o and -p",
                               "<157>command killed by signal 9 (KILL); restarting in 1 s"}));
    EXPECT_EQ(sink.priority, LOG_INFO);
    diagnostics_use_syslog(nullptr);
    diag_warnx("later");
    EXPECT_EQ(datagrams(), std::vector<std::string>{});
}

// A message far longer than a line is cut, still one line with its newline.
TEST_F(Diagnostics, LongMessageIsCutToOneLine) {
    diagnostics_use_syslog(&sink);
    std::string path(10000, 'p');
    errno = ENAMETOOLONG;
    diag_warn("pidfile ``%s''", path.c_str());
    std::string err = standard_error();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.rfind("ravlet: pidfile ``ppp", 0), 0u);
    EXPECT_EQ(err.back(), '\n');
    // The first newline is also the last byte, so the text is a single line.
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_LT(err.size(), 4096u);
    EXPECT_EQ(datagrams().size(), 1u);
}

// A logger whose queue is full holds nothing up: the message goes to
// standard error and is dropped for syslog.
TEST_F(Diagnostics, FullLoggerDropsWithoutBlocking) {
    diagnostics_use_syslog(&sink);
    std::string filler(1024, 'f');
    int sent = 0;
    // Filling through the sink's own descriptor means that the limit reached, at the sender or the
    // receiver, also meets the next message.
    while (send(sink.fd, filler.data(), filler.size(), MSG_DONTWAIT) != -1) {
        sent++;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    ASSERT_GT(sent, 0);
    // Should the call block, the watchdog ends the wait; alarm(0) disarms it once the call has
    // returned.
    arm_block_watchdog(10, "a message to a full logger");
    diag_notice("command exited with status 0; stopping");
    alarm(0);
    EXPECT_EQ(standard_error(), "ravlet: command exited with status 0; stopping\n");
    std::vector<std::string> got = datagrams();
    // Had the notice been queued too, there would be sent + 1 datagrams.
    EXPECT_EQ(got.size(), static_cast<size_t>(sent)) << "only the filler was queued";
}

} // namespace
