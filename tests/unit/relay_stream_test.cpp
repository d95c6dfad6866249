// The standard-output sink prints through the stream as the program found
// it: the relay neither flushes it nor changes its buffering, so the bytes
// wait in the stream's buffer until the stream lets them go.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "e2e.h"
#include "relay/line_buffer.h"

namespace {

char stdout_buffer[BUFSIZ];

// Fully buffered before anything is printed: setvbuf is only sound then.
struct fully_buffered_stdout {
    fully_buffered_stdout() {
        std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    }
} const stdout_mode;

TEST(RelayStream, StandardOutputIsNeitherFlushedNorRebuffered) {
    char dir[] = "/tmp/relay_stream.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string captured = std::string(dir) + "/stdout";
    int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "one\ntwo\nthree", 13), 13);
    close(fds[1]);
    output_params params;
    params.keep_stdio = 1;
    bytes_read = 0;

    std::fflush(stdout);
    int saved = dup(1);
    dup2(file, 1);
    bool lines = listen_child(fds[0], &params);
    bool at_end = listen_child(fds[0], &params);
    std::string before_flush = read_file(captured);
    std::fflush(stdout);
    std::string after_flush = read_file(captured);
    dup2(saved, 1);
    close(saved);
    close(file);
    close(fds[0]);
    unlink(captured.c_str());
    rmdir(dir);

    EXPECT_TRUE(lines);
    EXPECT_FALSE(at_end);
    EXPECT_EQ(before_flush, "");
    EXPECT_EQ(after_flush, "one\ntwo\nthree");
}

} // namespace
