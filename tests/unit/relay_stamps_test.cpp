// Stamps through the relay itself: one wall-clock reading per read of the
// pipe, shared by the lines that read began; a line begun in one read and
// ended in another stamped with the first; the stamp in the same write as
// the line's first piece, its continuations unstamped; standard output
// stamped as the file is; syslog never.
#include <ctime>
#include <string>
#include <vector>

#include "relay/line_stamp.h"
#include "relay_harness.h"

namespace {

long wall_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

// A stamp's instant, as the formatter would write it for `ns` in the
// process's zone: the stamps are compared as text with those of known
// times, so the zone is fixed for the test.
class RelayStamps : public RelayTest {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

std::string stamp_at(long ns) {
    line_stamp_cache cache;
    char text[LINE_STAMP_MAX];
    return std::string(text, line_stamp_format(&cache, ns, text));
}

// "2026-12-25T20:57:46.123456+00:00 " as µs since the epoch, UTC only.
long stamp_us(const std::string &stamp) {
    struct tm tm {};
    if (stamp.size() < LINE_STAMP_LEN ||
        strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
        return -1;
    }
    return static_cast<long>(timegm(&tm)) * 1000000L + std::stol(stamp.substr(20, 6));
}

TEST_F(RelayStamps, OneReadingPerReadAndTheFirstBytesReadForALine) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_syslog());
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_EQ(file_sink_stamp_lines(&rig.sinks.file), 0);
    ASSERT_TRUE(rig.start(size_t{64} * 1024));
    relay_read_wall_clock(&rig.state);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    stream_run run;

    long before_first = wall_ns();
    ASSERT_TRUE(write_all(fds[1], "one\ntwo\nthree begins"));
    rig.relay_until_dry(fds[0], &run, false);
    long after_first = wall_ns();
    // The second read, a while later, ends the line the first began.
    struct timespec pause {
        0, 2000000
    };
    nanosleep(&pause, nullptr);
    long before_second = wall_ns();
    ASSERT_TRUE(write_all(fds[1], " and ends\nfour\n"));
    rig.relay_until_dry(fds[0], &run, false);
    long after_second = wall_ns();
    close(fds[1]);
    rig.relay_until_dry(fds[0], &run, true);
    close(fds[0]);
    EXPECT_TRUE(run.ended);

    // Syslog stamps its own: the messages are the lines as they came.
    EXPECT_EQ(rig.seen.syslog,
              (std::vector<std::string>{"one\n", "two\n", "three begins and ends\n", "four\n"}));
    ASSERT_EQ(rig.seen.file.size(), 2u) << "one write per read";
    std::vector<std::string> lines;
    for (const std::string &record : rig.seen.file) {
        size_t at = 0;
        while (at < record.size()) {
            size_t end = record.find('\n', at) + 1;
            lines.push_back(record.substr(at, end - at));
            at = end;
        }
    }
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> texts = {"one\n", "two\n", "three begins and ends\n", "four\n"};
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].substr(LINE_STAMP_LEN), texts[i]);
    }
    // One reading for the first read's lines; "three" has the time its
    // first bytes were read, not the time it ended.
    std::string first = lines[0].substr(0, LINE_STAMP_LEN);
    EXPECT_EQ(lines[1].substr(0, LINE_STAMP_LEN), first);
    EXPECT_EQ(lines[2].substr(0, LINE_STAMP_LEN), first);
    EXPECT_GE(stamp_us(first), before_first / 1000);
    EXPECT_LE(stamp_us(first), after_first / 1000);
    std::string second = lines[3].substr(0, LINE_STAMP_LEN);
    EXPECT_NE(second, first);
    EXPECT_GE(stamp_us(second), before_second / 1000);
    EXPECT_LE(stamp_us(second), after_second / 1000);
    EXPECT_EQ(stamp_at(stamp_us(second) * 1000), second);
    outgoing_release(&rig.sinks.file.way);
}

// A line of several pieces: one stamp, in the write with its first piece;
// standard output stamped alike.
TEST_F(RelayStamps, LongLineHasOneStampWithItsFirstPiece) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_stdout_records());
    ASSERT_EQ(stream_sink_stamp_lines(&rig.sinks.out), 0);
    ASSERT_TRUE(rig.start(size_t{64} * 1024));
    relay_read_wall_clock(&rig.state);
    std::string long_line = repeat('L', 3 * PIECE_MAX + 100) + "\n";
    stream_run run =
        rig.relay_chunks({repeat('L', PIECE_MAX + 1), long_line.substr(PIECE_MAX + 1), "short\n"});
    EXPECT_TRUE(run.ended);
    std::string all = join(rig.seen.out);
    ASSERT_EQ(all.size(), long_line.size() + 6 + 2 * LINE_STAMP_LEN);
    EXPECT_EQ(all.substr(LINE_STAMP_LEN, long_line.size()), long_line);
    EXPECT_GE(stamp_us(all.substr(0, LINE_STAMP_LEN)), 0) << all.substr(0, LINE_STAMP_LEN);
    EXPECT_EQ(all.substr(LINE_STAMP_LEN + long_line.size() + LINE_STAMP_LEN), "short\n");
    // The first write holds the stamp and the first piece together.
    ASSERT_FALSE(rig.seen.out.empty());
    EXPECT_EQ(rig.seen.out[0].size(), LINE_STAMP_LEN + PIECE_MAX);
    for (size_t i = 1; i + 1 < rig.seen.out.size(); i++) {
        EXPECT_EQ(rig.seen.out[i].find("+00:00 "), std::string::npos) << "write " << i;
    }
    outgoing_release(&rig.sinks.out.way);
}

} // namespace
