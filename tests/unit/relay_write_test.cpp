// The output file's writes when they fail or come back short: the relay
// hands a call's pieces over in one write, and must end up where one write
// per piece would have: the same bytes, one warning per lost piece, every
// following piece tried, and a short write finished rather than dropped.
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

#include "relay_harness.h"

using namespace std::string_literals;

namespace {

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

enum class failing {
    // A non-blocking pipe with one page, nearly full: a write that fits in
    // what is left goes through, a larger one gets EAGAIN whole.
    pipe_with_little_room,
    // RLIMIT_FSIZE a few bytes in: the write that crosses it comes back
    // short, the next one fails with EFBIG.
    file_size_limit,
};

constexpr size_t PREFILL = 4000;
constexpr rlim_t SIZE_LIMIT = 6;

struct failing_case {
    const char *name;
    failing kind;
    std::string input;               // one read's worth, so one call's pieces
    std::vector<std::string> pieces; // the same, cut as the relay must cut it
    std::string arrived;             // what the descriptor must have taken
    int warnings;
    int error;
};

const failing_case failing_cases[] = {
    {"failed_piece_between_pieces_that_fit",
     failing::pipe_with_little_room,
     "b\n" + repeat('A', 3000) + "\nc\n",
     {"b\n", repeat('A', 3000) + "\n", "c\n"},
     "b\nc\n",
     1,
     EAGAIN},
    // The coalesced write stops inside "bb\n": the rest of that piece is
    // retried and reported, as is the piece after it.
    {"size_limit_inside_a_piece",
     failing::file_size_limit,
     "aaaa\nbb\ncc\n",
     {"aaaa\n", "bb\n", "cc\n"},
     "aaaa\nb",
     2,
     EFBIG},
};

struct write_outcome {
    std::string arrived;
    std::vector<std::string> out;
    std::string err;
};

class RelayWrite : public RelayTest, public testing::WithParamInterface<failing_case> {
  protected:
    void TearDown() override {
        lift_size_limit();
        if (pipe_reader >= 0) {
            close(pipe_reader);
        }
        RelayTest::TearDown();
    }

    void open_failing(failing kind) {
        if (kind == failing::file_size_limit) {
            unlink(path("out.log").c_str());
            use_file("out.log");
            return;
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        ASSERT_TRUE(write_all(fds[1], repeat('p', PREFILL)));
        pipe_reader = fds[0];
        params.output_fd = fds[1];
    }

    std::string arrived(failing kind) {
        if (kind == failing::file_size_limit) {
            return read_file(out_path);
        }
        std::string got = drain(pipe_reader);
        close(pipe_reader);
        pipe_reader = -1;
        EXPECT_EQ(got.substr(0, PREFILL), repeat('p', PREFILL));
        return got.size() < PREFILL ? "" : got.substr(PREFILL);
    }

    void impose_size_limit() {
        getrlimit(RLIMIT_FSIZE, &saved_limit);
        // Over the limit a write gets EFBIG only while SIGXFSZ is ignored.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_limit;
        limit.rlim_cur = SIZE_LIMIT;
        setrlimit(RLIMIT_FSIZE, &limit);
        limited = true;
    }

    void lift_size_limit() {
        if (limited) {
            setrlimit(RLIMIT_FSIZE, &saved_limit);
            signal(SIGXFSZ, SIG_DFL);
            limited = false;
        }
    }

    write_outcome observe(failing kind, const std::function<void(output_params *)> &drive) {
        params = output_params{};
        params.keep_stdio = 1;
        open_failing(kind);
        capture.out.clear();
        capture.err.clear();
        capture.start();
        // Only while the streams go to a socket and a pipe: the limit
        // bounds every regular file this process writes.
        if (kind == failing::file_size_limit) {
            impose_size_limit();
        }
        drive(&params);
        lift_size_limit();
        capture.stop();
        write_outcome got;
        got.arrived = arrived(kind);
        got.out = capture.out;
        got.err = capture.err;
        close(params.output_fd);
        params.output_fd = -1;
        return got;
    }

    int pipe_reader = -1;
    rlimit saved_limit{};
    bool limited = false;
};

TEST_P(RelayWrite, FailingWritesEndAsOneWritePerPieceWould) {
    const failing_case &c = GetParam();
    stream_run run;
    write_outcome relayed = observe(c.kind, [&](output_params *p) { run = relay_chunks({c.input}, p); });
    write_outcome reference = observe(c.kind, [&](output_params *p) { output_one_by_one(c.pieces, p); });

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.ended_early, 0);
    EXPECT_EQ(relayed.arrived, c.arrived);
    EXPECT_EQ(reference.arrived, c.arrived);
    std::string warning = ": write: "s + std::strerror(c.error) + "\n";
    EXPECT_EQ(count_of(relayed.err, warning), c.warnings) << relayed.err;
    EXPECT_EQ(count_of(relayed.err, "\n"), c.warnings) << relayed.err;
    EXPECT_EQ(relayed.err, reference.err);
    EXPECT_TRUE(relayed.out.empty()) << "with a file, standard output gets nothing";
    EXPECT_TRUE(reference.out.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RelayWrite, testing::ValuesIn(failing_cases), case_name());

volatile sig_atomic_t interruptions = 0;

void count_interruption(int) {
    interruptions = interruptions + 1;
}

// The output descriptor is a stream socket with the smallest send buffer
// and a reader that holds back: the write sends part of the pieces and
// blocks; a signal then makes it return that part. The rest must follow
// in a further write that starts where the first one stopped, and every
// byte must arrive once the reader drains.
TEST_F(RelayTest, ShortWriteIsCompleted) {
    if (!task_syscall_visible()) {
        GTEST_SKIP() << "no /proc/<pid>/task/<tid>/syscall to see the blocked write";
    }
    struct sigaction action {}, previous{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    interruptions = 0;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int smallest = 1;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    // Takes part of the send buffer, so the relay's write fits only in part.
    std::string prefill = repeat('p', 1000);
    ASSERT_EQ(send(sv[0], prefill.data(), prefill.size(), MSG_DONTWAIT), 1000);
    params.output_fd = sv[0];
    params.keep_stdio = 1;

    std::string lines = repeat('1', 2000) + "\n" + repeat('2', 1500) + "\n" + repeat('3', 592) + "\n";
    ASSERT_EQ(lines.size(), LBUF_SIZE - 1);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_TRUE(write_all(in[1], lines));

    capture.start();
    std::atomic<pid_t> relay_tid{0};
    std::atomic<bool> relayed{false};
    std::thread relay([&] {
        relay_tid = gettid();
        relayed = listen_child(in[0], &params);
    });
    wait_until([&] { return relay_tid != 0; }, 10s);
    unsigned long first[6] = {};
    unsigned long retry[6] = {};
    auto fd_arg = static_cast<unsigned long>(sv[0]);
    bool blocked = wait_until(
        [&] { return blocked_in(relay_tid, SYS_write, first) && first[0] == fd_arg; }, 10s);
    int queued_when_blocked = pending_bytes(sv[1]);
    bool interrupted = false;
    bool retried = false;
    if (blocked) {
        pthread_kill(relay.native_handle(), SIGUSR1);
        interrupted = wait_until([&] { return interruptions > 0; }, 10s);
        retried = wait_until(
            [&] {
                return blocked_in(relay_tid, SYS_write, retry) && retry[0] == fd_arg &&
                       retry[2] != first[2];
            },
            10s);
    }
    std::string got;
    wait_until(
        [&] {
            got += drain(sv[1]);
            return got.size() >= prefill.size() + lines.size();
        },
        10s);
    relay.join();
    got += drain(sv[1]);
    capture.stop();
    sigaction(SIGUSR1, &previous, nullptr);
    close(in[0]);
    close(in[1]);
    close(sv[1]);

    ASSERT_TRUE(blocked) << "the relay's write never blocked";
    EXPECT_EQ(first[2], lines.size()) << "one write for all three lines";
    EXPECT_GT(queued_when_blocked, static_cast<int>(prefill.size()))
        << "the write blocked before it sent anything, so it cannot come back short";
    EXPECT_LT(queued_when_blocked, static_cast<int>(prefill.size() + lines.size()));
    EXPECT_TRUE(interrupted);
    ASSERT_TRUE(retried) << "no further write after the short one";
    EXPECT_EQ(retry[1], first[1] + (first[2] - retry[2])) << "the retry starts where it stopped";
    EXPECT_EQ(retry[2], first[2] - (static_cast<unsigned long>(queued_when_blocked) - prefill.size()));
    EXPECT_TRUE(relayed);
    EXPECT_EQ(got, prefill + lines);
    EXPECT_EQ(capture.err, "") << "a completed write is no failure";
    EXPECT_TRUE(capture.out.empty());
}

} // namespace
