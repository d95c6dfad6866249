#include "platform/proc_title.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;
extern char *program_invocation_name;
extern char *program_invocation_short_name;

// The original argument and environment strings, contiguous in memory.
static char *title_area = nullptr;
static size_t title_size = 0;
// The part of it the argument strings took; the kernel looks at its last byte.
static size_t args_size = 0;

// Strings that continue the area without a gap can be taken into it.
static char *extend_area(char *end, char *const *strings, int count) {
    for (int i = 0; i < count && strings[i] == end; i++) {
        end = strings[i] + std::strlen(strings[i]) + 1;
    }
    return end;
}

static int count_strings(char *const *strings) {
    int n = 0;
    while (strings[n] != nullptr) {
        n++;
    }
    return n;
}

static char **copy_strings(char *const *strings, int count) {
    char **copy = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (copy == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        copy[i] = strdup(strings[i]);
        if (copy[i] == nullptr) {
            return nullptr;
        }
    }
    return copy;
}

char **proc_title_init(int argc, char **argv) {
    if (argc < 1 || argv[0] == nullptr) {
        return argv;
    }
    int envc = count_strings(environ);
    char *args_end = extend_area(argv[0], argv, argc);
    char *end = extend_area(args_end, environ, envc);

    char **new_argv = copy_strings(argv, argc);
    char **new_environ = copy_strings(environ, envc);
    if (new_argv == nullptr || new_environ == nullptr) {
        return argv;
    }
    // err() and warn() print these; they pointed into the area we reuse.
    const char *short_name = std::strrchr(new_argv[0], '/');
    program_invocation_name = new_argv[0];
    program_invocation_short_name =
        short_name == nullptr ? new_argv[0] : const_cast<char *>(short_name + 1);
    environ = new_environ;

    title_area = argv[0];
    title_size = static_cast<size_t>(end - argv[0]);
    args_size = static_cast<size_t>(args_end - argv[0]);
    return new_argv;
}

void setproctitle(const char *format, ...) {
    if (title_area == nullptr || title_size < 2) {
        return;
    }
    va_list args;
    va_start(args, format);
    int len = std::vsnprintf(title_area, title_size, format, args);
    va_end(args);
    if (len < 0) {
        return;
    }
    size_t used = static_cast<size_t>(len) + 1;
    if (used > title_size) {
        used = title_size;
    }
    std::memset(title_area + used, '\0', title_size - used);
    // The kernel reports the whole argument area, NULs and all, unless the
    // last byte of the arguments is not NUL; then it reads on to the first
    // NUL, which ends our title. So mark that byte when the title leaves it
    // free.
    if (used < args_size) {
        title_area[args_size - 1] = ' ';
    }
}
