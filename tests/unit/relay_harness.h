// Ground for the relay's unit tests: a temporary directory, page-aligned
// storage for the line buffer, sinks pointed at descriptors the test reads
// back (a datagram socket standing in for the system logger, sockets that
// keep each write a record of its own), and a driver that feeds a real
// pipe and calls the relay until the pipe is dry or the stream has ended.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cases.h"
#include "e2e.h"
#include "relay/file_sink.h"
#include "relay/relay.h"
#include "relay/stream_sink.h"
#include "relay/syslog_sink.h"
#include "relay_records.h"

using namespace std::string_literals;

inline std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

inline std::string join(const std::vector<std::string> &parts) {
    std::string all;
    for (const std::string &part : parts) {
        all += part;
    }
    return all;
}

inline bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Bytes waiting to be read on a pipe or socket.
inline int pending_bytes(int fd) {
    int count = -1;
    if (ioctl(fd, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

// Everything readable now from a non-blocking descriptor.
inline std::string drain(int fd) {
    std::string got;
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return got;
        }
    }
}

// A socket pair that keeps each write a record of its own: [0] is the
// sink's end, [1] the test's.
inline bool record_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    // A whole read of the largest buffer the tests use is one record.
    int size = 1 << 20;
    if (setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return true;
}

// What the C library's syslog() sends for a message:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE". The message, or false when the
// datagram is not in that form.
inline bool syslog_message(const std::string &datagram, int pri, const std::string &tag, pid_t pid,
                           std::string *message) {
    std::string head = "<" + std::to_string(pri) + ">";
    if (datagram.compare(0, head.size(), head) != 0) {
        return false;
    }
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string stamp = datagram.substr(head.size(), 16);
    bool month_known = false;
    for (const char *month : months) {
        month_known = month_known || stamp.compare(0, 3, month) == 0;
    }
    auto digit = [&](size_t at) { return stamp.size() > at && std::isdigit(stamp[at]); };
    // The day is padded with a space, as "%e" gives it.
    bool stamp_ok = stamp.size() == 16 && month_known && stamp[3] == ' ' &&
                    (stamp[4] == ' ' || digit(4)) && digit(5) && stamp[6] == ' ' && digit(7) &&
                    digit(8) && stamp[9] == ':' && digit(10) && digit(11) && stamp[12] == ':' &&
                    digit(13) && digit(14) && stamp[15] == ' ';
    if (!stamp_ok) {
        return false;
    }
    std::string who = tag + "[" + std::to_string(pid) + "]: ";
    size_t at = head.size() + stamp.size();
    if (datagram.compare(at, who.size(), who) != 0) {
        return false;
    }
    *message = datagram.substr(at + who.size());
    return true;
}

// What the logger shows of a piece: the bytes before its first zero.
inline std::string shown_by_syslog(const std::string &piece) {
    return piece.substr(0, piece.find('\0'));
}

// What the sinks took, collected as the relay goes.
struct sink_log {
    std::vector<std::string> syslog; // messages, in the order they came
    std::vector<std::string> malformed;
    std::vector<std::string> file; // one entry per write, when the file is a record socket
    std::string file_bytes;        // when the file is a pipe standing in for a device
    std::vector<std::string> out;  // one entry per write, when stdout is a record socket
    std::string out_bytes;         // when stdout is a pipe
};

// How the relay went over one stream.
struct stream_run {
    int reads = 0;
    int reads_at_end = 0; // relay_read calls after the writer closed, up to RELAY_END
    int blocked = 0;      // RELAY_BLOCKED seen, each taken up by relay_step
    bool ended = false;
    bool fed = true; // every chunk went into the pipe
    std::vector<relay_event> unexpected;
};

// The sinks a rig may use, each with the flag that puts its row in the
// relay's table: syslog's first, then the file's, then standard output's,
// as the supervisor has them.
struct rig_sinks {
    bool use_syslog = false;
    syslog_sink syslog;
    file_sink file; // its row is there when the file is not FILE_NONE
    bool use_stdout = false;
    stream_sink out;
};

// A relay with its sinks pointed at descriptors the test reads back. Each
// use_ call sets one sink up, before start(); collect() takes in what they
// got so far. The relay's clock is `now`, which only the test moves.
class relay_rig {
  public:
    static constexpr int SYSLOG_PRI = 8 | 6; // user.info
    static constexpr const char *SYSLOG_TAG = "relaytest";

    explicit relay_rig(std::string directory) : dir(std::move(directory)) {}
    relay_rig(const relay_rig &) = delete;
    relay_rig &operator=(const relay_rig &) = delete;

    ~relay_rig() {
        if (sinks.use_syslog) {
            syslog_sink_close(&sinks.syslog);
        }
        for (int fd : {log_fd, file_reader, out_reader, sinks.file.fd, sinks.out.fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (!log_path.empty()) {
            unlink(log_path.c_str());
        }
        if (storage != nullptr) {
            munmap(storage, storage_size);
        }
    }

    // The relay over fresh storage of `capacity` bytes, mapped as pages of
    // its own as the supervisor's static buffer is, with the sinks set up.
    bool start(size_t capacity) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        storage_size = (capacity + page - 1) / page * page;
        void *mapped =
            mmap(nullptr, storage_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return false;
        }
        storage = static_cast<char *>(mapped);
        relay_init(&state, storage, capacity);
        bool added = true;
        if (sinks.use_syslog) {
            added = relay_add_sink(&state, &syslog_sink_kind, &sinks.syslog) && added;
        }
        if (sinks.file.state != FILE_NONE) {
            added = relay_add_sink(&state, &file_sink_kind, &sinks.file) && added;
        }
        if (sinks.use_stdout) {
            added = relay_add_sink(&state, &stream_sink_kind, &sinks.out) && added;
        }
        return added;
    }

    // One read of `fd`, as much as the buffer takes, at the rig's time.
    relay_report read(int fd) {
        return relay_read(&state, fd, SIZE_MAX, now);
    }

    // One turn's step, at the rig's time.
    relay_report step() {
        return relay_step(&state, now);
    }

    // The descriptors the relay asks to wait on for POLLOUT now.
    std::vector<int> watched() const {
        pollfd watch[RELAY_SINKS_MAX];
        size_t count = relay_watch(&state, watch, RELAY_SINKS_MAX);
        std::vector<int> fds;
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(watch[i].events, POLLOUT);
            fds.push_back(watch[i].fd);
        }
        return fds;
    }

    // The syslog sink, sending to a datagram socket bound in the directory.
    bool use_syslog() {
        return bind_logger() && open_syslog() == 0;
    }

    // The syslog sink towards the directory's log path; what opening it
    // said (-1 while no logger is there).
    int open_syslog() {
        if (log_path.empty()) {
            log_path = dir + "/log"; // the sink keeps a pointer into it
        }
        sinks.use_syslog = true;
        sinks.syslog.path = log_path.c_str();
        sinks.syslog.tag = SYSLOG_TAG;
        sinks.syslog.facility = SYSLOG_PRI & ~7;
        sinks.syslog.priority = SYSLOG_PRI & 7;
        sinks.syslog.pid = getpid();
        return syslog_sink_open(&sinks.syslog);
    }

    // The logger's socket, bound in the directory: at the start, or later,
    // as a logger that comes.
    bool bind_logger() {
        if (log_path.empty()) {
            log_path = dir + "/log";
        }
        log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (log_fd < 0 || log_path.size() >= sizeof address.sun_path) {
            return false;
        }
        std::strcpy(address.sun_path, log_path.c_str());
        return bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    // The file sink on a socket, so that each write arrives as one record.
    bool use_file_records() {
        int fds[2];
        if (!record_pair(fds)) {
            return false;
        }
        sinks.file.state = FILE_OPEN;
        sinks.file.fd = fds[0];
        file_reader = fds[1];
        return true;
    }

    // The file sink as a character device would be: written without
    // blocking, here a non-blocking pipe of one page.
    bool use_file_device_pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        sinks.file.state = FILE_OPEN;
        sinks.file.stream = true;
        sinks.file.fd = fds[1];
        file_reader = fds[0];
        file_is_pipe = true;
        return fcntl(fds[1], F_SETPIPE_SZ, 4096) == 4096;
    }

    // The standard-output sink on a socket, one record per write.
    bool use_stdout_records() {
        int fds[2];
        if (!record_pair(fds) || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
            return false;
        }
        sinks.use_stdout = true;
        sinks.out.fd = fds[0];
        out_reader = fds[1];
        return true;
    }

    // The standard-output sink on a non-blocking pipe of one page.
    bool use_stdout_pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        sinks.use_stdout = true;
        sinks.out.fd = fds[1];
        out_reader = fds[0];
        out_is_pipe = true;
        return fcntl(fds[1], F_SETPIPE_SZ, 4096) == 4096;
    }

    // Takes in what the sinks got so far; a reader left out leaves its
    // sink full.
    void collect(bool from_syslog = true, bool from_file = true, bool from_out = true) {
        if (log_fd >= 0 && from_syslog) {
            for (const std::string &datagram : receive_records(log_fd)) {
                std::string message;
                if (syslog_message(datagram, SYSLOG_PRI, SYSLOG_TAG, getpid(), &message)) {
                    seen.syslog.push_back(message);
                } else {
                    seen.malformed.push_back(datagram);
                }
            }
        }
        if (file_reader >= 0 && from_file && file_is_pipe) {
            seen.file_bytes += drain(file_reader);
        } else if (file_reader >= 0 && from_file) {
            for (const std::string &record : receive_records(file_reader)) {
                seen.file.push_back(record);
            }
        }
        if (out_reader >= 0 && from_out) {
            if (out_is_pipe) {
                seen.out_bytes += drain(out_reader);
            } else {
                for (const std::string &record : receive_records(out_reader)) {
                    seen.out.push_back(record);
                }
            }
        }
    }

    // After RELAY_BLOCKED the test's readers take what waits, so the sink
    // can take more, and the relay goes on until every sink has its share.
    relay_report finish(relay_report report, stream_run *run) {
        for (int round = 0; report.event == RELAY_BLOCKED && round < 10000; ++round) {
            ++run->blocked;
            collect();
            report = step();
        }
        collect();
        return report;
    }

    // Reads `fd` until it is dry (RELAY_DRY) or the stream has ended.
    void relay_until_dry(int fd, stream_run *run, bool at_end) {
        for (int calls = 0; calls < 100000; ++calls) {
            ++run->reads;
            if (at_end) {
                ++run->reads_at_end;
            }
            relay_report report = finish(read(fd), run);
            if (report.event == RELAY_END) {
                run->ended = true;
                return;
            }
            if (report.event == RELAY_DRY) {
                return;
            }
            if (report.event != RELAY_MORE) {
                run->unexpected.push_back(report.event);
                return;
            }
        }
    }

    // Feeds `chunks` through a real pipe: each chunk is written, then the
    // relay reads until the pipe is dry; after the writer closes, until it
    // reports the end.
    stream_run relay_chunks(const std::vector<std::string> &chunks) {
        stream_run run;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            run.fed = false;
            return run;
        }
        if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
            run.fed = false;
        }
        for (const std::string &chunk : chunks) {
            run.fed = write_all(fds[1], chunk) && run.fed;
            relay_until_dry(fds[0], &run, false);
        }
        close(fds[1]);
        relay_until_dry(fds[0], &run, true);
        close(fds[0]);
        return run;
    }

    std::string dir;
    char *storage = nullptr;
    size_t storage_size = 0;
    rig_sinks sinks;
    struct relay state;
    long now = 1000L * 1000 * 1000; // monotonic ns, as the test moves it
    sink_log seen;
    int log_fd = -1;
    std::string log_path;
    int file_reader = -1;
    bool file_is_pipe = false;
    int out_reader = -1;
    bool out_is_pipe = false;
};

// A fresh directory per test.
class RelayTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/relay_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string &name) const {
        return dir + "/" + name;
    }

    std::string dir;
};
