// A fault in one call of the start's protocol, for one role, chosen by
// RAVLET_FAULT when this is preloaded into ravlet:
//   go-write       the supervisor's one-byte go-ahead to its child fails
//   report-read    the invoker's read of the start's report fails
//   kill-at-exec   the process about to exec the command is killed first
//   fstat-created  the fstat of the first file the invoker creates fails
// The invoker is the process the shim was first loaded into; every other
// one is a process it forked. A program exec'd later loads the shim anew
// and is an invoker of its own, so the command is never touched.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

static pid_t invoker;
static const char *fault = "";

__attribute__((constructor)) static void note_invoker(void) {
    invoker = getpid();
    const char *chosen = getenv("RAVLET_FAULT");
    fault = chosen != nullptr ? chosen : "";
}

static int is_type(int fd, mode_t type) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

ssize_t write(int fd, const void *buf, size_t count) {
    static ssize_t (*real)(int, const void *, size_t);
    if (real == nullptr) {
        real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    }
    if (strcmp(fault, "go-write") == 0 && getpid() != invoker && count == 1 &&
        static_cast<const char *>(buf)[0] == 1 && is_type(fd, S_IFSOCK)) {
        errno = EPIPE;
        return -1;
    }
    return real(fd, buf, count);
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == nullptr) {
        real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    }
    if (strcmp(fault, "report-read") == 0 && getpid() == invoker && is_type(fd, S_IFIFO)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, count);
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    static int (*real)(const char *, char *const[], char *const[]);
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(const char *, char *const[], char *const[])>(
            dlsym(RTLD_NEXT, "execve"));
    }
    if (strcmp(fault, "kill-at-exec") == 0 && getpid() != invoker) {
        raise(SIGKILL);
    }
    return real(path, argv, envp);
}
// The descriptor of the first file created with O_EXCL, until its fstat.
static int created_fd = -1;
static bool created_seen = false;

int openat(int dirfd, const char *path, int flags, ...) {
    static int (*real)(int, const char *, int, ...);
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(int, const char *, int, ...)>(dlsym(RTLD_NEXT, "openat"));
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    int fd = real(dirfd, path, flags, mode);
    if (std::strcmp(fault, "fstat-created") == 0 && getpid() == invoker && !created_seen &&
        fd != -1 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        created_fd = fd;
        created_seen = true;
    }
    return fd;
}

static bool fail_fstat(int fd) {
    if (fd == -1 || fd != created_fd) {
        return false;
    }
    created_fd = -1;
    errno = EIO;
    return true;
}

int fstat(int fd, struct stat *st) {
    static int (*real)(int, struct stat *);
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(int, struct stat *)>(dlsym(RTLD_NEXT, "fstat"));
    }
    return fail_fstat(fd) ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
    static int (*real)(int, struct stat64 *);
    if (real == nullptr) {
        real = reinterpret_cast<int (*)(int, struct stat64 *)>(dlsym(RTLD_NEXT, "fstat64"));
    }
    return fail_fstat(fd) ? -1 : real(fd, st);
}
}
