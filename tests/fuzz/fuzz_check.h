// Checks inside a fuzz target: a broken property aborts, so libFuzzer keeps
// the input that broke it. Each target defines fail(what), naming itself
// through fuzz_fail; CHECK reports through it.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char *target, const char *what) {
    std::fprintf(stderr, "%s fuzz: %s\n", target, what);
    std::abort();
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fail(#cond);                                                                           \
        }                                                                                          \
    } while (0)
