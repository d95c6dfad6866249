// The standard-stream sink on the test's own descriptor 1, replaced by a
// pipe, FIFO, socket, file, /dev/null or terminal: that the bytes arrive
// whole, that a reader who stops reading blocks nothing and loses nothing,
// that a reader who is gone is reported once, that the flag that makes it
// non-blocking stays off the description it shares with others, and that
// where no description of its own can be had the stream is dropped rather
// than written through the shared, blocking one.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "block_watchdog.h"
#include "cases.h"
#include "e2e.h"
#include "relay/stream_sink.h"

namespace {

enum class output { pipe, fifo, socket, regular_file, dev_null, terminal };

// What the test puts on descriptor 1, and where it reads what came.
struct endpoints {
    int writer = -1;
    int reader = -1; // non-blocking; -1 for /dev/null
};

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

endpoints make_output(output kind, const std::string &dir) {
    endpoints e;
    switch (kind) {
    case output::pipe: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            e.reader = fds[0];
            e.writer = fds[1];
        }
        break;
    }
    case output::fifo: {
        std::string at = dir + "/fifo";
        if (mkfifo(at.c_str(), 0600) == 0) {
            e.reader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            e.writer = open(at.c_str(), O_WRONLY | O_CLOEXEC);
        }
        break;
    }
    case output::socket: {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            e.writer = fds[0];
            e.reader = fds[1];
        }
        break;
    }
    case output::regular_file: {
        std::string at = dir + "/out";
        write_file(at, "before\n");
        e.writer = open(at.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        e.reader = open(at.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    }
    case output::dev_null:
        e.writer = open("/dev/null", O_WRONLY | O_CLOEXEC);
        break;
    case output::terminal: {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1) {
            break;
        }
        e.reader = master;
        e.writer = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw, so that the bytes come out as they went in.
        termios mode{};
        if (e.writer != -1 && tcgetattr(e.writer, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(e.writer, TCSANOW, &mode);
        }
        break;
    }
    }
    if (e.reader != -1) {
        set_nonblocking(e.reader);
    }
    return e;
}

// Everything readable now.
std::string drain(int fd) {
    std::string got;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
        } else if (!(n == -1 && errno == EINTR)) {
            return got;
        }
    }
}

// Descriptor 1 is the test's: swapped for the output under test and put
// back before anything is asserted, since gtest reports on it.
class StreamSinkTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/stream_sink_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        std::fflush(stdout);
        saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_NE(saved_stdout, -1);
        previous_sigpipe = signal(SIGPIPE, SIG_DFL);
    }

    void TearDown() override {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
        give_back_stdout();
        stream_sink_kind.close(&sink);
        close(saved_stdout);
        for (int fd : {out.writer, out.reader}) {
            if (fd != -1) {
                close(fd);
            }
        }
        signal(SIGPIPE, previous_sigpipe);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Tests go on only when !stopped().
    void take_stdout(output kind) {
        out = make_output(kind, dir);
        if (kind == output::terminal && out.writer == -1) {
            GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        }
        ASSERT_NE(out.writer, -1) << std::strerror(errno);
        std::fflush(stdout);
        ASSERT_EQ(dup2(out.writer, STDOUT_FILENO), STDOUT_FILENO);
    }

    bool stopped() const {
        return IsSkipped() || HasFatalFailure();
    }

    void give_back_stdout() {
        dup2(saved_stdout, STDOUT_FILENO);
    }

    void close_reader() {
        close(out.reader);
        out.reader = -1;
    }

    std::string dir;
    int saved_stdout = -1;
    sighandler_t previous_sigpipe = SIG_DFL;
    endpoints out;
    stream_sink sink;
};

struct kind_case {
    const char *name;
    output kind;
    bool own_description; // opened anew, non-blocking
    bool use_send;
    const char *arrived; // what the reader finds; nullptr: no reader
};

const kind_case kind_cases[] = {
    {"pipe", output::pipe, true, false, "one\ntwo\n"},
    {"fifo", output::fifo, true, false, "one\ntwo\n"},
    {"terminal", output::terminal, true, false, "one\ntwo\n"},
    {"dev_null", output::dev_null, true, false, nullptr},
    {"socket", output::socket, false, true, "one\ntwo\n"},
    {"regular_file", output::regular_file, false, false, "before\none\ntwo\n"},
};

class StreamSinkKind : public StreamSinkTest, public testing::WithParamInterface<kind_case> {};

TEST_P(StreamSinkKind, WritesWithoutTouchingTheSharedDescription) {
    const kind_case &c = GetParam();
    take_stdout(c.kind);
    if (stopped()) {
        return;
    }
    int shared_before = fcntl(STDOUT_FILENO, F_GETFL);
    int opened = stream_sink_open(&sink, STDOUT_FILENO);
    int own_flags = fcntl(sink.fd, F_GETFL);
    int own_fd_flags = fcntl(sink.fd, F_GETFD);
    size_t done = 0;
    int error = -1;
    sink_status status = stream_sink_write(&sink, "one\ntwo\n", 8, &done, &error);
    int shared_after = fcntl(STDOUT_FILENO, F_GETFL);
    give_back_stdout();

    EXPECT_EQ(opened, 0) << std::strerror(errno);
    EXPECT_FALSE(sink.dropped);
    EXPECT_EQ(status, SINK_DONE);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(sink.failing);
    EXPECT_EQ(sink.use_send, c.use_send);
    EXPECT_FALSE(shared_before & O_NONBLOCK);
    EXPECT_EQ(shared_after, shared_before) << "the flags of the shared description changed";
    if (c.own_description) {
        EXPECT_NE(sink.fd, STDOUT_FILENO);
        EXPECT_TRUE(own_flags & O_NONBLOCK);
        EXPECT_TRUE(own_fd_flags & FD_CLOEXEC);
    } else {
        EXPECT_EQ(sink.fd, STDOUT_FILENO);
    }
    if (c.arrived != nullptr) {
        EXPECT_EQ(drain(out.reader), c.arrived);
    }
    int own = sink.fd;
    stream_sink_kind.close(&sink);
    if (c.own_description) {
        EXPECT_EQ(fcntl(own, F_GETFD), -1) << "the sink's own descriptor stayed open";
    }
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1) << "descriptor 1 was closed";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StreamSinkKind, testing::ValuesIn(kind_cases), case_name());

struct stalled_case {
    const char *name;
    output kind;
    // Stays unwritable until the reader reads. A terminal moves what was
    // written over to the reader's side by itself, later, so room there
    // may come back before anyone reads.
    bool full_until_read;
};

const stalled_case stalled_cases[] = {
    {"pipe", output::pipe, true},
    {"socket", output::socket, true},
    {"terminal", output::terminal, false},
};

class StreamSinkStalled : public StreamSinkTest,
                          public testing::WithParamInterface<stalled_case> {};

// The reader holds off while far more than its buffer is written: the sink
// says BLOCKED, stays unwritable until the reader reads, and, called again
// with the same bytes each time it is writable, delivers each byte once.
TEST_P(StreamSinkStalled, ReaderThatDoesNotReadBlocksNothing) {
    const stalled_case &c = GetParam();
    std::string bytes;
    for (int i = 0; bytes.size() < (1u << 20); ++i) {
        bytes += "line " + std::to_string(i) + "\n";
    }
    take_stdout(c.kind);
    if (stopped()) {
        return;
    }
    stream_sink_open(&sink, STDOUT_FILENO);
    // A write that blocked would hang here.
    arm_block_watchdog(20, "a write");
    size_t done = 0;
    int error = 0;
    sink_status first = stream_sink_write(&sink, bytes.data(), bytes.size(), &done, &error);
    size_t done_first = done;
    sink_status second = stream_sink_write(&sink, bytes.data(), bytes.size(), &done, &error);
    size_t done_second = done;
    pollfd writable{sink.fd, POLLOUT, 0};
    int ready_while_full = poll(&writable, 1, 0);

    std::string arrived;
    sink_status status = second;
    int rounds = 0;
    bool waited_out = true;
    while (status == SINK_BLOCKED && rounds++ < 100000 && error == 0) {
        arrived += drain(out.reader);
        if (poll(&writable, 1, 5000) != 1) {
            waited_out = false;
            break;
        }
        status = stream_sink_write(&sink, bytes.data(), bytes.size(), &done, &error);
    }
    arrived += drain(out.reader);
    alarm(0);
    give_back_stdout();

    EXPECT_EQ(first, SINK_BLOCKED);
    EXPECT_GT(done_first, 0u);
    EXPECT_LT(done_first, bytes.size());
    if (c.full_until_read) {
        EXPECT_EQ(second, SINK_BLOCKED);
        EXPECT_EQ(done_second, done_first);
        EXPECT_EQ(ready_while_full, 0) << "POLLOUT while the reader's buffer is full";
    }
    EXPECT_TRUE(waited_out) << "no POLLOUT after the reader read";
    EXPECT_EQ(status, SINK_DONE);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(done, bytes.size());
    EXPECT_TRUE(arrived == bytes) << "arrived " << arrived.size() << " of " << bytes.size()
                                  << " bytes, or not in order";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StreamSinkStalled, testing::ValuesIn(stalled_cases), case_name());

enum class gone {
    after_open,  // the sink's own description loses its reader
    before_open, // a write-only reopen would fail (ENXIO)
    closed,      // no descriptor 1 at all
};

struct failing_case {
    const char *name;
    output kind;
    gone when;
    // Pipes need SIGPIPE ignored, as the supervisor has it; a socket must
    // not raise it at all.
    bool ignore_sigpipe;
    int error;
};

const failing_case failing_cases[] = {
    {"pipe_reader_gone", output::pipe, gone::after_open, true, EPIPE},
    {"pipe_reader_gone_before_open", output::pipe, gone::before_open, true, EPIPE},
    {"fifo_reader_gone_before_open", output::fifo, gone::before_open, true, EPIPE},
    {"socket_peer_gone", output::socket, gone::after_open, false, EPIPE},
    {"stdout_closed", output::pipe, gone::closed, true, EBADF},
};

class StreamSinkFailing : public StreamSinkTest,
                          public testing::WithParamInterface<failing_case> {};

TEST_P(StreamSinkFailing, FailureIsReportedOnceAndTheRestDropped) {
    const failing_case &c = GetParam();
    if (c.ignore_sigpipe) {
        signal(SIGPIPE, SIG_IGN);
    }
    take_stdout(c.kind);
    if (stopped()) {
        return;
    }
    if (c.when == gone::before_open) {
        close_reader();
    }
    if (c.when == gone::closed) {
        close(STDOUT_FILENO);
    }
    int opened = stream_sink_open(&sink, STDOUT_FILENO);
    int own_flags = fcntl(sink.fd, F_GETFL);
    if (c.when == gone::after_open) {
        close_reader();
    }
    size_t done[2] = {0, 0};
    int error[2] = {-1, -1};
    sink_status status[2];
    bool failing[2];
    for (int i = 0; i < 2; ++i) {
        status[i] = stream_sink_write(&sink, "lost\n", 5, &done[i], &error[i]);
        failing[i] = sink.failing;
    }
    give_back_stdout();

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[i], SINK_DONE);
        EXPECT_EQ(done[i], 5u) << "the rest counts as dropped";
        EXPECT_TRUE(failing[i]);
    }
    EXPECT_EQ(opened, 0) << std::strerror(errno);
    EXPECT_EQ(error[0], c.error) << std::strerror(error[0]);
    EXPECT_EQ(error[1], 0) << "reported again while still failing";
    if (c.when == gone::before_open) {
        // Never the shared, blocking description: a reader that came and
        // took nothing would hold the supervisor in a write. Nor one that
        // reads, which would fill the pipe for no one instead of failing.
        EXPECT_NE(sink.fd, STDOUT_FILENO);
        EXPECT_TRUE(own_flags & O_NONBLOCK);
        EXPECT_EQ(own_flags & O_ACCMODE, O_WRONLY);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StreamSinkFailing, testing::ValuesIn(failing_cases), case_name());

// A FIFO whose reader comes back: the sink works again, and a later
// failure is a new one, reported again.
TEST_F(StreamSinkTest, FailingEndsWithAWriteThatWorks) {
    signal(SIGPIPE, SIG_IGN);
    take_stdout(output::fifo);
    if (stopped()) {
        return;
    }
    stream_sink_open(&sink, STDOUT_FILENO);
    std::string fifo = dir + "/fifo";
    int errors[3] = {-1, -1, -1};
    bool failing[3];
    const char *words[3] = {"lost\n", "back\n", "lost again\n"};
    std::string arrived;
    for (int i = 0; i < 3; ++i) {
        if (i == 1) {
            out.reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } else {
            close_reader();
        }
        size_t done = 0;
        stream_sink_write(&sink, words[i], std::strlen(words[i]), &done, &errors[i]);
        failing[i] = sink.failing;
        if (i == 1 && out.reader != -1) {
            arrived = drain(out.reader);
        }
    }
    give_back_stdout();

    EXPECT_EQ(errors[0], EPIPE);
    EXPECT_TRUE(failing[0]);
    EXPECT_EQ(errors[1], 0);
    EXPECT_FALSE(failing[1]);
    EXPECT_EQ(arrived, "back\n");
    EXPECT_EQ(errors[2], EPIPE) << "a new failure after a write that worked is reported";
    EXPECT_TRUE(failing[2]);
}

// A FIFO whose reader left before the start, and which gets a reader
// again that takes nothing: the sink fails while nobody reads, and then
// fills the FIFO and says BLOCKED, never sitting in a write.
TEST_F(StreamSinkTest, FifoWithoutReaderAtTheStartNeverBlocks) {
    signal(SIGPIPE, SIG_IGN);
    take_stdout(output::fifo);
    if (stopped()) {
        return;
    }
    close_reader();
    int opened = stream_sink_open(&sink, STDOUT_FILENO);
    size_t done = 0;
    int lost_error = 0;
    sink_status lost = stream_sink_write(&sink, "lost\n", 5, &done, &lost_error);
    out.reader = open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string bytes(1 << 20, 'x');
    arm_block_watchdog(20, "a write to a FIFO nobody reads");
    done = 0;
    int error = 0;
    sink_status full = stream_sink_write(&sink, bytes.data(), bytes.size(), &done, &error);
    alarm(0);
    size_t done_full = done;
    std::string arrived = drain(out.reader);
    give_back_stdout();

    EXPECT_EQ(opened, 0) << std::strerror(errno);
    EXPECT_EQ(lost, SINK_DONE);
    EXPECT_EQ(lost_error, EPIPE) << "a FIFO without a reader took the bytes";
    ASSERT_NE(out.reader, -1) << std::strerror(errno);
    EXPECT_EQ(full, SINK_BLOCKED);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_GT(done_full, 0u);
    EXPECT_LT(done_full, bytes.size());
    EXPECT_EQ(arrived, bytes.substr(0, done_full)) << "not the bytes written, or not only them";
}

// What stream_sink_open did where /proc is an empty file system.
struct without_proc_report {
    bool namespace_made = false;
    int opened = 0;
    int error = 0;
    bool dropped = false;
    sink_status status = SINK_BLOCKED;
    size_t done = 0;
    int write_error = -1;
};

// Without /proc, a pipe cannot be opened anew: rather than write to the
// shared, blocking description, the sink says so once and drops every
// byte, which never reach the pipe.
TEST_F(StreamSinkTest, WithoutProcAPipeIsDropped) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    out.reader = fds[0];
    out.writer = fds[1];
    ASSERT_TRUE(set_nonblocking(out.reader));
    int report_fds[2];
    ASSERT_EQ(pipe2(report_fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        without_proc_report made;
        made.namespace_made =
            unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == 0;
        if (made.namespace_made) {
            stream_sink own;
            made.opened = stream_sink_open(&own, fds[1]);
            made.error = errno;
            made.dropped = own.dropped;
            made.status = stream_sink_write(&own, "gone\n", 5, &made.done, &made.write_error);
        }
        _exit(write(report_fds[1], &made, sizeof made) == sizeof made ? 0 : 1);
    }
    close(report_fds[1]);
    without_proc_report made;
    ssize_t got = read(report_fds[0], &made, sizeof made);
    close(report_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_EQ(got, static_cast<ssize_t>(sizeof made));
    if (!made.namespace_made) {
        GTEST_SKIP() << "no private mount namespace with its own /proc here";
    }
    EXPECT_EQ(made.opened, -1);
    EXPECT_EQ(made.error, ENOENT) << std::strerror(made.error);
    EXPECT_TRUE(made.dropped);
    EXPECT_EQ(made.status, SINK_DONE);
    EXPECT_EQ(made.done, 5u);
    EXPECT_EQ(made.write_error, 0) << "a dropped stream reported a failure";
    EXPECT_EQ(drain(out.reader), "");
}

} // namespace
