// test_child: plays the supervised command in exactly the ways its
// arguments say, so end-to-end tests observe facts instead of guessing.
// Actions run in order; each is a word followed by its arguments:
//
//   out TEXT         write TEXT to stdout (escapes: \n \t \0 \\ \xHH)
//   err TEXT         write TEXT to stderr (same escapes)
//   lines N LEN      write N lines "NNNNNNNNNN xxx...\n" of LEN bytes each
//                    (newline included, LEN >= 12) to stdout
//   errlines N LEN   the same to stderr
//   lines-from FIRST N LEN  like lines, numbered from FIRST instead of 0
//   lines-until STOP HOLD COUNT LEN  like lines, 100 to a write without a
//                    pause, until STOP exists; then write how many, and a
//                    newline, to COUNT (atomically). Whenever HOLD exists,
//                    the next line is cut: its first half is written, then
//                    HOLD.held is made, and the rest waits until HOLD is gone
//   fill FD N C      write N bytes of character C to descriptor FD, no newline
//   pidfile PATH     write own pid and a newline to PATH (atomically)
//   record PATH      write facts about this process to PATH (atomically):
//                    pid ppid sid pgid cwd uid euid suid gid egid sgid groups
//                    HOME USER LOGNAME SHELL fds fd0 fd1 fd2 SigBlk SigIgn
//                    SigCgt oom_score_adj, one "key=value" per line
//   sleep MS         sleep MS milliseconds
//   wait             pause until a signal ends the process
//   wait-file PATH   wait until PATH exists
//   on-term PATH     on SIGTERM append "TERM <pid>\n" to PATH and exit 0
//   on-term-stay PATH  on SIGTERM append "TERM <pid>\n" to PATH and go on
//   ignore SIGNO     ignore signal number SIGNO
//   on-signal SIGNO PATH  on signal SIGNO append "SIG <signo> <pid>\n" to
//                    PATH and go on
//   on-signal-exit SIGNO PATH  the same, then exit 0
//   on-term-say TEXT on SIGTERM write TEXT to stdout (escapes as for out),
//                    then exit 0: a command's clean-up lines
//   close-stdio      close descriptors 1 and 2
//   grandchild PATH MS  fork a process that keeps every descriptor, writes
//                    its pid to PATH and sleeps MS milliseconds
//   flood-child PATH LEN  fork a process that keeps every descriptor, writes
//                    its pid to PATH and then writes numbered lines of LEN
//                    bytes to stdout without end
//   note PATH        append own pid and a newline to PATH (one write)
//   fork-rest        fork; the parent exits 0 at once, the new process
//                    (keeping every descriptor) runs the remaining actions
//   spawn N          fork; the new process (keeping every descriptor) runs
//                    the next N words as its actions and exits 0; this one
//                    skips them and goes on
//   setsid           start a session of its own
//   check-gone PIDFILE PATH  when PIDFILE names a process, append "gone PID",
//                    "zombie PID" or "alive PID" and a newline to PATH (one
//                    write) and remove PIDFILE; else append "none": what a
//                    new run sees of the last run's process
//   try-root PATH    try every way back to root ids and groups; write one
//                    "call=ok" or "call=<errno name>" line each to PATH
//                    (atomically), then the ids as they are after the tries
//   exit N           exit with status N (the default at the end is 0)
//   block SIGNO      block signal number SIGNO
//   await SIGNO      block signal number SIGNO, then wait until one comes
//                    and take it; what follows runs only after it came
//   notify TEXT      send TEXT (escapes as for out) as one datagram to the
//                    socket named in $NOTIFY_SOCKET ("@name" abstract)
//   notify-passing TEXT PATH  the same with a pipe's write end passed along
//                    (SCM_RIGHTS) and closed here; then wait up to 10 s for
//                    the receiver to close it too, and write "closed" or
//                    "held" and a newline to PATH (atomically)
//
// Every process of test_child is killed after 15 minutes at the latest.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

static const char *term_log = nullptr;

static void die(const char *what) {
    std::fprintf(stderr, "test_child: %s: %s\n", what, std::strerror(errno));
    _exit(99);
}

static void write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put == -1) {
            if (errno == EINTR) {
                continue;
            }
            die("write");
        }
        done += static_cast<size_t>(put);
    }
}

static std::string unescape(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != '\\' || p[1] == '\0') {
            out += *p;
            continue;
        }
        p++;
        switch (*p) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x': {
            char hex[3] = {p[1], p[1] != '\0' ? p[2] : '\0', '\0'};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += std::strlen(hex);
            break;
        }
        default:
            out += *p;
        }
    }
    return out;
}

static void write_file_atomically(const std::string &path, const std::string &content) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        die("open");
    }
    write_all(fd, content);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) == -1) {
        die("rename");
    }
}

static std::string numbered_line(long number, long len) {
    char head[32];
    std::snprintf(head, sizeof head, "%010ld ", number);
    std::string line(head);
    line.append(static_cast<size_t>(len < 12 ? 0 : len - 12), 'x');
    line += '\n';
    return line;
}

static void numbered_lines(int fd, long count, long len, long first = 0) {
    std::string buffer;
    for (long i = first; i < first + count; i++) {
        buffer += numbered_line(i, len);
        if (buffer.size() >= 65536) {
            write_all(fd, buffer);
            buffer.clear();
        }
    }
    write_all(fd, buffer);
}

static std::string status_line(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return "";
    }
    char line[512];
    std::string value;
    size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            value = line + key_len + 1;
            while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
                value.pop_back();
            }
            size_t start = value.find_first_not_of(" \t");
            value = start == std::string::npos ? "" : value.substr(start);
        }
    }
    std::fclose(f);
    return value;
}

static std::string link_target(const std::string &path) {
    char target[4096];
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    if (len < 0) {
        return "";
    }
    return std::string(target, static_cast<size_t>(len));
}

static std::string open_fds() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "";
    }
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = std::atoi(entry->d_name);
        if (fd != own) {
            fds.push_back(fd);
        }
    }
    closedir(dir);
    std::string out;
    for (int fd : fds) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(fd);
    }
    return out;
}

static std::string env_or_empty(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? "" : value;
}

static void record(const char *path) {
    std::string out;
    auto put = [&out](const char *key, const std::string &value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';
    }
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    int ngroups = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(ngroups < 0 ? 0 : static_cast<size_t>(ngroups));
    std::string group_list;
    for (gid_t g : groups) {
        if (!group_list.empty()) {
            group_list += ',';
        }
        group_list += std::to_string(g);
    }
    std::string oom;
    FILE *f = std::fopen("/proc/self/oom_score_adj", "r");
    if (f != nullptr) {
        char buf[32] = "";
        if (std::fgets(buf, sizeof buf, f) != nullptr) {
            oom = buf;
            while (!oom.empty() && oom.back() == '\n') {
                oom.pop_back();
            }
        }
        std::fclose(f);
    }
    put("pid", std::to_string(getpid()));
    put("ppid", std::to_string(getppid()));
    put("sid", std::to_string(getsid(0)));
    put("pgid", std::to_string(getpgrp()));
    put("cwd", cwd);
    put("uid", std::to_string(ruid));
    put("euid", std::to_string(euid));
    put("suid", std::to_string(suid));
    put("gid", std::to_string(rgid));
    put("egid", std::to_string(egid));
    put("sgid", std::to_string(sgid));
    put("groups", group_list);
    put("HOME", env_or_empty("HOME"));
    put("USER", env_or_empty("USER"));
    put("LOGNAME", env_or_empty("LOGNAME"));
    put("SHELL", env_or_empty("SHELL"));
    put("NOTIFY_SOCKET", env_or_empty("NOTIFY_SOCKET"));
    put("fds", open_fds());
    put("fd0", link_target("/proc/self/fd/0"));
    put("fd1", link_target("/proc/self/fd/1"));
    put("fd2", link_target("/proc/self/fd/2"));
    put("SigBlk", status_line("SigBlk"));
    put("SigIgn", status_line("SigIgn"));
    put("SigCgt", status_line("SigCgt"));
    put("oom_score_adj", oom);
    write_file_atomically(path, out);
}

static void try_root(const char *path) {
    std::string out;
    auto attempt = [&out](const char *call, int result) {
        out += call;
        out += '=';
        out += result == 0 ? "ok" : strerrorname_np(errno);
        out += '\n';
    };
    gid_t root_group = 0;
    attempt("setuid", setuid(0));
    attempt("seteuid", seteuid(0));
    attempt("setreuid", setreuid(0, 0));
    attempt("setresuid", setresuid(0, 0, 0));
    attempt("setgid", setgid(0));
    attempt("setegid", setegid(0));
    attempt("setresgid", setresgid(0, 0, 0));
    attempt("setgroups", setgroups(1, &root_group));
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    out += "ids=" + std::to_string(ruid) + "," + std::to_string(euid) + "," + std::to_string(suid) +
           "\n";
    write_file_atomically(path, out);
}

// As a new run sees the process the last one named in `pidfile`.
static void check_gone(const char *pidfile, const char *path) {
    std::string line = "none\n";
    FILE *named = std::fopen(pidfile, "r");
    long pid = 0;
    if (named != nullptr) {
        if (std::fscanf(named, "%ld", &pid) != 1) {
            pid = 0;
        }
        std::fclose(named);
    }
    if (pid > 0) {
        std::string stat;
        FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (f != nullptr) {
            char buffer[1024];
            size_t got = std::fread(buffer, 1, sizeof buffer, f);
            stat.assign(buffer, got);
            std::fclose(f);
        }
        // "pid (name) S ...": the state follows the name's last parenthesis.
        size_t paren = stat.rfind(')');
        char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
        const char *seen = state == 0 || state == 'X' ? "gone" : state == 'Z' ? "zombie" : "alive";
        line = std::string(seen) + " " + std::to_string(pid) + "\n";
        if (unlink(pidfile) == -1) {
            die("unlink");
        }
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1) {
        die("open");
    }
    write_all(fd, line);
    close(fd);
}

// As sd_notify(3) sends: one datagram to $NOTIFY_SOCKET, and with
// `passed` a descriptor along with it.
static void notify(const std::string &text, int passed) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') {
        errno = EDESTADDRREQ;
        die("notify: no NOTIFY_SOCKET");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t len = std::strlen(name);
    if (len >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        die("notify");
    }
    std::memcpy(address.sun_path, name, len);
    socklen_t address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        address_len++;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        die("socket");
    }
    iovec data{const_cast<char *>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = address_len;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed != -1) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    if (sendmsg(fd, &message, MSG_NOSIGNAL) == -1) {
        die("sendmsg");
    }
    close(fd);
}

// As systemd-notify's barrier: a pipe's write end sent along, and the
// receiver's close of it awaited.
static void notify_passing(const std::string &text, const char *path) {
    int barrier[2];
    if (pipe2(barrier, O_CLOEXEC) == -1) {
        die("pipe2");
    }
    notify(text, barrier[1]);
    close(barrier[1]);
    pollfd closed{barrier[0], POLLIN, 0};
    int ready;
    do {
        ready = poll(&closed, 1, 10000);
    } while (ready == -1 && errno == EINTR);
    char byte;
    bool all_closed = ready == 1 && read(barrier[0], &byte, 1) == 0;
    close(barrier[0]);
    write_file_atomically(path, all_closed ? "closed\n" : "held\n");
}

static void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// A stream that goes on for as long as a test needs it, never running dry
// before it is told to stop, and that can be held inside a line.
static void lines_until(const char *stop, const char *hold, const char *count_path, long len) {
    const long per_write = 100;
    long written = 0;
    std::string held = std::string(hold) + ".held";
    struct stat st;
    while (stat(stop, &st) == -1) {
        if (stat(hold, &st) == 0) {
            std::string line = numbered_line(written, len);
            size_t half = line.size() / 2;
            write_all(1, line.substr(0, half));
            write_file_atomically(held, "");
            while (stat(hold, &st) == 0) {
                sleep_ms(1);
            }
            write_all(1, line.substr(half));
            written++;
        }
        numbered_lines(1, per_write, len, written);
        written += per_write;
    }
    write_file_atomically(count_path, std::to_string(written) + "\n");
}

static void note_term() {
    char line[64];
    int len = std::snprintf(line, sizeof line, "TERM %d\n", static_cast<int>(getpid()));
    int fd = open(term_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd != -1) {
        (void)!write(fd, line, static_cast<size_t>(len));
        close(fd);
    }
}

// What each signal of on-signal, on-signal-exit and on-term-say does.
struct signal_note {
    const char *path = nullptr;
    std::string say;
    bool exits = false;
};
static signal_note notes[NSIG];

static void on_noted_signal(int signo) {
    int saved = errno;
    const signal_note &note = notes[signo];
    if (note.path != nullptr) {
        char line[64];
        int len =
            std::snprintf(line, sizeof line, "SIG %d %d\n", signo, static_cast<int>(getpid()));
        int fd = open(note.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd != -1) {
            (void)!write(fd, line, static_cast<size_t>(len));
            close(fd);
        }
    }
    for (size_t done = 0; done < note.say.size();) {
        ssize_t put = write(1, note.say.data() + done, note.say.size() - done);
        if (put <= 0 && errno != EINTR) {
            break;
        }
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    if (note.exits) {
        _exit(0);
    }
    errno = saved;
}

static void note_signal(int signo, const char *path, std::string say, bool exits) {
    if (signo <= 0 || signo >= NSIG) {
        std::fprintf(stderr, "test_child: no signal %d\n", signo);
        _exit(98);
    }
    notes[signo].path = path;
    notes[signo].say = std::move(say);
    notes[signo].exits = exits;
    struct sigaction act {};
    act.sa_handler = on_noted_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(signo, &act, nullptr);
}

static void on_term(int) {
    note_term();
    _exit(0);
}

static void on_term_stay(int) {
    int saved = errno;
    note_term();
    errno = saved;
}

// A safety net for a command left behind by a test process that was killed
// before it could clean up: the command ends itself long after any test
// could still be watching it (CTest's longest limit is 10 minutes). A timer
// that sends SIGKILL, not alarm(): nothing a test asks of us (ignoring a
// signal, a blocked mask) stops it, and it shows in no signal mask and no
// descriptor. Timers are not inherited by fork, so each process sets its own.
static const time_t LIFETIME_SECONDS = time_t{15} * 60;

static void limit_lifetime() {
    sigevent at_end{};
    at_end.sigev_notify = SIGEV_SIGNAL;
    at_end.sigev_signo = SIGKILL;
    timer_t timer;
    // Without the net the command still does as it is told.
    if (timer_create(CLOCK_MONOTONIC, &at_end, &timer) == 0) {
        itimerspec when{};
        when.it_value.tv_sec = LIFETIME_SECONDS;
        (void)timer_settime(timer, 0, &when, nullptr);
    }
}

static void need(int argc, int i, int count, const char *action) {
    if (i + count >= argc) {
        std::fprintf(stderr, "test_child: %s needs %d argument(s)\n", action, count);
        _exit(98);
    }
}

int main(int argc, char **argv) {
    limit_lifetime();
    for (int i = 1; i < argc; i++) {
        std::string action = argv[i];
        if (action == "out" || action == "err") {
            need(argc, i, 1, argv[i]);
            write_all(action == "out" ? 1 : 2, unescape(argv[++i]));
        } else if (action == "lines" || action == "errlines") {
            need(argc, i, 2, argv[i]);
            numbered_lines(action == "lines" ? 1 : 2, std::atol(argv[i + 1]),
                           std::atol(argv[i + 2]));
            i += 2;
        } else if (action == "lines-from") {
            need(argc, i, 3, argv[i]);
            numbered_lines(1, std::atol(argv[i + 2]), std::atol(argv[i + 3]),
                           std::atol(argv[i + 1]));
            i += 3;
        } else if (action == "lines-until") {
            need(argc, i, 4, argv[i]);
            lines_until(argv[i + 1], argv[i + 2], argv[i + 3], std::atol(argv[i + 4]));
            i += 4;
        } else if (action == "fill") {
            need(argc, i, 3, argv[i]);
            write_all(std::atoi(argv[i + 1]),
                      std::string(static_cast<size_t>(std::atol(argv[i + 2])), argv[i + 3][0]));
            i += 3;
        } else if (action == "pidfile") {
            need(argc, i, 1, argv[i]);
            write_file_atomically(argv[++i], std::to_string(getpid()) + "\n");
        } else if (action == "record") {
            need(argc, i, 1, argv[i]);
            record(argv[++i]);
        } else if (action == "sleep") {
            need(argc, i, 1, argv[i]);
            sleep_ms(std::atol(argv[++i]));
        } else if (action == "wait") {
            for (;;) {
                pause();
            }
        } else if (action == "wait-file") {
            need(argc, i, 1, argv[i]);
            struct stat st;
            while (stat(argv[i + 1], &st) == -1) {
                sleep_ms(2);
            }
            i++;
        } else if (action == "on-term") {
            need(argc, i, 1, argv[i]);
            term_log = argv[++i];
            signal(SIGTERM, on_term);
        } else if (action == "on-term-stay") {
            need(argc, i, 1, argv[i]);
            term_log = argv[++i];
            struct sigaction stay {};
            stay.sa_handler = on_term_stay;
            stay.sa_flags = SA_RESTART;
            sigemptyset(&stay.sa_mask);
            sigaction(SIGTERM, &stay, nullptr);
        } else if (action == "on-signal" || action == "on-signal-exit") {
            need(argc, i, 2, argv[i]);
            note_signal(std::atoi(argv[i + 1]), argv[i + 2], "", action == "on-signal-exit");
            i += 2;
        } else if (action == "on-term-say") {
            need(argc, i, 1, argv[i]);
            note_signal(SIGTERM, nullptr, unescape(argv[++i]), true);
        } else if (action == "ignore") {
            need(argc, i, 1, argv[i]);
            signal(std::atoi(argv[++i]), SIG_IGN);
        } else if (action == "close-stdio") {
            close(1);
            close(2);
        } else if (action == "grandchild") {
            need(argc, i, 2, argv[i]);
            const char *path = argv[i + 1];
            long ms = std::atol(argv[i + 2]);
            i += 2;
            if (fork() == 0) {
                limit_lifetime();
                write_file_atomically(path, std::to_string(getpid()) + "\n");
                sleep_ms(ms);
                _exit(0);
            }
        } else if (action == "flood-child") {
            need(argc, i, 2, argv[i]);
            const char *path = argv[i + 1];
            long len = std::atol(argv[i + 2]);
            i += 2;
            if (fork() == 0) {
                limit_lifetime();
                write_file_atomically(path, std::to_string(getpid()) + "\n");
                for (long first = 0;; first += 1000) {
                    numbered_lines(1, 1000, len, first);
                }
            }
        } else if (action == "note") {
            need(argc, i, 1, argv[i]);
            int fd = open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd == -1) {
                die("open");
            }
            write_all(fd, std::to_string(getpid()) + "\n");
            close(fd);
        } else if (action == "fork-rest") {
            pid_t pid = fork();
            if (pid == -1) {
                die("fork");
            }
            if (pid > 0) {
                _exit(0);
            }
            limit_lifetime();
        } else if (action == "spawn") {
            need(argc, i, 1, argv[i]);
            int words = std::atoi(argv[++i]);
            need(argc, i, words, argv[i]);
            pid_t pid = fork();
            if (pid == -1) {
                die("fork");
            }
            if (pid == 0) {
                limit_lifetime();
                // Its actions end where its words do.
                argc = i + words + 1;
                continue;
            }
            i += words;
        } else if (action == "setsid") {
            if (setsid() == -1) {
                die("setsid");
            }
        } else if (action == "check-gone") {
            need(argc, i, 2, argv[i]);
            check_gone(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (action == "try-root") {
            need(argc, i, 1, argv[i]);
            try_root(argv[++i]);
        } else if (action == "exit") {
            need(argc, i, 1, argv[i]);
            return std::atoi(argv[++i]);
        } else if (action == "block" || action == "await") {
            need(argc, i, 1, argv[i]);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, std::atoi(argv[++i]));
            sigprocmask(SIG_BLOCK, &one, nullptr);
            int got = 0;
            while (action == "await" && sigwait(&one, &got) != 0) {
            }
        } else if (action == "notify") {
            need(argc, i, 1, argv[i]);
            notify(unescape(argv[++i]), -1);
        } else if (action == "notify-passing") {
            need(argc, i, 2, argv[i]);
            notify_passing(unescape(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "test_child: unknown action %s\n", argv[i]);
            return 98;
        }
    }
    return 0;
}
