/*
 * Two waits against a deadline on the steady clock, which a change of the wall clock cannot move.
 * wait_until asks its condition again every 2 ms, while read_until_eof blocks in poll for the time
 * that is left.
 */
#include "polling.h"

#include <cerrno>
#include <poll.h>
#include <thread>
#include <unistd.h>

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked once more, as the condition may have come true since the check above.
            return done();
        }
        std::this_thread::sleep_for(2ms);
    }
}

bool read_until_eof(int fd, std::string *out, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            // A timeout or an interrupted poll: the top of the loop works out the time left and
            // decides.
            continue;
        }
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got > 0) {
            out->append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            return false;
        }
    }
}
