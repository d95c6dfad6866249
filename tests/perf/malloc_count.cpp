// A preload that counts the calls that take memory from the heap (malloc,
// calloc, realloc and the aligned ones) in the process it is loaded into.
// The count goes to $MALLOC_COUNT_DIR/<pid>.snap on SIGUSR2 and to
// $MALLOC_COUNT_DIR/<pid>.exit when the process exits normally. Forked
// children keep counting on their own copy; exec ends the count.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

static volatile unsigned long heap_calls = 0;
static char count_dir[512];

static void count_one() {
    __atomic_add_fetch(&heap_calls, 1, __ATOMIC_RELAXED);
}

extern "C" void *malloc(size_t size) {
    count_one();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
    count_one();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *old, size_t size) {
    count_one();
    return __libc_realloc(old, size);
}

extern "C" void *memalign(size_t alignment, size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) {
    count_one();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) {
    count_one();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

// Only async-signal-safe calls: this runs in a signal handler too.
static char *put_number(char *at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}

static void write_count(const char *suffix) {
    if (count_dir[0] == '\0') {
        return;
    }
    int saved = errno;
    unsigned long value = heap_calls;
    char path[600];
    char *at = path;
    size_t dir_len = strlen(count_dir);
    memcpy(at, count_dir, dir_len);
    at += dir_len;
    *at++ = '/';
    at = put_number(at, static_cast<unsigned long>(getpid()));
    size_t suffix_len = strlen(suffix);
    memcpy(at, suffix, suffix_len + 1);
    // Written under a temporary name and renamed, so a reader never sees
    // half a number.
    char temp[620];
    size_t path_len = strlen(path);
    memcpy(temp, path, path_len + 1);
    memcpy(temp + path_len, ".tmp", 5);
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char text[32];
        char *end = put_number(text, value);
        *end++ = '\n';
        (void)!write(fd, text, static_cast<size_t>(end - text));
        close(fd);
        rename(temp, path);
    }
    errno = saved;
}

static void on_snapshot(int) {
    write_count(".snap");
}

__attribute__((constructor)) static void start_counting() {
    const char *dir = getenv("MALLOC_COUNT_DIR");
    if (dir == nullptr || strlen(dir) >= sizeof count_dir) {
        return;
    }
    strcpy(count_dir, dir);
    struct sigaction action {};
    action.sa_handler = on_snapshot;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
}

__attribute__((destructor)) static void report_at_exit() {
    write_count(".exit");
}
