// Fuzzes the relay's line splitter: arbitrary bytes go into a pipe in
// arbitrary chunks, read back by listen_child a varying number of times
// between writes, so the reads are cut everywhere. This program stands in
// for the sinks, so it sees every piece exactly as the splitter hands it out.
//
// Input: a sequence of records, each a two-byte header and the chunk's bytes.
// Header byte 0 and the low bits of byte 1 give the chunk length; the high
// bits of byte 1 say how many reads to make before the next chunk.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz_check.h"
#include "relay/line_buffer.h"
#include "relay/sinks.h"

static const size_t MAX_PIECE = LBUF_SIZE - 1;
// Well under the pipe's capacity, so a write never blocks.
static const size_t MAX_PENDING = 32 * 1024;

[[noreturn]] static void fail(const char *what) {
    fuzz_fail("line splitter", what);
}

static std::string pieces;           // every piece so far, in order
static std::string unfiled;          // pieces not yet handed to the file
static std::string filed;            // what the file got
static bool last_piece_open = false; // the last piece ended without a newline
static bool stream_ended = false;

int open_output_file(const char *) {
    errno = ENOENT;
    return -1;
}

void send_to_streams(const char *piece, size_t len, const output_params *) {
    CHECK(len > 0);
    CHECK(len <= MAX_PIECE);
    // Only a stream's last piece may be cut short of a newline, unless the
    // cut was forced by a full buffer.
    CHECK(!last_piece_open);
    CHECK(!stream_ended);
    const void *newline = std::memchr(piece, '\n', len);
    if (newline != nullptr) {
        // A newline ends its piece.
        CHECK(static_cast<const char *>(newline) == piece + len - 1);
    } else if (len < MAX_PIECE) {
        last_piece_open = true;
    }
    pieces.append(piece, len);
    unfiled.append(piece, len);
}

// The file is handed whole pieces only, the ones given out since its last
// call, lying next to each other.
void send_to_file(const char *bytes, size_t len, const output_params *) {
    CHECK(std::string(bytes, len) == unfiled);
    filed.append(bytes, len);
    unfiled.clear();
}

// What has been read and not handed out holds no newline and fits.
static void check_held(const std::string &read_so_far) {
    CHECK(bytes_read < MAX_PIECE);
    CHECK(read_so_far.size() == pieces.size() + bytes_read);
    CHECK(std::memchr(line_buffer, '\n', bytes_read) == nullptr);
    CHECK(read_so_far.compare(0, pieces.size(), pieces) == 0);
    CHECK(read_so_far.compare(pieces.size(), bytes_read, line_buffer, bytes_read) == 0);
}

static void read_some(int fd, output_params *params, size_t *pending, std::string *read_so_far,
                      const std::string &written) {
    size_t before = bytes_read;
    CHECK(listen_child(fd, params));
    size_t got = pieces.size() + bytes_read - read_so_far->size();
    CHECK(got > 0 && got <= *pending && got <= MAX_PIECE - before);
    read_so_far->append(written, read_so_far->size(), got);
    *pending -= got;
    check_held(*read_so_far);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (pipe(fds) == -1) {
        fail("pipe");
    }
    pieces.clear();
    unfiled.clear();
    filed.clear();
    last_piece_open = false;
    stream_ended = false;
    CHECK(bytes_read == 0);

    output_params params;
    std::string written;
    std::string read_so_far;
    size_t pending = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = (data[at] | static_cast<size_t>(data[at + 1] & 0x3f) << 8) % 9000 + 1;
        int reads = data[at + 1] >> 6;
        at += 2;
        if (len > size - at) {
            len = size - at;
        }
        if (len == 0) {
            break;
        }
        if (pending + len > MAX_PENDING) {
            while (pending > 0) {
                read_some(fds[0], &params, &pending, &read_so_far, written);
            }
        }
        if (write(fds[1], data + at, len) != static_cast<ssize_t>(len)) {
            fail("write");
        }
        written.append(reinterpret_cast<const char *>(data + at), len);
        pending += len;
        at += len;
        for (int i = 0; i < reads && pending > 0; i++) {
            read_some(fds[0], &params, &pending, &read_so_far, written);
        }
    }
    while (pending > 0) {
        read_some(fds[0], &params, &pending, &read_so_far, written);
    }
    close(fds[1]);
    // End of stream hands out what is left and empties the buffer.
    CHECK(!last_piece_open);
    CHECK(!listen_child(fds[0], &params));
    stream_ended = true;
    close(fds[0]);

    CHECK(bytes_read == 0);
    CHECK(pieces == written);
    CHECK(filed == written);
    CHECK(unfiled.empty());
    return 0;
}
