// The way a byte stream's bytes go out: where rotations fall among the
// pieces (never inside a line that fits, only between pieces of one that
// does not, and never leaving a file empty), the stamp before each line's
// first piece in the same write, a failed rotation tried again only after
// the size once more, and a stamped write that blocked taken up again
// where it stopped. The pieces come from the real line buffer, fed in
// reads of random sizes.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "relay/line_buffer.h"
#include "relay/line_stamp.h"
#include "relay/outgoing.h"

namespace {

// A sink that keeps its files as strings: a rotation starts a new one.
struct fake_file_sink {
    std::vector<std::string> files{""};
    std::vector<std::string> writes;
    int failing_rotations = 0; // so many rotations fail, then they succeed
    size_t rotations_tried = 0;
    size_t block_every = 0; // with stamps: a write takes this many bytes, then blocks
    bool blocked_last = false;
};

sink_status fake_write(void *self, const pieces *run, size_t *done, sink_failure *) {
    auto *sink = static_cast<fake_file_sink *>(self);
    size_t len = run->len - *done;
    if (sink->block_every != 0) {
        if (sink->blocked_last) {
            sink->blocked_last = false;
        } else if (len > sink->block_every) {
            len = sink->block_every;
            sink->blocked_last = true;
        }
    }
    std::string bytes(run->data + *done, len);
    sink->files.back() += bytes;
    sink->writes.push_back(bytes);
    *done += len;
    return *done < run->len ? SINK_BLOCKED : SINK_DONE;
}

bool fake_rotate(void *self, sink_failure *failed) {
    auto *sink = static_cast<fake_file_sink *>(self);
    sink->rotations_tried++;
    if (sink->failing_rotations > 0) {
        sink->failing_rotations--;
        failed->rotations++;
        failed->rotation_step = "rename";
        failed->rotation_error = EISDIR;
        return false;
    }
    sink->files.emplace_back();
    return true;
}

size_t fake_size(const void *self) {
    return static_cast<const fake_file_sink *>(self)->files.back().size();
}

const byte_stream FAKE = {fake_write, fake_rotate, fake_size};

// Page-aligned storage for the line buffer, as the relay has.
struct buffer_storage {
    static constexpr size_t CAPACITY = size_t{64} * 1024;
    char *data = static_cast<char *>(
        mmap(nullptr, CAPACITY, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ~buffer_storage() {
        munmap(data, CAPACITY);
    }
};

const long READ_AT = 1798232266123456000L; // 2026-12-25T20:57:46.123456Z

struct feed_result {
    size_t failed_rotations = 0;
};

// Feeds `input` through the line buffer in reads of random sizes, each
// run of ready pieces through outgoing_write until it is taken, as the
// relay does; the end of stream last. Each read gets its own time.
feed_result feed(outgoing *way, fake_file_sink *sink, const std::string &input,
                 std::mt19937 *random, size_t most_per_read = 20000) {
    buffer_storage storage;
    line_buffer buffer;
    line_buffer_init(&buffer, storage.data, buffer_storage::CAPACITY);
    feed_result result;
    size_t at = 0;
    unsigned long serial = 0;
    long read_at = READ_AT;
    long line_read_at = READ_AT;
    auto hand_out = [&] {
        pieces ready = line_buffer_ready(&buffer);
        ready.serial = serial;
        ready.read_at = read_at;
        ready.line_read_at = line_read_at;
        size_t offset = 0;
        sink_failure failed;
        while (outgoing_write(way, &FAKE, sink, &ready, &offset, &failed) == SINK_BLOCKED) {
        }
        EXPECT_EQ(offset, ready.len);
        result.failed_rotations += failed.rotations;
        line_buffer_consume(&buffer);
        ++serial;
        line_read_at = read_at;
    };
    std::uniform_int_distribution<size_t> sizes(1, most_per_read);
    while (at < input.size()) {
        size_t room = line_buffer_room(&buffer);
        size_t got = std::min({sizes(*random), room, input.size() - at});
        read_at += 1000;
        if (buffer.held == 0) {
            line_read_at = read_at;
        }
        std::memcpy(line_buffer_space(&buffer), input.data() + at, got);
        at += got;
        line_buffer_added(&buffer, got, false);
        if (buffer.ready != 0) {
            hand_out();
        }
    }
    line_buffer_added(&buffer, 0, true);
    if (buffer.ready != 0) {
        hand_out();
    }
    return result;
}

// Lines of every length from 1 byte to `longest`, newline included, most
// of them short; each begins with its number, so that none is like another.
std::string mixed_lines(std::mt19937 *random, size_t count, size_t longest) {
    std::string all;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<size_t> shortish(1, 200);
    std::uniform_int_distribution<size_t> any(1, longest);
    for (size_t i = 0; i < count; i++) {
        size_t len = kind(*random) < 7 ? shortish(*random) : any(*random);
        std::string line = std::to_string(i) + ":";
        line.resize(std::max(len, line.size() + 1) - 1, static_cast<char>('a' + i % 26));
        all += line + "\n";
    }
    return all;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

struct rotation_case {
    const char *name;
    size_t size;
    bool stamps;
};

class Rotation : public testing::TestWithParam<rotation_case> {};

// The rule for every file: a line that fits the size lies whole in one
// file; a longer one is cut only between its pieces, with at most `size`
// bytes of it in any one file; a file grows past the size only by the
// line it ends with, and only that line began where the file held less
// than the size; no file is empty; and the files in order hold the input.
TEST_P(Rotation, LinesStayWholeAndFilesKeepTheSize) {
    const rotation_case &c = GetParam();
    std::mt19937 random(static_cast<unsigned>(c.size) + c.stamps);
    std::string input = mixed_lines(&random, 3000, 3 * c.size);
    input += "an unfinished last line";
    outgoing way;
    outgoing_rotate_at(&way, c.size, 0);
    if (c.stamps) {
        ASSERT_EQ(outgoing_stamp_lines(&way), 0);
    }
    fake_file_sink sink;
    feed(&way, &sink, input, &random);
    ASSERT_GT(sink.files.size(), 3u);

    line_stamp_cache cache;
    char stamp_text[LINE_STAMP_MAX];
    size_t stamp_len = line_stamp_format(&cache, READ_AT, stamp_text);
    std::string all;
    size_t line_start_in_input = 0; // where the line the last file ended in began
    bool inside_line = false;
    for (size_t f = 0; f < sink.files.size(); f++) {
        const std::string &file = sink.files[f];
        ASSERT_FALSE(file.empty()) << "file " << f << " of " << sink.files.size();
        std::vector<std::string> parts = lines_of(file);
        size_t before_last = file.size() - parts.back().size();
        EXPECT_LE(before_last, c.size) << "file " << f;
        for (size_t p = 0; p < parts.size(); p++) {
            std::string part = parts[p];
            bool continues = p == 0 && inside_line;
            if (c.stamps && !continues) {
                // A stamp of the right form, and nothing of a stamp on a
                // continuation.
                ASSERT_GE(part.size(), LINE_STAMP_LEN) << "file " << f;
                EXPECT_EQ(part.substr(0, 20), std::string(stamp_text, 20)) << part.substr(0, 40);
                EXPECT_EQ(part[LINE_STAMP_LEN - 1], ' ');
                part = part.substr(LINE_STAMP_LEN);
            }
            // A first piece and its stamp always go in, even past the
            // least size.
            EXPECT_LE(parts[p].size(), std::max(c.size, stamp_len + PIECE_MAX))
                << "file " << f << " holds more of one line";
            if (!continues) {
                line_start_in_input = all.size();
            }
            all += part;
        }
        inside_line = file.back() != '\n';
        if (inside_line) {
            // Cut inside a line: it did not fit, and the cut is a piece
            // boundary of it.
            size_t line_end = input.find('\n', line_start_in_input);
            size_t line_len =
                (line_end == std::string::npos ? input.size() : line_end + 1) - line_start_in_input;
            EXPECT_GT(line_len + (c.stamps ? stamp_len : 0), c.size) << "file " << f;
            EXPECT_EQ((all.size() - line_start_in_input) % PIECE_MAX, 0u) << "file " << f;
        }
    }
    EXPECT_EQ(all, input + "\n");
    // A stamp never ends a write: its line's first piece is in the same one.
    for (const std::string &write : sink.writes) {
        size_t newline = write.rfind('\n');
        std::string tail = newline == std::string::npos ? write : write.substr(newline + 1);
        EXPECT_FALSE(c.stamps && !tail.empty() && tail.size() <= stamp_len &&
                     tail.compare(0, 4, "2026") == 0)
            << "a write ends in " << tail;
    }
    outgoing_release(&way);
}

const rotation_case ROTATION_CASES[] = {
    {"least_size", 4096, false},    {"least_size_stamped", 4096, true},
    {"ten_thousand", 10000, false}, {"ten_thousand_stamped", 10000, true},
    {"sixty_four_k", 65536, false},
};

INSTANTIATE_TEST_SUITE_P(Sizes, Rotation, testing::ValuesIn(ROTATION_CASES),
                         [](const testing::TestParamInfo<rotation_case> &p) {
                             return std::string(p.param.name);
                         });

// A file that holds something already when rotation begins counts it; one
// that holds more than the size is rotated before the first line.
TEST(Rotation, CountsWhatTheFileHeldAtTheStart) {
    std::mt19937 random(3);
    outgoing way;
    outgoing_rotate_at(&way, 4096, 4000);
    fake_file_sink sink;
    feed(&way, &sink, std::string(99, 'x') + "\n", &random);
    ASSERT_EQ(sink.files.size(), 2u);
    EXPECT_EQ(sink.files[0], "");
    EXPECT_EQ(sink.files[1], std::string(99, 'x') + "\n");
    outgoing_release(&way);
}

// A rotation that fails leaves the bytes in the current file and is tried
// once per size's worth of bytes, not before every line.
TEST(Rotation, FailedRotationIsTriedAgainAfterTheSizeOnceMore) {
    std::mt19937 random(4);
    outgoing way;
    outgoing_rotate_at(&way, 4096, 0);
    fake_file_sink sink;
    sink.failing_rotations = 3;
    std::string input;
    for (int i = 0; i < 400; i++) {
        input += std::string(99, static_cast<char>('a' + i % 26)) + "\n"; // 40 000 bytes
    }
    feed_result result = feed(&way, &sink, input, &random);
    EXPECT_EQ(result.failed_rotations, 3u);
    // Tries when the file would pass 4096, 8192 and 12288 bytes, then
    // one file per 4096 (40 lines of 100 bytes).
    ASSERT_GE(sink.files.size(), 2u);
    EXPECT_EQ(sink.files[0].size(), 16000u); // 4 × 4096 rounded down to lines
    for (size_t f = 1; f + 1 < sink.files.size(); f++) {
        EXPECT_EQ(sink.files[f].size(), 4000u) << f;
    }
    EXPECT_EQ(sink.rotations_tried, 3 + sink.files.size() - 1);
    std::string all;
    for (const std::string &file : sink.files) {
        all += file;
    }
    EXPECT_EQ(all, input);
    outgoing_release(&way);
}

// A line longer than the size whose rotation fails goes on in the same
// file; the next try comes after the size once more, between pieces.
TEST(Rotation, LongLineWhoseRotationFailsGoesOnInTheFile) {
    std::mt19937 random(5);
    outgoing way;
    outgoing_rotate_at(&way, 4096, 0);
    fake_file_sink sink;
    sink.failing_rotations = 1;
    std::string input = "first\n" + std::string(5 * PIECE_MAX, 'L') + "\n";
    feed_result result = feed(&way, &sink, input, &random, 100000);
    EXPECT_EQ(result.failed_rotations, 1u);
    // The try before the long line failed: its first piece stays with
    // "first", and the next try, a size later, falls after that piece;
    // from there on each file holds what the size takes of it, whole
    // pieces, its newline with the last.
    const std::string piece(PIECE_MAX, 'L');
    EXPECT_EQ(sink.files,
              (std::vector<std::string>{"first\n" + piece, piece, piece, piece, piece + "\n"}));
    outgoing_release(&way);
}

// Without stamps or rotation the run goes to the sink as it is: one write.
TEST(Outgoing, PlainWayIsOneWritePerRun) {
    std::mt19937 random(6);
    outgoing way;
    fake_file_sink sink;
    std::string input = mixed_lines(&random, 100, 300);
    feed(&way, &sink, input, &random, 1000000);
    EXPECT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(sink.files[0], input);
}

// Each line's stamp goes out in the same write as its first piece; a
// stream that blocks inside a write is given the rest of the same bytes,
// and nothing twice.
TEST(Outgoing, StampGoesWithTheFirstPieceAcrossBlockedWrites) {
    std::mt19937 random(7);
    outgoing way;
    ASSERT_EQ(outgoing_stamp_lines(&way), 0);
    fake_file_sink sink;
    sink.block_every = 777;
    std::string input = mixed_lines(&random, 2000, 9000);
    feed(&way, &sink, input, &random);
    ASSERT_EQ(sink.files.size(), 1u);
    std::vector<std::string> lines = lines_of(sink.files[0]);
    std::string unstamped;
    for (const std::string &line : lines) {
        ASSERT_GE(line.size(), LINE_STAMP_LEN);
        EXPECT_EQ(line.compare(0, 4, "2026"), 0) << line.substr(0, 40);
        unstamped += line.substr(LINE_STAMP_LEN);
    }
    EXPECT_EQ(unstamped, input);
    outgoing_release(&way);
}

// A run given up on while its stamped bytes were half written (the relay
// abandons it) leaves nothing of it for the next run.
TEST(Outgoing, StagedBytesOfAnAbandonedRunAreDropped) {
    outgoing way;
    ASSERT_EQ(outgoing_stamp_lines(&way), 0);
    fake_file_sink sink;
    sink.block_every = 10;
    std::string first = "abandoned line\n";
    pieces run;
    run.data = first.data();
    run.len = first.size();
    run.serial = 1;
    run.read_at = run.line_read_at = READ_AT;
    size_t offset = 0;
    sink_failure failed;
    ASSERT_EQ(outgoing_write(&way, &FAKE, &sink, &run, &offset, &failed), SINK_BLOCKED);
    std::string second = "next\n";
    run.data = second.data();
    run.len = second.size();
    run.serial = 2;
    offset = 0;
    sink.block_every = 0;
    ASSERT_EQ(outgoing_write(&way, &FAKE, &sink, &run, &offset, &failed), SINK_DONE);
    EXPECT_EQ(sink.writes.back().substr(LINE_STAMP_LEN), "next\n");
    EXPECT_EQ(sink.files[0].substr(10), sink.writes.back());
    outgoing_release(&way);
}

} // namespace
