// How the relay cuts a stream into pieces whatever the read sizes, what each
// sink gets of them, one read and one write per call, and giving back the
// buffer's pages after a burst.
#include <algorithm>
#include <random>
#include <sys/mman.h>

#include "relay_harness.h"

namespace {

struct cut_case {
    const char *name;
    std::vector<std::string> chunks;  // each written to the pipe before the relay reads on
    std::vector<std::string> pieces;  // what the file and standard output get, in order
    std::vector<std::string> records; // the syslog messages
};

const std::string a4094 = repeat('a', 4094);
const std::string a4095 = repeat('a', 4095);

const cut_case cut_cases[] = {
    {"three_lines_in_one_write",
     {"one\ntwo\nthree\n"},
     {"one\n", "two\n", "three\n"},
     {"one\n", "two\n", "three\n"}},
    {"line_of_4094_is_one_piece", {a4094 + "\n"}, {a4094 + "\n"}, {a4094 + "\n"}},
    // The newline after a full piece is that line's end: the file has it,
    // syslog has one record for the line.
    {"line_of_4095_gives_one_record", {a4095 + "\n"}, {a4095, "\n"}, {a4095}},
    {"line_of_4095_newline_in_a_later_read", {a4095, "\n"}, {a4095, "\n"}, {a4095}},
    {"line_of_4095_then_an_empty_line", {a4095 + "\n\n"}, {a4095, "\n", "\n"}, {a4095, "\n"}},
    {"line_of_twice_4095", {repeat('a', 8190) + "\n"}, {a4095, a4095, "\n"}, {a4095, a4095}},
    {"line_of_4095_after_a_short_line",
     {"x\n" + a4095 + "\nend\n"},
     {"x\n", a4095, "\n", "end\n"},
     {"x\n", a4095, "end\n"}},
    {"line_of_4094_then_an_empty_line",
     {a4094 + "\n\n"},
     {a4094 + "\n", "\n"},
     {a4094 + "\n", "\n"}},
    {"line_of_twice_4095_and_5",
     {a4095 + repeat('b', 4095) + "ccccc\n"},
     {a4095, repeat('b', 4095), "ccccc\n"},
     {a4095, repeat('b', 4095), "ccccc\n"}},
    // A stream that ends inside a line gets a newline in the file, not in
    // syslog's record.
    {"rest_without_newline_at_end_of_stream",
     {"done\nhalf"},
     {"done\n", "half", "\n"},
     {"done\n", "half"}},
    {"full_piece_at_end_of_stream", {"ab\n" + a4095}, {"ab\n", a4095, "\n"}, {"ab\n", a4095}},
    {"zero_byte_inside_a_line", {"ab\0cd\nef\n"s}, {"ab\0cd\n"s, "ef\n"}, {"ab", "ef\n"}},
    {"zero_byte_first", {"\0hidden\nshown\n"s}, {"\0hidden\n"s, "shown\n"}, {"", "shown\n"}},
    {"line_split_over_two_reads",
     {"par", "tial\nnext"},
     {"partial\n", "next", "\n"},
     {"partial\n", "next"}},
    {"empty_lines", {"\n\n\n"}, {"\n", "\n", "\n"}, {"\n", "\n", "\n"}},
    {"nothing_at_all", {}, {}, {}},
    {"piece_filled_over_two_reads",
     {repeat('x', 3000), repeat('y', 1095) + "z\n"},
     {repeat('x', 3000) + repeat('y', 1095), "z\n"},
     {repeat('x', 3000) + repeat('y', 1095), "z\n"}},
    {"piece_one_short_of_full",
     {repeat('x', 4094), "yz\n"},
     {repeat('x', 4094) + "y", "z\n"},
     {repeat('x', 4094) + "y", "z\n"}},
};

// Buffer sizes from the smallest allowed, where a read may bring a single
// byte, to the supervisor's.
const size_t capacities[] = {PIECE_MAX + 1, PIECE_MAX + 2, 6000, 2 * PIECE_MAX, 65536, 256L * 1024};

// The case's bytes cut into reads: as the case gives them, a byte at a
// time, and at random places.
std::vector<std::vector<std::string>> cuttings(const cut_case &c) {
    std::vector<std::vector<std::string>> all{c.chunks};
    std::string bytes = join(c.chunks);
    std::vector<std::string> bytewise;
    for (char byte : bytes) {
        bytewise.emplace_back(1, byte);
    }
    all.push_back(bytewise);
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<size_t> size(1, seed % 2 == 0 ? 100 : 5000);
        std::vector<std::string> chunks;
        for (size_t at = 0; at < bytes.size();) {
            size_t len = std::min(size(random), bytes.size() - at);
            chunks.push_back(bytes.substr(at, len));
            at += len;
        }
        all.push_back(chunks);
    }
    return all;
}

struct split_result {
    std::vector<std::string> pieces;
    std::vector<std::string> records; // pieces syslog gets, as it shows them
    std::string file;                 // what the ready ranges held, read by read
    size_t held_at_end = 0;
};

// The line buffer on its own: each chunk read in reads as large as the
// room allows, the ready pieces walked as the relay walks them.
split_result split(const std::vector<std::string> &chunks, size_t capacity) {
    std::vector<char> storage(capacity);
    line_buffer buffer;
    line_buffer_init(&buffer, storage.data(), capacity);
    split_result result;
    auto hand_out = [&] {
        pieces ready = line_buffer_ready(&buffer);
        for (size_t offset = 0; offset < ready.len;) {
            size_t len = piece_length(&ready, offset);
            std::string piece(ready.data + offset, len);
            result.pieces.push_back(piece);
            if (piece_is_record(&ready, offset)) {
                result.records.push_back(shown_by_syslog(piece));
            }
            offset += len;
        }
        result.file.append(buffer.data, buffer.ready);
        line_buffer_consume(&buffer);
    };
    for (const std::string &chunk : chunks) {
        for (size_t at = 0; at < chunk.size();) {
            size_t got = std::min(line_buffer_room(&buffer), chunk.size() - at);
            std::memcpy(line_buffer_space(&buffer), chunk.data() + at, got);
            line_buffer_added(&buffer, got, false);
            at += got;
            hand_out();
        }
    }
    line_buffer_added(&buffer, 0, true);
    hand_out();
    result.held_at_end = buffer.held;
    return result;
}

class RelayCuts : public RelayTest, public testing::WithParamInterface<cut_case> {};

TEST_P(RelayCuts, LineBufferCutsTheSamePiecesForAnyReadSizes) {
    const cut_case &c = GetParam();
    for (size_t capacity : capacities) {
        for (const std::vector<std::string> &chunks : cuttings(c)) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + ", " +
                         std::to_string(chunks.size()) + " reads");
            split_result got = split(chunks, capacity);
            EXPECT_EQ(got.pieces, c.pieces);
            EXPECT_EQ(got.records, c.records);
            EXPECT_EQ(got.file, join(c.pieces));
            EXPECT_EQ(got.held_at_end, 0u);
        }
    }
}

// Through a real pipe: the file and standard output get every byte, in
// writes of whole pieces, and the end is seen at the first read that meets
// it.
TEST_P(RelayCuts, FileAndStandardOutputGetWholePieces) {
    const cut_case &c = GetParam();
    for (size_t capacity : capacities) {
        for (const std::vector<std::string> &chunks : cuttings(c)) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + ", " +
                         std::to_string(chunks.size()) + " chunks");
            relay_rig rig(dir);
            ASSERT_TRUE(rig.use_file_records());
            ASSERT_TRUE(rig.use_stdout_records());
            ASSERT_TRUE(rig.start(capacity));
            stream_run run = rig.relay_chunks(chunks);

            EXPECT_TRUE(run.fed);
            EXPECT_TRUE(run.ended);
            EXPECT_TRUE(run.unexpected.empty());
            EXPECT_EQ(run.reads_at_end, 1) << "the end is reported at the first read that meets it";
            EXPECT_EQ(rig.state.buffer.held, 0u) << "end of stream empties the buffer";
            EXPECT_EQ(join(rig.seen.file), join(c.pieces));
            EXPECT_TRUE(whole_pieces(rig.seen.file, c.pieces));
            EXPECT_EQ(join(rig.seen.out), join(c.pieces));
            EXPECT_TRUE(whole_pieces(rig.seen.out, c.pieces));
        }
    }
}

// Syslog gets one message per piece, up to its zero byte, but none for the
// newline that ends a line whose first PIECE_MAX bytes went out already.
TEST_P(RelayCuts, SyslogGetsOneRecordPerPiece) {
    const cut_case &c = GetParam();
    for (size_t capacity : {PIECE_MAX + 1, size_t{256} * 1024}) {
        for (const std::vector<std::string> &chunks : cuttings(c)) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + ", " +
                         std::to_string(chunks.size()) + " chunks");
            relay_rig rig(dir);
            ASSERT_TRUE(rig.use_syslog()) << std::strerror(errno);
            ASSERT_TRUE(rig.use_file_records());
            ASSERT_TRUE(rig.start(capacity));
            stream_run run = rig.relay_chunks(chunks);

            EXPECT_TRUE(run.ended);
            EXPECT_EQ(rig.seen.syslog, c.records);
            EXPECT_TRUE(rig.seen.malformed.empty())
                << rig.seen.malformed.size() << " datagrams not in the C library's format, first: "
                << (rig.seen.malformed.empty() ? "" : rig.seen.malformed[0]);
            EXPECT_EQ(join(rig.seen.file), join(c.pieces));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayCuts, testing::ValuesIn(cut_cases), case_name());

// --- One read and one write per call ----------------------------------------

struct batch_read {
    std::string input; // one record on the input socket, so one read's worth
    std::string batch; // what the file and standard output must get in one write
};

struct batch_case {
    const char *name;
    std::vector<batch_read> reads;
    std::string at_end; // handed out when the writer shuts down
};

std::string lines_of(size_t count, size_t len) {
    std::string all;
    for (size_t i = 0; i < count; ++i) {
        all += repeat(static_cast<char>('a' + i % 26), len - 1) + "\n";
    }
    return all;
}

const batch_case batch_cases[] = {
    {"lines_and_rests",
     {{"one\ntwo\nthr", "one\ntwo\n"}, {"ee\nfour", "three\n"}, {"\n", "four\n"}, {"tail", ""}},
     "tail\n"},
    // A full piece waits for the byte after it, so that a line of PIECE_MAX
    // characters and its newline go out together whatever the reads.
    {"line_of_4095_waits_for_its_newline", {{a4095, ""}, {"\n", a4095 + "\n"}}, ""},
    {"full_piece_waits_for_the_next_byte", {{a4095, ""}, {"b\n", a4095 + "b\n"}}, ""},
    {"full_piece_at_the_end_gets_a_newline", {{"x\n" + a4095, "x\n"}}, a4095 + "\n"},
    {"long_line_in_full_pieces",
     {{repeat('x', 10000), repeat('x', 8190)}, {"x\nab\n", repeat('x', 1810) + "x\nab\n"}},
     ""},
    {"many_lines_in_one_read", {{lines_of(1000, 60), lines_of(1000, 60)}}, ""},
    {"a_burst_of_200k", {{lines_of(2000, 100), lines_of(2000, 100)}}, ""},
};

class RelayBatch : public RelayTest, public testing::WithParamInterface<batch_case> {};

// The input is a seqpacket socket, whose every read takes one record and
// no more. A second record waits behind each input, taken back by the test
// afterwards: a call that read twice would have taken it. The file and
// standard output are record sockets too, so each write shows as one record.
TEST_P(RelayBatch, EachCallIsOneReadAndOneWritePerSink) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.use_stdout_records());
    ASSERT_TRUE(rig.start(size_t{256} * 1024));
    int in[2];
    ASSERT_TRUE(record_pair(in));
    ASSERT_EQ(fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
    for (const batch_read &read : GetParam().reads) {
        ASSERT_EQ(send(in[0], read.input.data(), read.input.size(), 0),
                  static_cast<ssize_t>(read.input.size()));
        ASSERT_EQ(send(in[0], "next", 4, 0), 4);
        relay_report report = rig.read(in[1]);
        rig.collect();
        std::vector<std::string> left = receive_records(in[1]);
        std::vector<std::string> one_write;
        if (!read.batch.empty()) {
            one_write.push_back(read.batch);
        }
        EXPECT_EQ(report.event, RELAY_MORE);
        EXPECT_EQ(left, std::vector<std::string>{"next"}) << "the call read more than once";
        EXPECT_EQ(rig.seen.file, one_write);
        EXPECT_EQ(rig.seen.out, one_write);
        rig.seen = sink_log{};
    }
    shutdown(in[0], SHUT_WR);
    relay_report report = rig.read(in[1]);
    rig.collect();
    close(in[0]);
    close(in[1]);
    EXPECT_EQ(report.event, RELAY_END);
    EXPECT_EQ(join(rig.seen.file), GetParam().at_end);
    EXPECT_LE(rig.seen.file.size(), 1u);
    EXPECT_EQ(join(rig.seen.out), GetParam().at_end);
}

INSTANTIATE_TEST_SUITE_P(Reads, RelayBatch, testing::ValuesIn(batch_cases), case_name());

// Read big: a deep pipe's burst is taken in one read, not in 4095-byte
// steps.
TEST_F(RelayTest, ReadsAsMuchAsThePipeHolds) {
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(size_t{256} * 1024));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    std::string burst = lines_of(2000, 100);
    ASSERT_TRUE(write_all(fds[1], burst));
    relay_report report = rig.read(fds[0]);
    int left = pending_bytes(fds[0]);
    rig.collect();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(report.event, RELAY_MORE);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(rig.seen.file, std::vector<std::string>{burst});
}

// --- Giving back the buffer's pages -----------------------------------------

// Pages of [from, from + len) that are in memory.
size_t resident_pages(const char *from, size_t len) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((len + page - 1) / page);
    if (mincore(const_cast<char *>(from), len, in_core.data()) != 0) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(
        std::count_if(in_core.begin(), in_core.end(), [](unsigned char bits) { return bits & 1; }));
}

// After a burst the pages above the unfinished line go back to the system;
// the line itself stays, and goes out whole once it is finished.
TEST_F(RelayTest, ReleaseGivesBackThePagesAboveWhatIsHeld) {
    constexpr size_t CAPACITY = size_t{256} * 1024;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(CAPACITY));
    line_buffer *buffer = &rig.state.buffer;
    bool fresh_release = line_buffer_release(buffer);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    std::string burst = lines_of(2000, 100) + "unfinished";
    ASSERT_TRUE(write_all(fds[1], burst));
    stream_run run;
    rig.relay_until_dry(fds[0], &run, false);
    size_t resident_after_burst = resident_pages(rig.storage, CAPACITY);
    bool released = line_buffer_release(buffer);
    size_t resident_after_release = resident_pages(rig.storage, CAPACITY);
    std::string held(buffer->data, buffer->held);
    bool released_again = line_buffer_release(buffer);
    ASSERT_TRUE(write_all(fds[1], " now\n"));
    close(fds[1]);
    rig.relay_until_dry(fds[0], &run, true);
    close(fds[0]);

    EXPECT_FALSE(fresh_release) << "an untouched buffer has nothing to give";
    EXPECT_GE(resident_after_burst, 200000 / page);
    EXPECT_TRUE(released);
    EXPECT_EQ(resident_after_release, 1u) << "only the page holding the unfinished line stays";
    EXPECT_EQ(held, "unfinished");
    EXPECT_FALSE(released_again);
    EXPECT_TRUE(run.ended);
    ASSERT_FALSE(rig.seen.file.empty());
    EXPECT_EQ(rig.seen.file.back(), "unfinished now\n");
    EXPECT_EQ(join(rig.seen.file), burst + " now\n");
}

struct release_case {
    const char *name;
    std::string burst;
    bool more_before_due; // more comes before the pages are due back
    bool release_due;     // the quiet pipe sets a release
};

const release_case release_cases[] = {
    {"burst_then_quiet", lines_of(2000, 100) + "unfinished", false, true},
    {"burst_then_more_before_due", lines_of(2000, 100) + "unfinished", true, true},
    {"a_few_lines", "a\nb\n", false, false},
};

class RelayRelease : public RelayTest, public testing::WithParamInterface<release_case> {};

// The pages of a burst go back once the pipe has been quiet for 200 ms:
// the dry read sets the deadline, a step before it changes nothing, and
// the step at it gives the pages back. Bytes that come before then put it
// off; output that touched no more than a page sets none.
TEST_P(RelayRelease, PagesGoBackAtTheDeadlineAfterTheBurst) {
    const release_case &c = GetParam();
    constexpr long MS = 1000L * 1000;
    constexpr size_t CAPACITY = size_t{256} * 1024;
    relay_rig rig(dir);
    ASSERT_TRUE(rig.use_file_records());
    ASSERT_TRUE(rig.start(CAPACITY));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    ASSERT_TRUE(write_all(fds[1], c.burst));
    long before_burst = relay_deadline(&rig.state);
    stream_run run;
    rig.relay_until_dry(fds[0], &run, false);
    const long first_quiet = rig.now;
    long quiet_at = first_quiet;
    long deadline = relay_deadline(&rig.state);
    if (c.more_before_due) {
        rig.now += 100 * MS;
        ASSERT_TRUE(write_all(fds[1], " more\n"));
        relay_report more = rig.read(fds[0]);
        EXPECT_EQ(more.event, RELAY_MORE);
        EXPECT_EQ(relay_deadline(&rig.state), -1) << "bytes that came did not put it off";
        rig.relay_until_dry(fds[0], &run, false);
        quiet_at = rig.now;
        EXPECT_EQ(relay_deadline(&rig.state), quiet_at + 200 * MS);
    }
    size_t resident_quiet = resident_pages(rig.storage, CAPACITY);
    rig.now = quiet_at + 199 * MS;
    rig.step();
    size_t resident_before_due = resident_pages(rig.storage, CAPACITY);
    rig.now = quiet_at + 200 * MS;
    rig.step();
    size_t resident_due = resident_pages(rig.storage, CAPACITY);
    long deadline_after = relay_deadline(&rig.state);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(before_burst, -1);
    EXPECT_EQ(deadline_after, -1);
    if (!c.release_due) {
        EXPECT_EQ(deadline, -1) << "a release for output that touched a page or less";
        return;
    }
    EXPECT_EQ(deadline, first_quiet + 200 * MS);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GE(resident_quiet, 200000 / page);
    EXPECT_EQ(resident_before_due, resident_quiet) << "the pages went back before their time";
    EXPECT_EQ(resident_due, (rig.state.buffer.held + page - 1) / page)
        << "only the pages holding the unfinished line stay";
}

INSTANTIATE_TEST_SUITE_P(Bursts, RelayRelease, testing::ValuesIn(release_cases), case_name());

} // namespace
