// The relay driven on real pipes: how the stream is cut into pieces, what
// each sink receives of them, reopening the output file, interrupted and
// failed reads, the wait on a non-blocking descriptor, and the invariants.
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

#include "relay_harness.h"

using namespace std::string_literals;

namespace {

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

struct cut_case {
    const char *name;
    std::vector<std::string> chunks; // each written to the pipe before the relay reads on
    std::vector<std::string> pieces; // what the sinks must be handed, in order
};

const cut_case cut_cases[] = {
    {"three_lines_in_one_write", {"one\ntwo\nthree\n"}, {"one\n", "two\n", "three\n"}},
    {"line_of_4094_is_one_piece", {repeat('a', 4094) + "\n"}, {repeat('a', 4094) + "\n"}},
    {"line_of_4095_leaves_its_newline_alone",
     {repeat('a', 4095) + "\n"},
     {repeat('a', 4095), "\n"}},
    {"line_of_twice_4095_and_5",
     {repeat('a', 4095) + repeat('b', 4095) + "ccccc\n"},
     {repeat('a', 4095), repeat('b', 4095), "ccccc\n"}},
    {"rest_without_newline_at_end_of_stream", {"done\nhalf"}, {"done\n", "half"}},
    {"zero_byte_inside_a_line", {"ab\0cd\nef\n"s}, {"ab\0cd\n"s, "ef\n"}},
    {"zero_byte_first", {"\0hidden\nshown\n"s}, {"\0hidden\n"s, "shown\n"}},
    {"line_split_over_two_reads", {"par", "tial\nnext"}, {"partial\n", "next"}},
    {"newline_first_in_a_later_read", {"abc", "\nrest"}, {"abc\n", "rest"}},
    {"empty_lines", {"\n\n\n"}, {"\n", "\n", "\n"}},
    {"nothing_at_all", {}, {}},
    // The second read may only take what fills the buffer: 1095 bytes.
    {"buffer_filled_over_two_reads",
     {repeat('x', 3000), repeat('y', 1095) + "z\n"},
     {repeat('x', 3000) + repeat('y', 1095), "z\n"}},
    {"buffer_one_short_of_full_takes_one_byte",
     {repeat('x', 4094), "yz\n"},
     {repeat('x', 4094) + "y", "z\n"}},
    {"lines_then_a_full_buffer", {"ab\n" + repeat('x', 4095)}, {"ab\n", repeat('x', 4095)}},
};

// Cases show as their names in test listings.
template <class T>
requires requires(const T &c) {
    c.name;
}
void PrintTo(const T &c, std::ostream *os) {
    *os << c.name;
}

enum class sink { file, standard_output, dropped, full_device };

const char *sink_name(sink kind) {
    switch (kind) {
    case sink::file:
        return "file";
    case sink::standard_output:
        return "standard_output";
    case sink::dropped:
        return "dropped";
    case sink::full_device:
        return "full_device";
    }
    return "?";
}

struct sink_outcome {
    std::string file;             // bytes that reached the output file
    std::vector<std::string> out; // writes that reached standard output
    std::string err;              // diagnostics
};

void PrintTo(const sink_outcome &o, std::ostream *os) {
    *os << "file of " << o.file.size() << " bytes, stdout writes of";
    for (const std::string &piece : o.out) {
        *os << " " << piece.size();
    }
    *os << " bytes, err \"" << o.err << "\"";
}

bool operator==(const sink_outcome &a, const sink_outcome &b) {
    return a.file == b.file && a.out == b.out && a.err == b.err;
}

std::string join(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &piece : pieces) {
        all += piece;
    }
    return all;
}

class RelayCuts : public RelayTest, public testing::WithParamInterface<cut_case> {
  protected:
    // Runs `drive` with the sinks set up as `kind` says and returns what
    // each of them received.
    sink_outcome observe(sink kind, const std::function<void(output_params *)> &drive) {
        params = output_params{};
        params.keep_stdio = kind == sink::dropped ? 0 : 1;
        if (kind == sink::file) {
            out_path = path("out.log");
            unlink(out_path.c_str());
            params.output_path = out_path.c_str();
            params.output_fd = open_output_file(params.output_path);
        } else if (kind == sink::full_device) {
            params.output_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        }
        EXPECT_TRUE(kind == sink::standard_output || kind == sink::dropped ||
                    params.output_fd >= 0);
        capture.out.clear();
        capture.err.clear();
        capture.start();
        drive(&params);
        capture.stop();
        sink_outcome got;
        got.out = capture.out;
        got.err = capture.err;
        if (kind == sink::file) {
            got.file = read_file(out_path);
        }
        if (params.output_fd >= 0) {
            close(params.output_fd);
            params.output_fd = -1;
        }
        return got;
    }
};

// Every case through every sink: listen_child against the reference of
// one do_output per piece, and both against what the pieces say each sink
// must get. The file takes a call's pieces in one write; nothing of that
// may show: not in the bytes, not on standard output, not in the warnings.
TEST_P(RelayCuts, EverySinkGetsThePiecesAsIfOutputOneByOne) {
    const cut_case &c = GetParam();
    std::string warning =
        program_invocation_short_name + ": write: "s + std::strerror(ENOSPC) + "\n";
    for (sink kind : {sink::file, sink::standard_output, sink::dropped, sink::full_device}) {
        SCOPED_TRACE(sink_name(kind));
        stream_run run;
        sink_outcome relayed =
            observe(kind, [&](output_params *p) { run = relay_chunks(c.chunks, p); });
        EXPECT_TRUE(run.fed);
        EXPECT_EQ(run.ended_early, 0);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.calls_at_end, 1) << "the end is reported at the first read that meets it";
        EXPECT_EQ(bytes_read, 0u) << "end of stream empties the buffer";

        sink_outcome reference =
            observe(kind, [&](output_params *p) { output_one_by_one(c.pieces, p); });
        EXPECT_EQ(relayed, reference);

        sink_outcome expected;
        switch (kind) {
        case sink::file:
            expected.file = join(c.pieces);
            break;
        case sink::standard_output:
            for (const std::string &piece : c.pieces) {
                if (!shown_by_stream(piece).empty()) {
                    expected.out.push_back(shown_by_stream(piece));
                }
            }
            break;
        case sink::dropped:
            break;
        case sink::full_device:
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                expected.err += warning;
            }
            break;
        }
        EXPECT_EQ(relayed, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayCuts, testing::ValuesIn(cut_cases), case_name());

// --- Reopening ---------------------------------------------------------

TEST_F(RelayTest, ReopenAfterRenameSendsLaterPiecesToANewFileAtThePath) {
    mode_t old_mask = umask(022);
    use_file("out.log");
    int first_fd = params.output_fd;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    capture.start();
    write_all(fds[1], "one\n");
    bool first = listen_child(fds[0], &params);
    std::rename(out_path.c_str(), path("out.log.1").c_str());
    // Already in the pipe when the request comes: reopening precedes the read.
    write_all(fds[1], "two\n");
    reopen_requested = 1;
    bool second = listen_child(fds[0], &params);
    int second_flag = reopen_requested;
    int first_fd_state = fcntl(first_fd, F_GETFD);
    write_all(fds[1], "three\n");
    bool third = listen_child(fds[0], &params);
    capture.stop();
    umask(old_mask);
    close(fds[0]);
    close(fds[1]);

    EXPECT_TRUE(first && second && third);
    EXPECT_EQ(second_flag, 0) << "the request is cleared when honoured";
    EXPECT_EQ(first_fd_state, -1) << "the old descriptor is closed";
    EXPECT_EQ(read_file(path("out.log.1")), "one\n");
    EXPECT_EQ(read_file(out_path), "two\nthree\n");
    ASSERT_GE(params.output_fd, 0);
    EXPECT_EQ(fcntl(params.output_fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
    EXPECT_TRUE(fcntl(params.output_fd, F_GETFD) & FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(stat(out_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(capture.out.empty());
    EXPECT_EQ(capture.err, "");
}

struct lost_file_case {
    const char *name;
    int keep_stdio;
    std::vector<std::string> out; // what standard output shows meanwhile
};

class RelayLostFile : public RelayTest, public testing::WithParamInterface<lost_file_case> {};

// The directory is gone: the reopen fails silently and leaves no file
// descriptor, pieces go to standard output when it was kept, and the next
// request, once the directory is back, finds the file again.
TEST_P(RelayLostFile, FailedReopenFallsBackUntilALaterReopen) {
    ASSERT_EQ(mkdir(path("logs").c_str(), 0700), 0);
    use_file("logs/out.log");
    params.keep_stdio = GetParam().keep_stdio;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    capture.start();
    write_all(fds[1], "kept\n");
    listen_child(fds[0], &params);
    std::string before = read_file(out_path);
    unlink(out_path.c_str());
    rmdir(path("logs").c_str());

    reopen_requested = 1;
    write_all(fds[1], "meanwhile\nstill\n");
    bool during = listen_child(fds[0], &params);
    int fd_during = params.output_fd;
    capture.collect();
    std::vector<std::string> out_during = capture.out;

    mkdir(path("logs").c_str(), 0700);
    write_all(fds[1], "lost too\n");
    listen_child(fds[0], &params); // no request yet: still no file
    reopen_requested = 1;
    write_all(fds[1], "back\n");
    bool after = listen_child(fds[0], &params);
    capture.stop();
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(before, "kept\n");
    EXPECT_TRUE(during && after);
    EXPECT_EQ(fd_during, -1);
    EXPECT_EQ(out_during, GetParam().out);
    std::vector<std::string> all_out = GetParam().out;
    if (GetParam().keep_stdio) {
        all_out.push_back("lost too\n");
    }
    EXPECT_EQ(capture.out, all_out) << "nothing more on standard output once the file is back";
    EXPECT_EQ(capture.err, "") << "a failed reopen is silent";
    EXPECT_GE(params.output_fd, 0);
    EXPECT_EQ(read_file(out_path), "back\n");
}

const lost_file_case lost_file_cases[] = {
    {"standard_output_kept", 1, {"meanwhile\n", "still\n"}},
    {"standard_output_redirected", 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, RelayLostFile, testing::ValuesIn(lost_file_cases), case_name());

// --- Reads that fail or are interrupted -----------------------------------

struct bad_read_case {
    const char *name;
    int (*open_fd)(const std::string &dir);
    int error;
};

const bad_read_case bad_read_cases[] = {
    {"file_open_for_writing_only",
     [](const std::string &dir) {
         return open((dir + "/w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
     },
     EBADF},
    {"directory",
     [](const std::string &dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
     EISDIR},
    {"write_end_of_a_pipe",
     [](const std::string &) {
         int fds[2];
         if (pipe2(fds, O_CLOEXEC) != 0) {
             return -1;
         }
         close(fds[0]);
         return fds[1];
     },
     EBADF},
};

class RelayBadRead : public RelayTest, public testing::WithParamInterface<bad_read_case> {};

// A failed read ends the stream with a warning but keeps the unfinished
// line: the next stream's first piece begins with it.
TEST_P(RelayBadRead, WarnsAndKeepsTheUnfinishedLineForTheNextStream) {
    int bad = GetParam().open_fd(dir);
    ASSERT_GE(bad, 0) << std::strerror(errno);
    params.keep_stdio = 1;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    capture.start();
    write_all(fds[1], "first\nunfin");
    bool read_one = listen_child(fds[0], &params);
    close(fds[0]);
    close(fds[1]);
    bool on_bad = listen_child(bad, &params);
    capture.collect();
    std::vector<std::string> out_after_failure = capture.out;
    std::string err_after_failure = capture.err;
    std::string kept(line_buffer, bytes_read);
    stream_run next = relay_chunks({"ished\nnext\n"}, &params);
    capture.stop();
    close(bad);

    EXPECT_TRUE(read_one);
    EXPECT_FALSE(on_bad);
    EXPECT_EQ(out_after_failure, std::vector<std::string>{"first\n"})
        << "the unfinished bytes are not sent on a failed read";
    EXPECT_EQ(err_after_failure,
              program_invocation_short_name + ": read: "s + std::strerror(GetParam().error) + "\n");
    EXPECT_EQ(kept, "unfin");
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(capture.out, (std::vector<std::string>{"first\n", "unfinished\n", "next\n"}));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RelayBadRead, testing::ValuesIn(bad_read_cases), case_name());

volatile sig_atomic_t handled = 0;

// Stands in for the supervisor's SIGHUP handler.
void request_reopen(int) {
    handled = handled + 1;
    reopen_requested = 1;
}

// A handler installed for the test and taken away again.
class installed_handler {
  public:
    installed_handler(int which, void (*handler)(int)) : signo(which) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the blocked call gives EINTR
        sigaction(signo, &action, &previous);
        handled = 0;
    }
    ~installed_handler() {
        sigaction(signo, &previous, nullptr);
    }

  private:
    int signo;
    struct sigaction previous {};
};

// A signal that interrupts the read changes nothing, not the buffer, not
// the file, not the request it brought; the next call honours that request
// before it reads.
TEST_F(RelayTest, ReadInterruptedBySignalChangesNothing) {
    if (!task_syscall_visible()) {
        GTEST_SKIP() << "no /proc/<pid>/task/<tid>/syscall to see the blocked read";
    }
    installed_handler on_usr1(SIGUSR1, request_reopen);
    use_file("out.log");
    int first_fd = params.output_fd;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_TRUE(write_all(fds[1], "old\npar"));
    ASSERT_TRUE(listen_child(fds[0], &params));
    std::rename(out_path.c_str(), path("out.log.1").c_str());

    pid_t relay_tid = gettid();
    pthread_t relay_thread = pthread_self();
    std::atomic<bool> saw_block{false};
    std::thread sender([&] {
        if (wait_until([&] { return blocked_in(relay_tid, SYS_read); }, 10s)) {
            saw_block = true;
            pthread_kill(relay_thread, SIGUSR1);
        } else {
            write_all(fds[1], "\n"); // let the relay go on so the test can fail
        }
    });
    capture.start();
    bool interrupted = listen_child(fds[0], &params);
    std::string kept(line_buffer, bytes_read);
    int flag_after = reopen_requested;
    int fd_after = params.output_fd;
    sender.join();
    write_all(fds[1], "tial\n");
    bool next = listen_child(fds[0], &params);
    capture.stop();
    close(fds[0]);
    close(fds[1]);

    ASSERT_TRUE(saw_block) << "the relay never blocked in read";
    EXPECT_EQ(static_cast<int>(handled), 1);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(kept, "par");
    EXPECT_EQ(flag_after, 1) << "the request waits for the next call";
    EXPECT_EQ(fd_after, first_fd);
    EXPECT_TRUE(next);
    EXPECT_EQ(read_file(path("out.log.1")), "old\n");
    EXPECT_EQ(read_file(out_path), "partial\n");
    EXPECT_TRUE(capture.out.empty());
    EXPECT_EQ(capture.err, "");
}

// --- The wait on a non-blocking descriptor --------------------------------

// An empty non-blocking pipe is waited on, not read: the call returns once
// bytes are there and leaves them for the next call's read.
TEST_F(RelayTest, EmptyNonBlockingPipeIsWaitedOnThenReadByTheNextCall) {
    if (!task_syscall_visible()) {
        GTEST_SKIP() << "no /proc/<pid>/task/<tid>/syscall to see the wait";
    }
    params.keep_stdio = 1;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    pid_t relay_tid = gettid();
    std::atomic<bool> saw_wait{false};
    std::thread writer([&] {
        saw_wait = wait_until([&] { return blocked_in(relay_tid, SYS_ppoll); }, 10s);
        write_all(fds[1], "x\n");
    });
    capture.start();
    bool waited = listen_child(fds[0], &params);
    writer.join();
    int left = pending_bytes(fds[0]);
    size_t buffered = bytes_read;
    capture.collect();
    size_t out_after_wait = capture.out.size();
    bool read_next = listen_child(fds[0], &params);
    close(fds[1]);
    bool at_end = listen_child(fds[0], &params);
    capture.stop();
    close(fds[0]);

    EXPECT_TRUE(saw_wait) << "the relay never slept in the wait";
    EXPECT_TRUE(waited);
    EXPECT_EQ(left, 2) << "the wait reads nothing";
    EXPECT_EQ(buffered, 0u);
    EXPECT_EQ(out_after_wait, 0u);
    EXPECT_TRUE(read_next);
    EXPECT_FALSE(at_end);
    EXPECT_EQ(capture.out, std::vector<std::string>{"x\n"});
    EXPECT_EQ(capture.err, "");
}

// A signal blocked outside the wait but let in by the wait mask is taken
// as the wait begins: the call comes back at once, having read nothing.
TEST_F(RelayTest, WaitLetsInTheSignalsOfTheWaitMask) {
    installed_handler on_usr1(SIGUSR1, request_reopen);
    sigset_t usr1, before, during;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    pthread_sigmask(SIG_BLOCK, nullptr, &during);
    sigdelset(&during, SIGUSR1);
    pthread_kill(pthread_self(), SIGUSR1);
    listen_wait_mask(&during);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);

    // Should the mask be ignored, the wait would never end by itself.
    pid_t relay_tid = gettid();
    std::atomic<bool> done{false};
    std::atomic<bool> stuck{false};
    std::thread guard([&] {
        wait_until([&] { return done || blocked_in(relay_tid, SYS_ppoll); }, 10s);
        if (!done) {
            stuck = true;
            write_all(fds[1], "x");
        }
    });
    bool returned = listen_child(fds[0], &params);
    done = true;
    guard.join();
    int handled_in_wait = handled;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(fds[0]);
    close(fds[1]);

    EXPECT_FALSE(stuck) << "the wait kept the signal out";
    EXPECT_TRUE(returned);
    EXPECT_EQ(handled_in_wait, 1);
    EXPECT_EQ(bytes_read, 0u);
}

// --- Invariants -------------------------------------------------------------

struct broken_case {
    const char *name;
    void (*run)();
};

output_params death_params;

const broken_case broken_cases[] = {
    {"buffer_full_on_entry",
     [] {
         bytes_read = LBUF_SIZE - 1;
         listen_child(0, &death_params);
     }},
    {"count_beyond_the_buffer_on_entry",
     [] {
         bytes_read = LBUF_SIZE + 10;
         listen_child(0, &death_params);
     }},
    {"output_longer_than_the_buffer", [] { do_output(LBUF_SIZE + 1, &death_params); }},
    {"output_without_parameters", [] { do_output(1, nullptr); }},
};

class RelayInvariant : public testing::TestWithParam<broken_case> {};

TEST_P(RelayInvariant, EndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GetParam().run(), testing::ExitedWithCode(1), "relay invariant failed");
}

INSTANTIATE_TEST_SUITE_P(Checks, RelayInvariant, testing::ValuesIn(broken_cases), case_name());

} // namespace
