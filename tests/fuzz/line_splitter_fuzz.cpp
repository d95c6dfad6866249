// Differential fuzz of the relay's line splitter. A model of the earlier
// relay (a 4096-byte buffer holding at most 4095 bytes, each read taking at
// most what is left of them) and the relay library over a real pipe are fed
// the same bytes, each in read sizes of its own, and must hand out the same
// pieces: the file and standard output the same bytes, in writes of whole
// pieces, and syslog one message per piece. The one intended difference: the
// newline that ends a line whose first 4095 bytes went out as a full piece
// is no syslog message of its own.
//
// Input: byte 0 picks the relay's buffer size (low three bits) and whether
// the buffer's pages are given back after each chunk (high bit). Then
// records of a two-byte header and the chunk's bytes. Header byte 0 and the
// low five bits of byte 1 give the chunk's length; bit 5 of byte 1 makes the
// chunk one byte repeated that often; the high two bits say how many reads
// each side makes before the next chunk (the rest waits in the pipe).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "logger_socket.h"
#include "relay/file_sink.h"
#include "relay/relay.h"
#include "relay/stream_sink.h"
#include "relay/syslog_sink.h"
#include "relay_records.h"

[[noreturn]] static void fail(const char *what) {
    fuzz_fail("line splitter", what);
}

static const size_t OLD_DATA_MAX = 4095;
// Well under the pipe's capacity, so a write never blocks.
static const size_t MAX_PENDING = 32 * 1024;
static const size_t capacities[] = {4096, 4097, 4100, 5000, 8190, 8191, 12288, 65536};
static const size_t STORAGE_SIZE = 65536;
static const int SYSLOG_PRI = 8 | 6;
static const char *const SYSLOG_TAG = "fuzz";

// ---- The earlier relay -------------------------------------------------------

struct old_relay {
    char buffer[OLD_DATA_MAX + 1];
    size_t held = 0;
    std::string pipe; // written, not yet read
    std::vector<std::string> pieces;
};

// One read of at most 4095 - held bytes, then every complete line, or the
// whole buffer when it is full without one.
static void old_read(old_relay *old) {
    size_t got = std::min(OLD_DATA_MAX - old->held, old->pipe.size());
    CHECK(got > 0);
    std::memcpy(old->buffer + old->held, old->pipe.data(), got);
    old->pipe.erase(0, got);
    old->held += got;
    size_t start = 0;
    for (;;) {
        const void *newline = std::memchr(old->buffer + start, '\n', old->held - start);
        if (newline == nullptr) {
            break;
        }
        size_t end = static_cast<size_t>(static_cast<const char *>(newline) - old->buffer) + 1;
        old->pieces.emplace_back(old->buffer + start, end - start);
        start = end;
    }
    if (start == 0 && old->held >= OLD_DATA_MAX) {
        old->pieces.emplace_back(old->buffer, old->held);
        start = old->held;
    }
    old->held -= start;
    std::memmove(old->buffer, old->buffer + start, old->held);
}

static void old_end(old_relay *old) {
    if (old->held > 0) {
        old->pieces.emplace_back(old->buffer, old->held);
    }
    old->held = 0;
}

// What syslog must get of the earlier relay's pieces: each piece up to its
// first zero byte, except a lone newline right after a full piece.
static std::vector<std::string> expected_records(const std::vector<std::string> &pieces) {
    std::vector<std::string> records;
    bool after_full = false;
    for (const std::string &piece : pieces) {
        if (!(after_full && piece == "\n")) {
            records.push_back(piece.substr(0, piece.find('\0')));
        }
        after_full = piece.size() == OLD_DATA_MAX && piece.back() != '\n';
    }
    return records;
}

// ---- The relay library, with sinks the target reads back --------------------

struct observed {
    std::vector<std::string> file; // one entry per write
    std::string out;
    std::vector<std::string> syslog;
};

static int log_fd = -1;
static char log_path[64];
static int file_fds[2] = {-1, -1};
static int out_fds[2] = {-1, -1};
static char *storage = nullptr;

static void remove_log_socket() {
    unlink(log_path);
    *std::strrchr(log_path, '/') = '\0';
    rmdir(log_path);
}

static void set_up_once() {
    std::strcpy(log_path, "/tmp/line_splitter_fuzz.XXXXXX");
    if (mkdtemp(log_path) == nullptr) {
        fail("mkdtemp");
    }
    std::strcat(log_path, "/log");
    std::atexit(remove_log_socket);
    log_fd = bind_logger_socket(log_path, true);
    if (log_fd == -1) {
        fail("bind");
    }
    // The file is a record socket, so each write arrives as one record.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, file_fds) != 0) {
        fail("socketpair");
    }
    int size = 1 << 20;
    setsockopt(file_fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Standard output is a pipe of one page, full after most reads, so the
    // relay waits on it and resumes.
    if (pipe2(out_fds, O_CLOEXEC | O_NONBLOCK) != 0 ||
        fcntl(out_fds[1], F_SETPIPE_SZ, 4096) == -1) {
        fail("pipe");
    }
    void *mapped =
        mmap(nullptr, STORAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        fail("mmap");
    }
    storage = static_cast<char *>(mapped);
}

// What comes before and after the time stamp in every datagram, made once.
static std::string syslog_head;
static std::string syslog_who;

// The message of a datagram in the C library's format,
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE".
static std::string syslog_message(const std::string &datagram) {
    if (syslog_head.empty()) {
        syslog_head = "<" + std::to_string(SYSLOG_PRI) + ">";
        syslog_who = std::string(SYSLOG_TAG) + "[" + std::to_string(getpid()) + "]: ";
    }
    size_t stamp = syslog_head.size();
    CHECK(datagram.compare(0, stamp, syslog_head) == 0);
    CHECK(datagram.size() >= stamp + 16);
    CHECK(datagram[stamp + 3] == ' ' && datagram[stamp + 6] == ' ' && datagram[stamp + 9] == ':' &&
          datagram[stamp + 12] == ':' && datagram[stamp + 15] == ' ');
    CHECK(datagram.compare(stamp + 16, syslog_who.size(), syslog_who) == 0);
    return datagram.substr(stamp + 16 + syslog_who.size());
}

static void collect(observed *seen) {
    for (std::string &datagram : receive_records(log_fd)) {
        seen->syslog.push_back(syslog_message(datagram));
    }
    for (std::string &record : receive_records(file_fds[1])) {
        seen->file.push_back(record);
    }
    char bytes[8192];
    for (;;) {
        ssize_t n = read(out_fds[0], bytes, sizeof bytes);
        if (n <= 0) {
            CHECK(n == -1 && (errno == EAGAIN || errno == EINTR));
            break;
        }
        seen->out.append(bytes, static_cast<size_t>(n));
    }
}

// A blocked sink is drained by this program, and the relay goes on.
static relay_event finish(relay *state, relay_report report, observed *seen) {
    for (int rounds = 0; report.event == RELAY_BLOCKED; ++rounds) {
        CHECK(rounds < 100000);
        CHECK(relay_pending(state));
        collect(seen);
        report = relay_step(state, 0);
    }
    CHECK(!relay_pending(state));
    CHECK(report.failed_sinks == 0);
    collect(seen);
    return report.event;
}

static int pending_bytes(int fd) {
    int count = -1;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        fail("FIONREAD");
    }
    return count;
}

static void new_read(relay *state, int fd, observed *seen) {
    size_t before = state->buffer.held;
    int queued = pending_bytes(fd);
    relay_event event = finish(state, relay_read(state, fd, SIZE_MAX, 0), seen);
    if (queued == 0) {
        CHECK(event == RELAY_DRY);
        CHECK(state->buffer.held == before);
        return;
    }
    CHECK(event == RELAY_MORE);
    // What is left unfinished is at most a full piece, which waits for the
    // byte after it.
    CHECK(state->buffer.held <= PIECE_MAX);
    CHECK(std::memchr(state->buffer.data, '\n', state->buffer.held) == nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (log_fd == -1) {
        set_up_once();
    }
    if (size == 0) {
        return 0;
    }
    size_t capacity = capacities[data[0] & 7];
    bool release = (data[0] & 0x80) != 0;

    // Every kind of sink at once, which the supervisor never has: the
    // table treats them alike.
    syslog_sink syslog;
    syslog.path = log_path;
    syslog.tag = SYSLOG_TAG;
    syslog.facility = SYSLOG_PRI & ~7;
    syslog.priority = SYSLOG_PRI & 7;
    syslog.pid = getpid();
    syslog_sink_open(&syslog);
    file_sink file;
    file.state = FILE_OPEN;
    file.fd = file_fds[0];
    stream_sink out;
    out.fd = out_fds[1];
    relay state;
    relay_init(&state, storage, capacity);
    CHECK(relay_add_sink(&state, &syslog_sink_kind, &syslog));
    CHECK(relay_add_sink(&state, &file_sink_kind, &file));
    CHECK(relay_add_sink(&state, &stream_sink_kind, &out));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        fail("pipe");
    }

    old_relay old;
    observed seen;
    std::string written;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = (data[at] | static_cast<size_t>(data[at + 1] & 0x1f) << 8) + 1;
        bool fill = (data[at + 1] & 0x20) != 0;
        int reads = data[at + 1] >> 6;
        at += 2;
        std::string chunk;
        if (fill && at < size) {
            chunk.assign(len, static_cast<char>(data[at]));
            at += 1;
        } else {
            len = std::min(len, size - at);
            chunk.assign(reinterpret_cast<const char *>(data + at), len);
            at += len;
        }
        if (chunk.empty()) {
            break;
        }
        if (static_cast<size_t>(pending_bytes(fds[0])) + chunk.size() > MAX_PENDING) {
            while (pending_bytes(fds[0]) > 0) {
                new_read(&state, fds[0], &seen);
            }
            while (!old.pipe.empty()) {
                old_read(&old);
            }
        }
        if (write(fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            fail("write");
        }
        written += chunk;
        old.pipe += chunk;
        for (int i = 0; i < reads; i++) {
            new_read(&state, fds[0], &seen);
            if (!old.pipe.empty()) {
                old_read(&old);
            }
        }
        if (release) {
            std::string held(state.buffer.data, state.buffer.held);
            line_buffer_release(&state.buffer);
            CHECK(held == std::string(state.buffer.data, state.buffer.held));
        }
    }
    while (!old.pipe.empty()) {
        old_read(&old);
    }
    old_end(&old);
    close(fds[1]);
    // The end is seen at the first read that finds the pipe empty and closed.
    for (int reads = 0;; ++reads) {
        CHECK(reads < 100000);
        bool drained = pending_bytes(fds[0]) == 0;
        relay_event event = finish(&state, relay_read(&state, fds[0], SIZE_MAX, 0), &seen);
        if (drained) {
            CHECK(event == RELAY_END);
            break;
        }
        CHECK(event == RELAY_MORE);
    }
    close(fds[0]);
    syslog_sink_close(&syslog);
    CHECK(state.buffer.held == 0);

    std::string old_bytes;
    for (const std::string &piece : old.pieces) {
        old_bytes += piece;
    }
    CHECK(old_bytes == written);
    // A stream that ends inside a line gets a newline in the file and on
    // standard output, and none in syslog.
    bool unfinished = !written.empty() && written.back() != '\n';
    std::vector<std::string> file_pieces = old.pieces;
    if (unfinished) {
        written += '\n';
        file_pieces.emplace_back("\n");
    }
    std::string file_bytes;
    for (const std::string &record : seen.file) {
        file_bytes += record;
    }
    CHECK(file_bytes == written);
    CHECK(whole_pieces(seen.file, file_pieces));
    CHECK(seen.out == written);
    CHECK(seen.syslog == expected_records(old.pieces));
    return 0;
}
