// Waiting for a state without sleeping blindly: a condition polled against a
// deadline, and a descriptor read to its end before one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;

// Polls `done` until it is true or `limit` has passed; true when done.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit);

// Reads `fd` until end of stream into *out; false when `limit` passed first.
bool read_until_eof(int fd, std::string *out, std::chrono::milliseconds limit);
