// Ground for the relay's unit tests: a temporary directory, a real pipe
// that feeds listen_child, the standard streams captured while the relay
// runs (standard output as one record per printed piece), and a look at
// the system call another thread of this process is blocked in.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "relay/line_buffer.h"
#include "relay/output_params.h"
#include "relay/sinks.h"
#include "supervisor/flags.h"

// No gtest assertion inside: it may run while the streams are captured.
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

// What the standard-output sink shows of a piece: "%.*s" stops at a zero byte.
inline std::string shown_by_stream(const std::string &piece) {
    return piece.substr(0, piece.find('\0'));
}

// The system call `tid` (a thread of this process) sleeps in, with its
// arguments; false while it runs or sleeps in another call.
inline bool blocked_in(pid_t tid, long number, unsigned long *args = nullptr) {
    std::string status = read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    if (status.empty() || status.compare(0, 7, "running") == 0) {
        return false;
    }
    unsigned long values[7] = {};
    char *end = nullptr;
    const char *at = status.c_str();
    for (unsigned long &value : values) {
        value = std::strtoul(at, &end, 0);
        if (end == at) {
            return false;
        }
        at = end;
    }
    if (static_cast<long>(values[0]) != number) {
        return false;
    }
    if (args != nullptr) {
        std::memcpy(args, values + 1, 6 * sizeof(unsigned long));
    }
    return true;
}

inline bool task_syscall_visible() {
    return file_exists("/proc/self/task/" + std::to_string(gettid()) + "/syscall");
}

// An unbuffered standard output writes each printf the sink makes with one
// write. setvbuf is only sound before the stream's first use, so it is set
// here, before main, for every test binary that includes this file.
struct unbuffered_stdout {
    unbuffered_stdout() {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
};
inline const unbuffered_stdout stdout_unbuffered;

// Redirects descriptors 1 and 2 while the relay runs. Standard output goes
// into a socket that keeps each write a record of its own, so each piece
// the sink prints arrives as one record; standard error goes into a pipe. Nothing
// may print through gtest while a capture is active: its messages would
// land in the capture, so tests collect facts and assert after stop().
class stream_capture {
  public:
    void start() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out = dup(1);
        saved_err = dup(2);
        // Non-blocking ends: an overflow shows up as missing output, not a hang.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, out_pair) != 0 ||
            pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::abort();
        }
        dup2(out_pair[0], 1);
        dup2(err_pipe[1], 2);
        active = true;
    }

    // Takes in what arrived so far.
    void collect() {
        std::fflush(stdout);
        char record[8192];
        for (;;) {
            ssize_t n = recv(out_pair[1], record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                break;
            }
            out.emplace_back(record, std::min(static_cast<size_t>(n), sizeof record));
        }
        err += drain(err_pipe[0]);
    }

    void stop() {
        if (!active) {
            return;
        }
        collect();
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        for (int fd : {saved_out, saved_err, out_pair[0], out_pair[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        std::clearerr(stdout);
        active = false;
    }

    std::vector<std::string> out; // one entry per write to standard output
    std::string err;
    bool active = false;

  private:
    int saved_out = -1;
    int saved_err = -1;
    int out_pair[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
};

// How listen_child went over one stream.
struct stream_run {
    int calls = 0;
    int ended_early = 0;  // false returned while the test still had bytes to give
    int calls_at_end = 0; // calls after the writer closed, up to the first false
    bool ended = false;
    bool fed = true; // every chunk went into the pipe
};

// Feeds `chunks` through a real pipe: each chunk is written, then
// listen_child is called until the pipe is empty; after the writer closes,
// until it reports the end.
inline stream_run relay_chunks(const std::vector<std::string> &chunks, output_params *logpar) {
    constexpr int CALL_LIMIT = 100;
    stream_run run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return run;
    }
    for (const std::string &chunk : chunks) {
        run.fed = write_all(fds[1], chunk) && run.fed;
        while (pending_bytes(fds[0]) > 0 && run.calls < CALL_LIMIT) {
            ++run.calls;
            if (!listen_child(fds[0], logpar)) {
                ++run.ended_early;
            }
        }
    }
    close(fds[1]);
    while (run.calls < CALL_LIMIT) {
        ++run.calls;
        ++run.calls_at_end;
        if (!listen_child(fds[0], logpar)) {
            run.ended = true;
            break;
        }
    }
    close(fds[0]);
    return run;
}

// The per-piece reference: each piece put at the start of the buffer and
// handed to do_output by itself.
inline void output_one_by_one(const std::vector<std::string> &pieces, output_params *logpar) {
    for (const std::string &piece : pieces) {
        std::memcpy(line_buffer, piece.data(), piece.size());
        do_output(piece.size(), logpar);
    }
}

// Names parameterised tests after their case's `name`.
struct case_name {
    template <class T> std::string operator()(const testing::TestParamInfo<T> &param) const {
        return param.param.name;
    }
};

// A fresh directory per test and the relay's static state reset, since
// the line buffer, its count and the reopen flag outlive every call.
class RelayTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/relay_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        reset_relay();
    }

    void TearDown() override {
        capture.stop();
        if (params.output_fd >= 0) {
            close(params.output_fd);
        }
        reset_relay();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static void reset_relay() {
        bytes_read = 0;
        reopen_requested = 0;
        listen_wait_mask(nullptr);
    }

    std::string path(const std::string &name) const {
        return dir + "/" + name;
    }

    // The file sink on `name` in the directory, opened as start-up opens it.
    void use_file(const std::string &name) {
        out_path = path(name);
        params.output_path = out_path.c_str();
        params.output_fd = open_output_file(params.output_path);
        ASSERT_GE(params.output_fd, 0) << out_path << ": " << std::strerror(errno);
    }

    std::string dir;
    std::string out_path;
    output_params params;
    stream_capture capture;
};
