// Nanoseconds on a clock, for deadlines that must not move with the wall
// clock. CLOCK_MONOTONIC_COARSE is read without a system call.
#pragma once

#include <ctime>

inline long clock_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}

// A deadline that is not set.
constexpr long NO_DEADLINE = -1;
