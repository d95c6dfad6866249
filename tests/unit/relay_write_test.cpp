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

// Cases show as their names in test listings.
template <class T>
requires requires(const T &c) {
    c.name;
}
void PrintTo(const T &c, std::ostream *os) {
    *os << c.name;
}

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
    write_outcome relayed =
        observe(c.kind, [&](output_params *p) { run = relay_chunks({c.input}, p); });
    write_outcome reference =
        observe(c.kind, [&](output_params *p) { output_one_by_one(c.pieces, p); });

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.ended_early, 0);
    EXPECT_EQ(relayed.arrived, c.arrived);
    EXPECT_EQ(reference.arrived, c.arrived);
    std::string warnings;
    for (int i = 0; i < c.warnings; ++i) {
        warnings += program_invocation_short_name + ": write: "s + std::strerror(c.error) + "\n";
    }
    EXPECT_EQ(relayed.err, warnings);
    EXPECT_EQ(relayed.err, reference.err);
    EXPECT_TRUE(relayed.out.empty()) << "with a file, standard output gets nothing";
    EXPECT_TRUE(reference.out.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RelayWrite, testing::ValuesIn(failing_cases), case_name());

volatile sig_atomic_t interruptions = 0;

void count_interruption(int) {
    interruptions = interruptions + 1;
}

struct interrupted_case {
    const char *name;
    size_t prefill;    // bytes already in the socket: how much of the write fits
    int interruptions; // signals sent, each while the write is blocked
    bool part_sent;    // the first blocked write had sent some of its bytes
};

// With 1000 bytes in the smallest send buffer a part of the relay's write
// fits; with 2500 none of it does, and each signal gives EINTR.
const interrupted_case interrupted_cases[] = {
    {"after_part_was_sent", 1000, 1, true},
    {"before_anything_was_sent_twice", 2500, 2, false},
};

class RelayInterruptedWrite : public RelayTest,
                              public testing::WithParamInterface<interrupted_case> {};

// The output descriptor is a stream socket with the smallest send buffer
// and a reader that holds back, so the relay's write blocks. A signal then
// makes it return the part it sent, or fail with EINTR having sent nothing.
// Either way the rest must follow, and every byte arrive once the reader
// drains, without a warning.
TEST_P(RelayInterruptedWrite, WriteIsCompleted) {
    const interrupted_case &c = GetParam();
    if (!task_syscall_visible()) {
        GTEST_SKIP() << "no /proc/<pid>/task/<tid>/syscall to see the blocked write";
    }
    struct sigaction action {
    }, previous{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    interruptions = 0;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int smallest = 1;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    std::string prefill = repeat('p', c.prefill);
    ASSERT_EQ(send(sv[0], prefill.data(), prefill.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(prefill.size()));
    params.output_fd = sv[0];
    params.keep_stdio = 1;

    std::string lines =
        repeat('1', 2000) + "\n" + repeat('2', 1500) + "\n" + repeat('3', 592) + "\n";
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
    auto fd_arg = static_cast<unsigned long>(sv[0]);
    // The write call blocked before each signal, and the one after the last.
    struct blocked_write {
        unsigned long args[6] = {};
        int queued = -1; // bytes the reader could have had by then
    };
    std::vector<blocked_write> writes(static_cast<size_t>(c.interruptions) + 1);
    int seen = 0;
    for (blocked_write &w : writes) {
        if (!wait_until(
                [&] { return blocked_in(relay_tid, SYS_write, w.args) && w.args[0] == fd_arg; },
                10s)) {
            break;
        }
        w.queued = pending_bytes(sv[1]);
        ++seen;
        if (seen > c.interruptions) {
            break;
        }
        pthread_kill(relay.native_handle(), SIGUSR1);
        // Once the handler has run the blocked call is over: whatever write
        // is seen next is a new one.
        if (!wait_until([&] { return interruptions == seen; }, 10s)) {
            break;
        }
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

    ASSERT_EQ(seen, c.interruptions + 1) << "the relay's write did not block each time";
    EXPECT_EQ(writes[0].args[2], lines.size()) << "one write for all three lines";
    int sent_first = writes[0].queued - static_cast<int>(prefill.size());
    if (c.part_sent) {
        EXPECT_GT(sent_first, 0) << "nothing was sent, so the write could not come back short";
        EXPECT_LT(sent_first, static_cast<int>(lines.size()));
        // The further write starts where the short one stopped.
        EXPECT_EQ(writes[1].args[1], writes[0].args[1] + static_cast<unsigned long>(sent_first));
        EXPECT_EQ(writes[1].args[2], writes[0].args[2] - static_cast<unsigned long>(sent_first));
    } else {
        for (const blocked_write &w : writes) {
            EXPECT_EQ(w.queued, static_cast<int>(prefill.size()))
                << "a write sent part of its bytes";
        }
    }
    EXPECT_TRUE(relayed);
    EXPECT_EQ(got, prefill + lines);
    EXPECT_EQ(capture.err, "") << "an interrupted write is no failure";
    EXPECT_TRUE(capture.out.empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayInterruptedWrite, testing::ValuesIn(interrupted_cases),
                         case_name());

} // namespace
