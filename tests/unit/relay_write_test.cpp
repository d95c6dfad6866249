// The relay and sinks that cannot take everything: a full standard-output
// pipe and a logger whose queue is full make the relay wait and go on
// where it stopped, each sink getting every piece once; a file that fails
// is reported, and the other sinks still get their share.
#include "relay_harness.h"

namespace {

constexpr size_t PIPE_PAGE = 4096;

// Numbered lines, so a byte written twice or skipped shows.
std::string numbered_lines(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += "line " + std::to_string(i) + " " + repeat('x', 40) + "\n";
    }
    return all;
}

// The standard-output pipe is full, so the relay waits on it; the file has
// its one write all the same. Going on before the reader has drained
// anything changes nothing; after that the rest follows where it stopped,
// page by page, each byte once.
TEST_F(RelayTest, FullStandardOutputBlocksThenResumeFinishes) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.use_stdout_pipe());
    ASSERT_TRUE(rig.start(65536));
    int stdout_fd = rig.sinks.out.fd;
    std::string prefill = repeat('p', PIPE_PAGE);
    ASSERT_TRUE(write_all(stdout_fd, prefill));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string lines = numbered_lines(200);
    ASSERT_GT(lines.size(), 2 * PIPE_PAGE);
    ASSERT_TRUE(write_all(fds[1], lines + "rest"));
    close(fds[1]);

    relay_report blocked = relay_read(&rig.state, fds[0]);
    bool pending = relay_pending(&rig.state);
    relay_report still = relay_resume(&rig.state);
    int queued_while_full = pending_bytes(rig.out_reader);
    std::vector<std::string> file_while_blocked = receive_records(rig.file_reader);
    relay_report report = still;
    int rounds = 0;
    while (report.event == RELAY_BLOCKED && rounds < 100) {
        rig.collect();
        report = relay_resume(&rig.state);
        ++rounds;
    }
    rig.collect();
    bool pending_after = relay_pending(&rig.state);
    std::string out_lines = rig.seen.out_bytes;

    // The end of the stream hands out the rest into a full pipe too.
    rig.seen.out_bytes.clear();
    ASSERT_TRUE(write_all(stdout_fd, prefill));
    relay_report end_blocked = relay_read(&rig.state, fds[0]);
    rig.collect();
    relay_report end = relay_resume(&rig.state);
    rig.collect();
    close(fds[0]);

    EXPECT_EQ(blocked.event, RELAY_BLOCKED);
    EXPECT_EQ(blocked.wait_fd, stdout_fd);
    EXPECT_TRUE(pending);
    EXPECT_EQ(still.event, RELAY_BLOCKED);
    EXPECT_EQ(still.wait_fd, stdout_fd);
    EXPECT_EQ(queued_while_full, static_cast<int>(PIPE_PAGE));
    EXPECT_EQ(file_while_blocked, std::vector<std::string>{lines})
        << "the file is written once, before the wait";
    EXPECT_GE(rounds, 2) << "the batch went out in fewer writes than the pipe's room allows";
    EXPECT_EQ(report.event, RELAY_MORE);
    EXPECT_FALSE(pending_after);
    EXPECT_EQ(out_lines, prefill + lines);
    EXPECT_EQ(end_blocked.event, RELAY_BLOCKED);
    EXPECT_EQ(end.event, RELAY_END);
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_EQ(rig.seen.out_bytes, prefill + "rest\n");
    EXPECT_EQ(rig.seen.file, std::vector<std::string>{"rest\n"})
        << "no second write to the file on resuming";
}

// The logger's queue takes a few datagrams only, so syslog blocks within a
// read's pieces. The file takes them all the same, once; every message
// reaches the logger once and in order.
TEST_F(RelayTest, FullLoggerQueueBlocksThenResumeSendsTheRestOnce) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(size_t{256} * 1024));
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        lines.push_back("line " + std::to_string(i) + "\n");
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], join(lines)));

    relay_report first = relay_read(&rig.state, fds[0]);
    int wait_fd = first.wait_fd;
    int file_records = pending_bytes(rig.file_reader);
    int resumes = 0;
    relay_report report = first;
    while (report.event == RELAY_BLOCKED && resumes < 10000) {
        rig.collect();
        report = relay_resume(&rig.state);
        ++resumes;
    }
    rig.collect();
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(first.event, RELAY_BLOCKED) << "the logger's queue never filled";
    EXPECT_EQ(wait_fd, rig.sinks.syslog.fd);
    EXPECT_GT(file_records, 0) << "the file waited behind the logger";
    EXPECT_EQ(report.event, RELAY_MORE);
    EXPECT_EQ(rig.seen.syslog, lines);
    EXPECT_TRUE(rig.seen.malformed.empty());
    EXPECT_EQ(rig.seen.file, std::vector<std::string>{join(lines)});
}

struct file_failure_case {
    const char *name;
    std::string input;
    size_t failures; // pieces the file could not take
};

const file_failure_case file_failure_cases[] = {
    {"one_piece", "only\n", 1},
    {"three_pieces", "a\nb\nc\n", 3},
};

class RelayFileFailure : public RelayTest, public testing::WithParamInterface<file_failure_case> {};

// A full device takes nothing: the report says how many pieces were lost
// and why, once per read, and standard output still gets them.
TEST_P(RelayFileFailure, ReportsEachLostPieceAndGoesOn) {
    const file_failure_case &c = GetParam();
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_stdout_records());
    rig.sinks.file.state = FILE_OPEN;
    rig.sinks.file.fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(rig.sinks.file.fd, 0);
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], c.input));
    relay_report failed = relay_read(&rig.state, fds[0]);
    relay_report dry = relay_read(&rig.state, fds[0]);
    rig.collect();
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(failed.event, RELAY_MORE);
    EXPECT_EQ(failed.file_failures, c.failures);
    EXPECT_EQ(failed.file_error, ENOSPC) << std::strerror(failed.file_error);
    EXPECT_EQ(dry.event, RELAY_DRY);
    EXPECT_EQ(dry.file_failures, 0u) << "a failure is reported once";
    EXPECT_EQ(rig.seen.out, std::vector<std::string>{c.input});
}

INSTANTIATE_TEST_SUITE_P(Pieces, RelayFileFailure, testing::ValuesIn(file_failure_cases),
                         case_name());

} // namespace

// A logger that takes nothing: the file gets every line all the same, and
// once the logger is skipped its pieces are counted instead of waited for,
// until it reads again; then the next pieces reach it again.
TEST_F(RelayTest, SkippedLoggerHoldsNothingBackAndCountsWhatItMissed) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string first = numbered_lines(800);
    ASSERT_TRUE(write_all(fds[1], first));

    relay_report blocked = relay_read(&rig.state, fds[0]);
    bool waiting = relay_syslog_waiting(&rig.state);
    std::vector<std::string> file_before_skip = receive_records(rig.file_reader);
    relay_report skipped = relay_skip_syslog(&rig.state);
    bool pending_after_skip = relay_pending(&rig.state);
    std::vector<std::string> file_after_skip = receive_records(rig.file_reader);

    // More lines while skipped: counted, not sent.
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    relay_report more = relay_read(&rig.state, fds[0]);
    rig.collect();
    size_t sent_while_stalled = rig.seen.syslog.size();
    size_t dropped = relay_syslog_back(&rig.state);

    ASSERT_TRUE(write_all(fds[1], "c\n"));
    relay_report back = relay_read(&rig.state, fds[0]);
    rig.collect();
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "the logger's queue never filled";
    EXPECT_TRUE(waiting);
    EXPECT_EQ(file_before_skip, std::vector<std::string>{first})
        << "the file waited behind the logger";
    EXPECT_EQ(skipped.event, RELAY_MORE);
    EXPECT_FALSE(pending_after_skip);
    EXPECT_TRUE(file_after_skip.empty()) << "the file got the pieces twice";
    EXPECT_EQ(more.event, RELAY_MORE);
    EXPECT_EQ(dropped, 800 - sent_while_stalled + 2);
    EXPECT_EQ(back.event, RELAY_MORE);
    ASSERT_FALSE(rig.seen.syslog.empty());
    EXPECT_EQ(rig.seen.syslog.back(), "c\n");
    EXPECT_EQ(rig.seen.file.back(), "c\n");
}

// A stop that cannot wait any longer: what the blocked sink never got is
// counted, with the unfinished rest, and nothing is left pending.
TEST_F(RelayTest, AbandonCountsWhatTheBlockedSinkNeverGot) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_stdout_pipe());
    ASSERT_TRUE(rig.start(65536));
    ASSERT_TRUE(write_all(rig.sinks.out.fd, repeat('p', PIPE_PAGE)));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string lines = numbered_lines(100);
    ASSERT_TRUE(write_all(fds[1], lines + "unfinished"));

    relay_report blocked = relay_read(&rig.state, fds[0]);
    size_t bytes = 0;
    relay_sink_id sink = relay_abandon(&rig.state, &bytes);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(blocked.event, RELAY_BLOCKED);
    EXPECT_EQ(sink, RELAY_SINK_STDOUT);
    EXPECT_EQ(bytes, lines.size() + std::strlen("unfinished"));
    EXPECT_FALSE(relay_pending(&rig.state));
}
