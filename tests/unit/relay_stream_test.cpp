// What relay_read reports about the stream: a dry pipe, an interrupted
// read, the end, a failed read and the unfinished line it leaves for the
// next child's stream.
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>

#include "relay_harness.h"

namespace {

// A dry pipe is no end and no failure: nothing is read or handed out, and
// an unfinished line already held stays as it was.
TEST_F(RelayTest, EmptyNonBlockingPipeIsDry) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.use_stdout_records());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    relay_report empty = rig.read(fds[0]);
    ASSERT_TRUE(write_all(fds[1], "par"));
    relay_report partial = rig.read(fds[0]);
    relay_report dry = rig.read(fds[0]);
    std::string held(rig.state.buffer.data, rig.state.buffer.held);
    rig.collect();
    sink_log before_end = rig.seen;
    ASSERT_TRUE(write_all(fds[1], "tial\n"));
    close(fds[1]);
    stream_run run;
    rig.relay_until_dry(fds[0], &run, true);
    close(fds[0]);

    EXPECT_EQ(empty.event, RELAY_DRY);
    EXPECT_EQ(partial.event, RELAY_MORE);
    EXPECT_EQ(dry.event, RELAY_DRY);
    EXPECT_EQ(dry.error, 0);
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_EQ(held, "par");
    EXPECT_TRUE(before_end.file.empty());
    EXPECT_TRUE(before_end.out.empty());
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(rig.seen.file, std::vector<std::string>{"partial\n"});
}

volatile sig_atomic_t interruptions = 0;

void count_interruption(int) {
    interruptions = interruptions + 1;
}

// The system call `tid` (a thread of this process) sleeps in.
bool blocked_in(pid_t tid, long number) {
    std::string status = read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    if (status.empty() || status.compare(0, 7, "running") == 0) {
        return false;
    }
    return std::strtol(status.c_str(), nullptr, 0) == number;
}

// A signal that interrupts a read (of a descriptor that does block) is no
// failure: the relay reports a dry pipe and has changed nothing.
TEST_F(RelayTest, InterruptedReadIsDryAndChangesNothing) {
    if (!file_exists("/proc/self/task/" + std::to_string(gettid()) + "/syscall")) {
        GTEST_SKIP() << "no /proc/<pid>/task/<tid>/syscall to see the blocked read";
    }
    struct sigaction action {
    }, previous{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the blocked read gives EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    interruptions = 0;
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_TRUE(write_all(fds[1], "old\npar"));
    relay_report first = rig.read(fds[0]);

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
    relay_report interrupted = rig.read(fds[0]);
    sender.join();
    std::string held(rig.state.buffer.data, rig.state.buffer.held);
    rig.collect();
    sink_log after_signal = rig.seen;
    ASSERT_TRUE(write_all(fds[1], "tial\n"));
    relay_report next = rig.read(fds[0]);
    rig.collect();
    sigaction(SIGUSR1, &previous, nullptr);
    close(fds[0]);
    close(fds[1]);

    ASSERT_TRUE(saw_block) << "the relay never blocked in read";
    EXPECT_EQ(static_cast<int>(interruptions), 1);
    EXPECT_EQ(first.event, RELAY_MORE);
    EXPECT_EQ(interrupted.event, RELAY_DRY);
    EXPECT_EQ(held, "par");
    EXPECT_EQ(after_signal.file, std::vector<std::string>{"old\n"});
    EXPECT_EQ(next.event, RELAY_MORE);
    EXPECT_EQ(rig.seen.file, (std::vector<std::string>{"old\n", "partial\n"}));
}

// A stream that brings nothing ends at its first read, and no sink gets a
// byte.
TEST_F(RelayTest, EmptyStreamEndsAtOnce) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.use_stdout_records());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    stream_run run = rig.relay_chunks({});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.reads, 1);
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_EQ(join(rig.seen.file), "");
    EXPECT_EQ(join(rig.seen.out), "");
}

struct bad_read_case {
    const char *name;
    int (*open_fd)(const std::string &dir);
    int error;
};

const bad_read_case bad_read_cases[] = {
    {"no_descriptor", [](const std::string &) { return -1; }, EBADF},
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

// A failed read ends the stream with its errno but hands out nothing of
// the unfinished line: once the next stream begins, that line's first
// piece begins with it.
TEST_P(RelayBadRead, ReportsTheErrorAndKeepsTheUnfinishedLineForTheNextStream) {
    int bad = GetParam().open_fd(dir);
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.use_stdout_records());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], "first\nunfin"));
    relay_report read_one = rig.read(fds[0]);
    close(fds[0]);
    close(fds[1]);
    relay_report on_bad = rig.read(bad);
    rig.collect();
    sink_log after_failure = rig.seen;
    std::string held(rig.state.buffer.data, rig.state.buffer.held);
    relay_new_stream(&rig.state);
    stream_run next = rig.relay_chunks({"ished\nnext\n"});
    if (bad >= 0) {
        close(bad);
    }

    EXPECT_EQ(read_one.event, RELAY_MORE);
    EXPECT_EQ(on_bad.event, RELAY_READ_FAILED);
    EXPECT_EQ(on_bad.error, GetParam().error)
        << std::strerror(on_bad.error) << " instead of " << std::strerror(GetParam().error);
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_EQ(after_failure.file, std::vector<std::string>{"first\n"})
        << "the unfinished bytes are not handed out on a failed read";
    EXPECT_EQ(after_failure.out, std::vector<std::string>{"first\n"});
    EXPECT_EQ(held, "unfin");
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(rig.seen.file, (std::vector<std::string>{"first\n", "unfinished\nnext\n"}));
    EXPECT_EQ(join(rig.seen.out), "first\nunfinished\nnext\n");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RelayBadRead, testing::ValuesIn(bad_read_cases), case_name());

// A stream that ends on a full piece ends that line, with a newline of
// ours in the file: a newline first in the next child's stream is an empty
// line of its own, a record for syslog, not the end of the last child's
// line.
TEST_F(RelayTest, NextStreamStartsAfreshAfterAFullPieceAtTheEnd) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    std::string full = repeat('a', PIECE_MAX);
    stream_run first = rig.relay_chunks({full});
    relay_new_stream(&rig.state);
    stream_run second = rig.relay_chunks({"\nnext\n"});

    EXPECT_TRUE(first.ended);
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(rig.seen.syslog, (std::vector<std::string>{full, "\n", "next\n"}));
    EXPECT_TRUE(rig.seen.malformed.empty());
    EXPECT_EQ(join(rig.seen.file), full + "\n\nnext\n");
}

} // namespace
