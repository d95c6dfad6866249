// A million numbered lines while the output file is renamed away and SIGHUP
// sent, hundreds of times: taken in rotation order, the files hold every line
// exactly once, whole and in order.
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "e2e.h"

static const long LINES = 1000000;
static const long SEGMENT = 2000; // lines between the command's pauses
static const long LINE_LEN = 24;
static const int MIN_ROTATIONS = 500;

class RotationStorm : public E2ETest {};

// Checks that `text` is exactly lines `*next`, `*next + 1`, ... and moves
// *next past them. Returns "" or what was wrong.
static std::string take_lines(const std::string &text, long *next) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            return "a line without its newline at the end of a file";
        }
        if (end - at + 1 != static_cast<size_t>(LINE_LEN)) {
            return "line " + std::to_string(*next) + " has length " + std::to_string(end - at + 1);
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "%010ld ", *next);
        if (text.compare(at, 11, expected) != 0 || text.find_first_not_of('x', at + 11) != end) {
            return "expected line " + std::to_string(*next) + ", found " +
                   text.substr(at, end - at);
        }
        (*next)++;
        at = end + 1;
    }
    return "";
}

TEST_F(RotationStorm, EveryLineOnceWholeAndInOrder) {
    // The command writes in segments with a pause after each, so the storm
    // has time to happen while lines flow.
    std::vector<std::string> actions;
    for (long first = 0; first < LINES; first += SEGMENT) {
        actions.insert(actions.end(), {"lines-from", std::to_string(first), std::to_string(SEGMENT),
                                       std::to_string(LINE_LEN), "sleep", "2"});
    }
    supervisor_start s =
        start_supervisor(concat({"-H", "-o", "out.log", "-P", "sup.pid"}, child(actions)));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;

    std::string current = path("out.log");
    int rotations = 0;
    while (process_alive(supervisor)) {
        if (!file_exists(current)) {
            // Not reopened yet: the supervisor is past its last read.
            std::this_thread::sleep_for(1ms);
            continue;
        }
        std::string rotated = path("out.log." + std::to_string(rotations + 1));
        ASSERT_EQ(rename(current.c_str(), rotated.c_str()), 0);
        rotations++;
        kill(supervisor, SIGHUP);
        // Wait for the reopened file before the next rename, so that every
        // rotation is one the supervisor has seen.
        wait_until([&] { return file_exists(current) || !process_alive(supervisor); }, 10s);
    }
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 60s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No warning, only the line that tells the command's end.
    EXPECT_EQ(read_file(r.err_path), "ravlet: command exited with status 0; stopping\n");

    long next = 0;
    for (int i = 1; i <= rotations; i++) {
        std::string problem = take_lines(read_file(path("out.log." + std::to_string(i))), &next);
        ASSERT_EQ(problem, "") << "in out.log." << i;
    }
    if (file_exists(current)) {
        std::string problem = take_lines(read_file(current), &next);
        ASSERT_EQ(problem, "") << "in out.log";
    }
    EXPECT_EQ(next, LINES) << "lines missing after line " << next;
    std::printf("%ld lines checked across %d rotations\n", next, rotations);
    EXPECT_GE(rotations, MIN_ROTATIONS);
}
