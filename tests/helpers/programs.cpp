/*
 * Puts together the command lines for the built programs and starts ravlet in a forked child.
 * launch_ravlet joins the wrapper's words, the program and its arguments, then prepares the child
 * step by step before exec: mount namespace, standard streams, directory, other descriptors,
 * environment, signals. The order matters, as later steps rely on earlier ones. The caller gets
 * the pid at once and has to wait for it; a failed step shows as exit status 127.
 */
#include "programs.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

const char *ravlet_binary() {
    return RAVLET_BINARY;
}

const char *test_child_binary() {
    return TEST_CHILD_BINARY;
}

bool under_wrapper() {
    return std::getenv("RAVLET_TEST_WRAPPER") != nullptr;
}

std::vector<char *> argv_of(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

std::vector<std::string> child(std::vector<std::string> actions) {
    actions.insert(actions.begin(), test_child_binary());
    return actions;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool copy_test_child(const std::string &to) {
    std::ifstream in(test_child_binary(), std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing flushes the data, so that a write error shows in `out` below. It also ends the write
    // access, as a file open for writing cannot be executed.
    out.close();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

// RAVLET_TEST_WRAPPER, when set, is a command line (words split on spaces)
// that runs ravlet, such as "valgrind --error-exitcode=42".
static std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char *wrapper = std::getenv("RAVLET_TEST_WRAPPER");
    if (wrapper == nullptr) {
        return words;
    }
    std::istringstream in(wrapper);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

pid_t launch_ravlet(const std::vector<std::string> &args, const run_options &options,
                    const std::string &cwd, const std::string &out_path,
                    const std::string &err_path) {
    std::string program = options.program.empty() ? std::string(ravlet_binary()) : options.program;
    // With the wrapper "valgrind -q" and args {"a"}, the words are valgrind, -q, the program, a.
    std::vector<std::string> argv_strings = concat(
        options.wrapped ? wrapper_words() : std::vector<std::string>{}, concat({program}, args));
    std::vector<char *> argv = argv_of(argv_strings);
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.mount_namespace.empty()) {
            int ns_fd = open(options.mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);
            // Entered before anything else is opened, so the output paths, `cwd` and the program
            // are looked up among that namespace's mounts.
            if (ns_fd == -1 || setns(ns_fd, CLONE_NEWNS) == -1) {
                _exit(127);
            }
        }
        int null_fd = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
        int out_fd = options.stdout_fd >= 0
                         ? options.stdout_fd
                         : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = options.stderr_fd >= 0
                         ? options.stderr_fd
                         : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The output files were opened above, before this chdir, so relative paths to them do not
        // count from `cwd`.
        if (null_fd == -1 || out_fd == -1 || err_fd == -1 || dup2(null_fd, 0) == -1 ||
            dup2(out_fd, 1) == -1 || dup2(err_fd, 2) == -1 || chdir(cwd.c_str()) == -1) {
            // _exit skips the exit handlers and the buffered output that the child copied from the
            // test process.
            _exit(127);
        }
        // Nothing of the test process leaks into ravlet but 0, 1 and 2, and
        // what the test hands on. Moved up first, out of the way of the
        // numbers they are to take.
        std::vector<std::pair<int, int>> extra;
        for (const auto &[number, source] : options.extra_fds) {
            // F_DUPFD takes the lowest free number from 1024 up, beyond the reach of the closing
            // loop. Without the move, the pairs {3, 4} and {4, 3} would overwrite each other's
            // source.
            extra.emplace_back(number, fcntl(source, F_DUPFD, 1024));
        }
        for (int fd = 3; fd < 1024; fd++) {
            close(fd);
        }
        for (const auto &[number, moved] : extra) {
            // A copy that failed above is noticed here as -1. dup2 leaves the new descriptor open
            // across exec.
            if (moved == -1 || dup2(moved, number) == -1) {
                _exit(127);
            }
            close(moved);
        }
        for (const std::string &entry : options.env) {
            // putenv keeps the pointer it is given, so each entry gets a copy that is not freed.
            // An existing variable of that name is replaced.
            putenv(strdup(entry.c_str()));
        }
        sigset_t given;
        sigemptyset(&given);
        for (int signo : options.blocked) {
            sigaddset(&given, signo);
        }
        // SIG_SETMASK replaces the whole mask, so signals blocked in the test process are not
        // passed on. The mask and ignored signals both survive exec.
        sigprocmask(SIG_SETMASK, &given, nullptr);
        for (int signo : options.ignored) {
            signal(signo, SIG_IGN);
        }
        // A name without a slash, such as a wrapper's "valgrind", is searched for in PATH,
        // including a PATH set from options.env. execvp returns only when it fails.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
