// A monotonic clock that a test can move forward, preloaded into ravlet:
// the file named by RAVLET_CLOCK_AHEAD holds a number of seconds, read at
// every reading of CLOCK_MONOTONIC and added to it. A run of a minute then
// takes a test a moment, and nothing else about time changes: the waits'
// timeouts are relative, and the other clocks are left alone.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {

static long seconds_ahead() {
    const char *path = getenv("RAVLET_CLOCK_AHEAD");
    if (path == nullptr) {
        return 0;
    }
    int saved = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    long seconds = 0;
    if (fd != -1) {
        char text[32];
        ssize_t got = read(fd, text, sizeof text - 1);
        if (got > 0) {
            text[got] = '\0';
            seconds = strtol(text, nullptr, 10);
        }
        close(fd);
    }
    errno = saved;
    return seconds;
}

int clock_gettime(clockid_t clock, timespec *now) {
    static int (*real)(clockid_t, timespec *);
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(clockid_t, timespec *)>(dlsym(RTLD_NEXT, "clock_gettime"));
    }
    int result = real(clock, now);
    if (result == 0 && clock == CLOCK_MONOTONIC) {
        now->tv_sec += seconds_ahead();
    }
    return result;
}
}
