// The relay and sinks that cannot take everything: a full standard-output
// pipe and a logger whose queue is full make the relay wait and go on
// where it stopped, each sink getting every piece once; a file that fails
// is reported, and the other sinks still get their share. The sink table:
// a full row holds the others back only once they have had every piece, a
// stop names the row it gives up on, and only the logger is skipped, and
// told what it missed.
#include <algorithm>
#include <csignal>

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

    relay_report blocked = rig.read(fds[0]);
    std::vector<int> watched_blocked = rig.watched();
    bool pending = relay_pending(&rig.state);
    relay_report still = rig.step();
    std::vector<int> watched_still = rig.watched();
    int queued_while_full = pending_bytes(rig.out_reader);
    std::vector<std::string> file_while_blocked = receive_records(rig.file_reader);
    relay_report report = still;
    int rounds = 0;
    while (report.event == RELAY_BLOCKED && rounds < 100) {
        rig.collect();
        report = rig.step();
        ++rounds;
    }
    rig.collect();
    bool pending_after = relay_pending(&rig.state);
    std::vector<int> watched_after = rig.watched();
    std::string out_lines = rig.seen.out_bytes;

    // The end of the stream hands out the rest into a full pipe too.
    rig.seen.out_bytes.clear();
    ASSERT_TRUE(write_all(stdout_fd, prefill));
    relay_report end_blocked = rig.read(fds[0]);
    rig.collect();
    relay_report end = rig.step();
    rig.collect();
    close(fds[0]);

    EXPECT_EQ(blocked.event, RELAY_BLOCKED);
    EXPECT_EQ(watched_blocked, std::vector<int>{stdout_fd});
    EXPECT_TRUE(pending);
    EXPECT_EQ(still.event, RELAY_BLOCKED);
    EXPECT_EQ(watched_still, std::vector<int>{stdout_fd});
    EXPECT_EQ(queued_while_full, static_cast<int>(PIPE_PAGE));
    EXPECT_EQ(file_while_blocked, std::vector<std::string>{lines})
        << "the file is written once, before the wait";
    EXPECT_GE(rounds, 2) << "the batch went out in fewer writes than the pipe's room allows";
    EXPECT_EQ(report.event, RELAY_MORE);
    EXPECT_FALSE(pending_after);
    EXPECT_TRUE(watched_after.empty());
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

    relay_report first = rig.read(fds[0]);
    std::vector<int> watched = rig.watched();
    int file_records = pending_bytes(rig.file_reader);
    int resumes = 0;
    relay_report report = first;
    while (report.event == RELAY_BLOCKED && resumes < 10000) {
        rig.collect();
        report = rig.step();
        ++resumes;
    }
    rig.collect();
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(first.event, RELAY_BLOCKED) << "the logger's queue never filled";
    EXPECT_EQ(watched, std::vector<int>{rig.sinks.syslog.fd});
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
    relay_report failed = rig.read(fds[0]);
    relay_report dry = rig.read(fds[0]);
    rig.collect();
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(failed.event, RELAY_MORE);
    ASSERT_EQ(failed.failed_sinks, 1u);
    EXPECT_STREQ(failed.failures[0].sink, "the output file");
    EXPECT_EQ(failed.failures[0].count, c.failures);
    EXPECT_EQ(failed.failures[0].error, ENOSPC) << std::strerror(failed.failures[0].error);
    EXPECT_EQ(dry.event, RELAY_DRY);
    EXPECT_EQ(dry.failed_sinks, 0u) << "a failure is reported once";
    EXPECT_EQ(rig.seen.out, std::vector<std::string>{c.input});
}

INSTANTIATE_TEST_SUITE_P(Pieces, RelayFileFailure, testing::ValuesIn(file_failure_cases),
                         case_name());

// Standard output that starts failing is reported once, by its name.
TEST_F(RelayTest, FailingStandardOutputIsReportedOnceByName) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_stdout_pipe());
    ASSERT_TRUE(rig.start(PIECE_MAX + 1));
    close(rig.out_reader);
    rig.out_reader = -1;
    auto previous = signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    relay_report first = rig.read(fds[0]);
    ASSERT_TRUE(write_all(fds[1], "c\n"));
    relay_report second = rig.read(fds[0]);
    signal(SIGPIPE, previous);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(first.event, RELAY_MORE);
    ASSERT_EQ(first.failed_sinks, 1u);
    EXPECT_STREQ(first.failures[0].sink, "standard output");
    EXPECT_EQ(first.failures[0].count, 1u);
    EXPECT_EQ(first.failures[0].error, EPIPE);
    EXPECT_EQ(second.event, RELAY_MORE);
    EXPECT_EQ(second.failed_sinks, 0u) << "reported again while still failing";
    EXPECT_FALSE(relay_pending(&rig.state));
}

// --- The sink table ----------------------------------------------------------

enum class stall { syslog, file_device, standard_output };

struct table_case {
    const char *name;
    std::vector<stall> full; // the sinks whose reader takes nothing for now
    bool with_syslog;
    bool file_device; // the file as a character device (a pipe), else records
    bool with_stdout;
    const char *first_waiting; // the sink a stop gives up on: the first full row
};

const table_case table_cases[] = {
    {"syslog_full_file_takes_all", {stall::syslog}, true, false, false, "syslog"},
    {"file_device_full_syslog_takes_all",
     {stall::file_device},
     true,
     true,
     false,
     "the output file"},
    {"standard_output_full_file_takes_all",
     {stall::standard_output},
     false,
     false,
     true,
     "standard output"},
    {"syslog_and_file_device_full",
     {stall::syslog, stall::file_device},
     true,
     true,
     false,
     "syslog"},
    {"file_device_and_standard_output_full",
     {stall::file_device, stall::standard_output},
     false,
     true,
     true,
     "the output file"},
};

class RelaySinkTable : public RelayTest, public testing::WithParamInterface<table_case> {
  protected:
    bool is_full(stall which) const {
        const std::vector<stall> &full = GetParam().full;
        return std::find(full.begin(), full.end(), which) != full.end();
    }

    // Sets the case's sinks up, fills the ones that take nothing for now,
    // and starts the relay.
    void set_up(relay_rig *rig) {
        const table_case &c = GetParam();
        if (c.with_syslog) {
            ASSERT_TRUE(rig->use_syslog()) << std::strerror(errno);
        }
        ASSERT_TRUE(c.file_device ? rig->use_file_device_pipe() : rig->use_file_records());
        if (c.with_stdout) {
            ASSERT_TRUE(rig->use_stdout_pipe());
        }
        ASSERT_TRUE(rig->start(65536));
        // The logger's queue, filled by datagrams that are no messages.
        if (is_full(stall::syslog)) {
            int queued = 0;
            while (send(rig->sinks.syslog.fd, "filler", 6, MSG_DONTWAIT) == 6) {
                ++queued;
            }
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            ASSERT_GT(queued, 0);
        }
        if (is_full(stall::file_device)) {
            ASSERT_TRUE(write_all(rig->sinks.file.fd, repeat('f', PIPE_PAGE)));
        }
        if (is_full(stall::standard_output)) {
            ASSERT_TRUE(write_all(rig->sinks.out.fd, repeat('o', PIPE_PAGE)));
        }
    }

    // The descriptors of the full sinks, in table order.
    std::vector<int> full_fds(const relay_rig &rig) const {
        std::vector<int> fds;
        if (is_full(stall::syslog)) {
            fds.push_back(rig.sinks.syslog.fd);
        }
        if (is_full(stall::file_device)) {
            fds.push_back(rig.sinks.file.fd);
        }
        if (is_full(stall::standard_output)) {
            fds.push_back(rig.sinks.out.fd);
        }
        return fds;
    }

    // Fewer lines than a logger's queue holds (net.unix.max_dgram_qlen is
    // 10 by default), so that one with room takes them all at once.
    static std::vector<std::string> few_records() {
        std::vector<std::string> records;
        for (int i = 0; i < 8; ++i) {
            records.push_back("line " + std::to_string(i) + " " + repeat('x', 30) + "\n");
        }
        return records;
    }

    // What the file got: its records, or its pipe's bytes.
    static std::string file_got(const relay_rig &rig) {
        return rig.file_is_pipe ? rig.seen.file_bytes : join(rig.seen.file);
    }
};

// A sink that cannot take more holds the others back only once they have
// had every ready piece: they get the whole read at once, and nothing more
// is read while it waits, however often the relay is stepped. Once it has
// room it gets the rest, each piece once, and the next read reaches all.
TEST_P(RelaySinkTable, BlockedSinkHoldsOthersBackOnlyAfterTheyHadEveryPiece) {
    const table_case &c = GetParam();
    relay_rig rig(dir);
    set_up(&rig);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<std::string> records = few_records();
    std::string first = join(records);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], first));

    relay_report blocked = rig.read(fds[0]);
    std::vector<int> watched = rig.watched();
    // The full sinks' readers hold off; the others' are read.
    rig.collect(!is_full(stall::syslog), !is_full(stall::file_device),
                !is_full(stall::standard_output));
    std::string file_at_once = file_got(rig);
    std::vector<std::string> syslog_at_once = rig.seen.syslog;
    relay_report held = rig.step();
    relay_report held_again = rig.step();
    bool pending_while_held = relay_pending(&rig.state);
    ASSERT_TRUE(write_all(fds[1], "next\n"));
    int next_waiting = pending_bytes(fds[0]);

    // Room again: the rest goes out, and then the next read.
    relay_report report = held_again;
    for (int round = 0; report.event == RELAY_BLOCKED && round < 10000; ++round) {
        rig.collect();
        report = rig.step();
    }
    rig.collect();
    stream_run run;
    relay_report next = rig.finish(rig.read(fds[0]), &run);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "no sink filled: the case shows nothing";
    EXPECT_EQ(watched, full_fds(rig));
    if (!is_full(stall::file_device)) {
        EXPECT_EQ(file_at_once, first) << "the file waited behind a full sink";
    }
    if (c.with_syslog && !is_full(stall::syslog)) {
        EXPECT_EQ(syslog_at_once, records) << "syslog waited behind a full sink";
    }
    EXPECT_EQ(held.event, RELAY_BLOCKED);
    EXPECT_EQ(held_again.event, RELAY_BLOCKED);
    EXPECT_TRUE(pending_while_held);
    EXPECT_EQ(next_waiting, 5) << "the relay read on while a sink held the pieces";
    EXPECT_EQ(report.event, RELAY_MORE);
    EXPECT_TRUE(rig.watched().empty());
    EXPECT_EQ(next.event, RELAY_MORE);
    std::string file_prefill = is_full(stall::file_device) ? repeat('f', PIPE_PAGE) : "";
    EXPECT_EQ(file_got(rig), file_prefill + first + "next\n") << "each piece once, in order";
    if (c.with_syslog) {
        std::vector<std::string> all = records;
        all.push_back("next\n");
        EXPECT_EQ(rig.seen.syslog, all);
    }
    if (c.with_stdout) {
        std::string out_prefill = is_full(stall::standard_output) ? repeat('o', PIPE_PAGE) : "";
        EXPECT_EQ(rig.seen.out_bytes, out_prefill + first + "next\n");
    }
}

// A stop that cannot wait any longer: the first full row is named, and
// what it never got is counted, with the unfinished rest; nothing is left
// pending.
TEST_P(RelaySinkTable, AbandonNamesTheFirstSinkWaitingAndWhatItNeverGot) {
    const table_case &c = GetParam();
    relay_rig rig(dir);
    set_up(&rig);
    if (HasFatalFailure()) {
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string lines = join(few_records());
    ASSERT_TRUE(write_all(fds[1], lines + "unfinished"));

    relay_report blocked = rig.read(fds[0]);
    // What the first full sink took before it filled.
    size_t taken = 0;
    stall first_full = c.full.front();
    if (first_full == stall::syslog) {
        rig.collect();
        taken = join(rig.seen.syslog).size();
    } else if (first_full == stall::file_device) {
        taken = static_cast<size_t>(pending_bytes(rig.file_reader)) - PIPE_PAGE;
    } else {
        taken = static_cast<size_t>(pending_bytes(rig.out_reader)) - PIPE_PAGE;
    }
    size_t bytes = 0;
    const char *sink = relay_abandon(&rig.state, &bytes);
    std::vector<int> watched = rig.watched();
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "no sink filled: the case shows nothing";
    ASSERT_NE(sink, nullptr);
    EXPECT_STREQ(sink, c.first_waiting);
    EXPECT_EQ(bytes, lines.size() - taken + std::strlen("unfinished"));
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_TRUE(watched.empty());
}

// Only a sink with patience is ever skipped: the logger, a second after it
// filled; a file or standard output is waited for however long it takes
// (a stop's grace bounds that, in the supervisor).
TEST_P(RelaySinkTable, OnlyTheLoggerRunsOutOfPatience) {
    const table_case &c = GetParam();
    relay_rig rig(dir);
    set_up(&rig);
    if (HasFatalFailure()) {
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], join(few_records())));
    long blocked_at = rig.now;
    relay_report blocked = rig.read(fds[0]);
    long deadline = relay_deadline(&rig.state);
    rig.now = blocked_at + 999999999L;
    relay_report before = rig.step();
    rig.now = blocked_at + 1000000000L;
    relay_report at = rig.step();
    std::vector<int> watched_after = rig.watched();
    rig.now = blocked_at + 60L * 1000000000L;
    relay_report much_later = rig.step();
    close(fds[0]);
    close(fds[1]);

    bool only_syslog = c.full == std::vector<stall>{stall::syslog};
    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "no sink filled: the case shows nothing";
    EXPECT_EQ(before.event, RELAY_BLOCKED);
    if (is_full(stall::syslog)) {
        EXPECT_EQ(deadline, blocked_at + 1000000000L);
    } else {
        EXPECT_EQ(deadline, -1) << "a sink without patience set a deadline";
    }
    if (only_syslog) {
        EXPECT_EQ(at.event, RELAY_MORE) << "the logger was not skipped at its patience's end";
        EXPECT_FALSE(relay_pending(&rig.state));
        // Skipped, it is still watched for the moment it has room again.
        EXPECT_EQ(watched_after, std::vector<int>{rig.sinks.syslog.fd});
    } else {
        EXPECT_EQ(at.event, RELAY_BLOCKED);
        EXPECT_EQ(much_later.event, RELAY_BLOCKED) << "a sink without patience was given up on";
        EXPECT_TRUE(relay_pending(&rig.state));
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, RelaySinkTable, testing::ValuesIn(table_cases), case_name());

// A logger that takes nothing is skipped once its patience is over: the
// file has had every line all the same, the lines are counted instead of
// waited for, and the logger, watched, is asked each step to take the
// notice of them. While it refuses, it stays skipped and the count goes
// on; once it takes it, it hears the notice first, and then the next lines.
TEST_F(RelayTest, SkippedLoggerIsToldWhatItMissedWhenItIsBack) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::string first = numbered_lines(800);
    ASSERT_TRUE(write_all(fds[1], first));

    relay_report blocked = rig.read(fds[0]);
    std::vector<std::string> file_before_skip = receive_records(rig.file_reader);
    rig.now += 1000000000L;
    relay_report skipped = rig.step();
    bool pending_after_skip = relay_pending(&rig.state);
    std::vector<std::string> file_after_skip = receive_records(rig.file_reader);

    // More lines while skipped, the logger still full: counted, not sent,
    // and the notice refused.
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    relay_report more = rig.read(fds[0]);
    relay_report refused = rig.step();
    std::vector<int> watched_while_full = rig.watched();

    // The logger reads again: the next step brings it back.
    rig.collect();
    size_t sent_while_stalled = rig.seen.syslog.size();
    relay_report back_step = rig.step();
    std::vector<int> watched_back = rig.watched();
    ASSERT_TRUE(write_all(fds[1], "c\n"));
    relay_report back = rig.read(fds[0]);
    std::vector<std::string> datagrams = receive_records(rig.log_fd);
    rig.collect();
    char text[160];
    size_t unsaid = relay_take_unsaid(&rig.state, text, sizeof text);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "the logger's queue never filled";
    EXPECT_EQ(file_before_skip, std::vector<std::string>{first})
        << "the file waited behind the logger";
    EXPECT_EQ(skipped.event, RELAY_MORE);
    EXPECT_FALSE(pending_after_skip);
    EXPECT_TRUE(file_after_skip.empty()) << "the file got the pieces twice";
    EXPECT_EQ(more.event, RELAY_MORE);
    EXPECT_EQ(refused.event, RELAY_MORE);
    EXPECT_EQ(watched_while_full, std::vector<int>{rig.sinks.syslog.fd});
    EXPECT_EQ(back_step.event, RELAY_MORE);
    EXPECT_TRUE(watched_back.empty()) << "a logger that is back is no longer watched";
    EXPECT_EQ(back.event, RELAY_MORE);
    // The notice is at LOG_WARNING (user.warning, 12), the line at the
    // sink's own priority.
    ASSERT_EQ(datagrams.size(), 2u);
    std::string notice;
    ASSERT_TRUE(syslog_message(datagrams[0], 8 | 4, relay_rig::SYSLOG_TAG, getpid(), &notice))
        << datagrams[0];
    EXPECT_EQ(notice, "syslog: " + std::to_string(800 - sent_while_stalled + 2) +
                          " messages dropped while the system logger was not reading");
    std::string line;
    ASSERT_TRUE(syslog_message(datagrams[1], relay_rig::SYSLOG_PRI, relay_rig::SYSLOG_TAG, getpid(),
                               &line));
    EXPECT_EQ(line, "c\n");
    EXPECT_EQ(rig.seen.file.back(), "c\n");
    EXPECT_EQ(unsaid, 0u) << "the count was told already";
}

// A count the logger never took is the supervisor's to tell at the end, in
// the same words, once.
TEST_F(RelayTest, CountNeverToldIsTakenOnceForTheEnd) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], numbered_lines(800)));
    relay_report blocked = rig.read(fds[0]);
    rig.now += 1000000000L;
    rig.step();
    std::vector<std::string> sent = receive_records(rig.log_fd);
    char text[160];
    size_t len = relay_take_unsaid(&rig.state, text, sizeof text);
    std::string said(text, len);
    size_t again = relay_take_unsaid(&rig.state, text, sizeof text);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(blocked.event, RELAY_BLOCKED) << "the logger's queue never filled";
    EXPECT_EQ(said, "syslog: " + std::to_string(800 - sent.size()) +
                        " messages dropped while the system logger was not reading");
    EXPECT_EQ(again, 0u);
}

// --- A logger that is absent ----------------------------------------------

constexpr long MS = 1000L * 1000;

// The relay's deadlines while an absent logger holds two lines: each a try
// of the connection, at growing intervals, until the patience is over and
// the logger is skipped; from then on the relay has nothing due, so that a
// quiet supervisor sleeps.
TEST_F(RelayTest, AbsentLoggerIsTriedAtGrowingIntervalsWithinItsPatience) {
    relay_rig rig(dir);
    ASSERT_EQ(rig.open_syslog(), -1);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    const long start = rig.now;
    relay_report held = rig.read(fds[0]);
    std::vector<int> watched = rig.watched();
    std::vector<std::string> file_at_once = receive_records(rig.file_reader);
    long first_try = relay_deadline(&rig.state);
    rig.now = start + 5 * MS;
    relay_report early = rig.step();
    long still_first = relay_deadline(&rig.state);
    std::vector<long> tries;
    relay_report report = early;
    for (int round = 0; report.event == RELAY_BLOCKED && round < 100; ++round) {
        rig.now = relay_deadline(&rig.state);
        tries.push_back(rig.now - start);
        report = rig.step();
    }
    long idle = relay_deadline(&rig.state);
    std::vector<std::string> file_later = receive_records(rig.file_reader);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(held.event, RELAY_BLOCKED) << "the lines did not wait for the logger";
    EXPECT_TRUE(watched.empty()) << "nothing to watch without a connection";
    EXPECT_EQ(file_at_once, std::vector<std::string>{"a\nb\n"});
    EXPECT_EQ(first_try, start + 10 * MS);
    EXPECT_EQ(early.event, RELAY_BLOCKED);
    EXPECT_EQ(still_first, start + 10 * MS);
    EXPECT_EQ(tries, (std::vector<long>{10 * MS, 30 * MS, 70 * MS, 150 * MS, 310 * MS, 630 * MS,
                                        1000 * MS}))
        << "the tries do not come at growing intervals up to the patience's end";
    EXPECT_EQ(report.event, RELAY_MORE) << "the absent logger was not skipped";
    EXPECT_FALSE(relay_pending(&rig.state));
    EXPECT_EQ(idle, -1) << "a skipped logger woke the relay";
    EXPECT_TRUE(file_later.empty()) << "the file got the lines twice";
}

// A logger that comes back within the patience gets the lines that waited,
// at the next try, and no notice: nothing was dropped.
TEST_F(RelayTest, LoggerBackWithinThePatienceGetsTheLinesThatWaited) {
    relay_rig rig(dir);
    ASSERT_EQ(rig.open_syslog(), -1);
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    const long start = rig.now;
    relay_report held = rig.read(fds[0]);
    ASSERT_TRUE(rig.bind_logger());
    rig.now = start + 9 * MS;
    relay_report before_the_try = rig.step();
    rig.collect();
    std::vector<std::string> got_before = rig.seen.syslog;
    rig.now = start + 10 * MS;
    relay_report at_the_try = rig.step();
    ASSERT_TRUE(write_all(fds[1], "c\n"));
    relay_report next = rig.read(fds[0]);
    rig.collect();
    char text[160];
    size_t unsaid = relay_take_unsaid(&rig.state, text, sizeof text);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(held.event, RELAY_BLOCKED);
    EXPECT_EQ(before_the_try.event, RELAY_BLOCKED);
    EXPECT_TRUE(got_before.empty()) << "tried before its time";
    EXPECT_EQ(at_the_try.event, RELAY_MORE);
    EXPECT_EQ(next.event, RELAY_MORE);
    EXPECT_EQ(rig.seen.syslog, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
    EXPECT_TRUE(rig.seen.malformed.empty()) << "a notice, with nothing dropped";
    EXPECT_EQ(unsaid, 0u);
}

// Skipped while absent, the logger is asked to take the notice only in
// turns that happen anyway, and no more often than its tries fall due:
// lines before then are counted. When it takes the notice, it hears it
// first, then the next lines.
TEST_F(RelayTest, AbsentLoggerThatComesBackHearsWhatItMissedFirst) {
    relay_rig rig(dir);
    ASSERT_EQ(rig.open_syslog(), -1);
    ASSERT_TRUE(rig.start(65536));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_TRUE(write_all(fds[1], "a\nb\n"));
    const long start = rig.now;
    relay_report held = rig.read(fds[0]);
    for (int round = 0; relay_deadline(&rig.state) != -1 && round < 100; ++round) {
        rig.now = relay_deadline(&rig.state);
        rig.step();
    }
    bool skipped_at_patience = rig.now == start + 1000 * MS && !relay_pending(&rig.state);
    // Back now; the next try falls due 500 ms after the last, at 1130 ms.
    ASSERT_TRUE(rig.bind_logger());
    rig.now = start + 1100 * MS;
    rig.step();
    ASSERT_TRUE(write_all(fds[1], "c\n"));
    relay_report counted = rig.read(fds[0]);
    rig.collect();
    size_t heard_before_due = rig.seen.syslog.size() + rig.seen.malformed.size();
    rig.now = start + 1130 * MS;
    rig.step();
    ASSERT_TRUE(write_all(fds[1], "d\n"));
    relay_report sent = rig.read(fds[0]);
    std::vector<std::string> datagrams = receive_records(rig.log_fd);
    char text[160];
    size_t unsaid = relay_take_unsaid(&rig.state, text, sizeof text);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(held.event, RELAY_BLOCKED);
    EXPECT_TRUE(skipped_at_patience);
    EXPECT_EQ(counted.event, RELAY_MORE);
    EXPECT_EQ(heard_before_due, 0u) << "tried before its retry was due";
    EXPECT_EQ(sent.event, RELAY_MORE);
    ASSERT_EQ(datagrams.size(), 2u);
    std::string notice;
    ASSERT_TRUE(syslog_message(datagrams[0], 8 | 4, relay_rig::SYSLOG_TAG, getpid(), &notice))
        << datagrams[0];
    EXPECT_EQ(notice, "syslog: 3 messages dropped while the system logger was not reading");
    std::string line;
    ASSERT_TRUE(syslog_message(datagrams[1], relay_rig::SYSLOG_PRI, relay_rig::SYSLOG_TAG, getpid(),
                               &line));
    EXPECT_EQ(line, "d\n");
    EXPECT_EQ(unsaid, 0u);
}

} // namespace
