/*
 * Answers questions about another process from its entries under /proc. process_facts_of parses
 * the stat line into a process_facts, and process_lives and child_in_title judge by those facts,
 * while runs_this_program compares the exe links of both processes. Nothing is cached or locked
 * between calls, so each answer rests on fresh reads.
 */
#include "platform/process_info.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads a /proc file whole, as far as `size` - 1 bytes, NUL-terminated.
// Returns the length, or -1 with errno set.
static ssize_t read_small(const char *path, char *into, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    size_t done = 0;
    // A read may return less than asked, so it repeats until end of file or a full buffer. One
    // byte stays free for the NUL; `size` must be at least 1, or the subtraction would wrap.
    while (done < size - 1) {
        ssize_t got = read(fd, into + done, size - 1 - done);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got == -1) {
            // close may overwrite errno, which the caller needs from the failed read.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    into[done] = '\0';
    return static_cast<ssize_t>(done);
}

// /proc/PID/stat: "pid (comm) state ppid ... starttime ...", the start time
// being the 22nd field, in clock ticks since boot. The name may hold spaces
// and parentheses, so the fields are counted from its last ')'.
int process_facts_of(pid_t pid, process_facts *facts) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char text[1024];
    if (read_small(path, text, sizeof text) == -1) {
        return -1;
    }
    const char *after_name = std::strrchr(text, ')');
    char state = '?';
    int parent = 0;
    unsigned long long start_ticks = 0;
    // Counting from the state as field 3, the 17 starred conversions skip fields 5 to 21 and %llu
    // takes field 22. Suppressed conversions don't count in sscanf's result, so 3 means every
    // wanted field was there.
    if (after_name == nullptr ||
        std::sscanf(
            after_name + 1,
            " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
            &state, &parent, &start_ticks) != 3) {
        errno = EINVAL;
        return -1;
    }
    long ticks_per_s = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticks_per_s <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) == -1) {
        errno = EINVAL;
        return -1;
    }
    // With 100 ticks per second, a start at tick 250000 is second 2500; at boot-time second 2560
    // the age is 60. A negative difference is stored as 0 below.
    long long age =
        static_cast<long long>(now.tv_sec) -
        static_cast<long long>(start_ticks / static_cast<unsigned long long>(ticks_per_s));
    // The caller's struct is written only after every step has succeeded, so a failure leaves it
    // as it was.
    facts->parent = parent;
    facts->state = state;
    facts->age_s = age < 0 ? 0 : age;
    return 0;
}

// The facts are looked at only after a successful read, so a stat file that cannot be read or
// parsed counts as not living.
bool process_lives(pid_t pid) {
    process_facts facts;
    return pid > 0 && process_facts_of(pid, &facts) == 0 && facts.state != 'Z' &&
           facts.state != 'X';
}

// The target of /proc/PID/exe, without the " (deleted)" the kernel adds
// for a file replaced or removed since the exec. False when unreadable.
static bool executable_path(const char *link, char *into, size_t size) {
    ssize_t len = readlink(link, into, size - 1);
    if (len <= 0) {
        return false;
    }
    into[len] = '\0';
    const char deleted[] = " (deleted)";
    size_t n = static_cast<size_t>(len);
    // sizeof counts the NUL, so the suffix is 10 bytes: "/usr/bin/x (deleted)" has 20 and is cut
    // at 10.
    if (n > sizeof deleted - 1 && std::strcmp(into + n - (sizeof deleted - 1), deleted) == 0) {
        into[n - (sizeof deleted - 1)] = '\0';
    }
    return true;
}

static const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

bool runs_this_program(pid_t pid) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    struct stat theirs {
    }, ours{};
    // stat follows the exe link to the running file's inode. When the inodes differ, as after a
    // replacement on disk, the file names decide below.
    if (stat(link, &theirs) == 0 && stat("/proc/self/exe", &ours) == 0 &&
        theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
        return true;
    }
    char their_path[PATH_MAX];
    char our_path[PATH_MAX];
    return executable_path(link, their_path, sizeof their_path) &&
           executable_path("/proc/self/exe", our_path, sizeof our_path) &&
           std::strcmp(base_name(their_path), base_name(our_path)) == 0;
}

// The title ends in "[PID]"; /proc/PID/cmdline shows it, NULs and all.
pid_t child_in_title(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    char text[4096];
    ssize_t len = read_small(path, text, sizeof text);
    // Trailing NULs are dropped so that the last character of the title can be tested. A failed
    // read leaves len at -1 and is turned away by the length check.
    while (len > 0 && text[len - 1] == '\0') {
        len--;
    }
    if (len < 3 || text[len - 1] != ']') {
        return 0;
    }
    // With the bracket replaced by a NUL, strtol must stop exactly there: "x[123]" yields 123,
    // while "x[12a]" is refused.
    text[len - 1] = '\0';
    const char *open_bracket = std::strrchr(text, '[');
    if (open_bracket == nullptr) {
        return 0;
    }
    char *end = nullptr;
    long child = std::strtol(open_bracket + 1, &end, 10);
    if (end == open_bracket + 1 || *end != '\0' || child <= 0 || child > INT_MAX) {
        return 0;
    }
    process_facts facts;
    // The title is only text, and its pid may have ended or been reused since; the parent check
    // ties it to `pid`.
    if (process_facts_of(static_cast<pid_t>(child), &facts) == -1 || facts.parent != pid ||
        facts.state == 'Z') {
        return 0;
    }
    return static_cast<pid_t>(child);
}
