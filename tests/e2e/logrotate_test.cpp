// The shipped logrotate configuration, run by the real logrotate again and
// again while a command writes its output file without a pause: no line may
// be lost, doubled, reordered or cut in two by a rotation that meets lines
// on their way.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// Newline included. A full pipe holds no whole number of these: its end
// cuts a line.
constexpr long LINE_LEN = 77;
constexpr int ROTATIONS = 20;
const char *const LOGROTATE = "/usr/sbin/logrotate";

std::string source_root() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/e2e/"));
}

// Starts a program with stdout and stderr into files; its pid, or -1.
pid_t start_program(const std::vector<std::string> &args, const std::string &out_path,
                    const std::string &err_path) {
    std::vector<std::string> words = args;
    std::vector<char *> argv = argv_of(words);
    pid_t pid = fork();
    if (pid == 0) {
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd == -1 || err_fd == -1 || dup2(out_fd, 1) == -1 || dup2(err_fd, 2) == -1) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for a program started above; its exit status, or -1 when it was
// killed or overran `limit` (then it is killed).
int finish_program(pid_t pid, std::chrono::milliseconds limit = 30s) {
    if (pid == -1) {
        return -1;
    }
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string> &args, const std::string &out_path,
                const std::string &err_path) {
    return finish_program(start_program(args, out_path, err_path));
}

// 0 when missing.
off_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Replaces every occurrence of `from`; false when there is none.
bool substitute(std::string &text, const std::string &from, const std::string &to) {
    bool found = false;
    text = replace_all(text, from, to, &found);
    return found;
}

// A directive standing alone on a line, indentation aside.
bool has_directive(const std::string &config, const std::string &directive) {
    for (const std::string &line : split_lines(config)) {
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.substr(start) == directive) {
            return true;
        }
    }
    return false;
}

struct rotated_file {
    long number; // the N of out.log.N
    std::string path;
    bool compressed;
};

// out.log.N and out.log.N.gz in `dir`, oldest (highest N) first.
std::vector<rotated_file> rotated_files(const std::string &dir) {
    std::vector<rotated_file> files;
    for (long n = 1; n <= 1000; n++) {
        std::string plain = dir + "/out.log." + std::to_string(n);
        if (file_exists(plain)) {
            files.push_back({n, plain, false});
        } else if (file_exists(plain + ".gz")) {
            files.push_back({n, plain + ".gz", true});
        }
    }
    std::sort(files.begin(), files.end(),
              [](const rotated_file &a, const rotated_file &b) { return a.number > b.number; });
    return files;
}

// What a line numbered `number` looks like, without its newline.
std::string expected_line(long number) {
    char head[32];
    std::snprintf(head, sizeof head, "%010ld ", number);
    return std::string(head) + std::string(LINE_LEN - 12, 'x');
}

} // namespace

class LogRotation : public E2ETest {
  protected:
    // The shipped configuration with its paths pointing into the test
    // directory and room for every rotation this test makes. One addition:
    // between the rename and the shipped postrotate's SIGHUP, logrotate
    // waits for the test to say go.
    std::string adapted_config() {
        std::string config = read_file(source_root() + "/examples/logrotate.conf");
        EXPECT_FALSE(has_directive(config, "copytruncate")) << "must rotate by rename";
        EXPECT_TRUE(substitute(config, "/var/log/myservice/output.log", path("out.log")));
        EXPECT_TRUE(substitute(config, "/run/myservice/ravlet.pid", path("sup.pid")));
        EXPECT_TRUE(substitute(config, "rotate 10\n", "rotate 1000\n"));
        EXPECT_TRUE(substitute(config, "    postrotate\n",
                               "    postrotate\n        " + path("renamed.sh") + " || exit 1\n"));
        std::string script = R"sh(#!/bin/sh
: > '@renamed@'
end=$(($(date +%s) + 20))
while [ ! -e '@go@' ]; do
    if [ "$(date +%s)" -ge "$end" ]; then
        echo 'the test never said go' >&2
        exit 1
    fi
    sleep 0.001
done
)sh";
        write_file(
            path("renamed.sh"),
            replace_all(replace_all(script, "@renamed@", path("renamed")), "@go@", path("go")));
        chmod(path("renamed.sh").c_str(), 0755);
        std::string conf = path("logrotate.conf");
        write_file(conf, config);
        // logrotate run by root ignores a configuration writable by others.
        chmod(conf.c_str(), 0644);
        return conf;
    }

    // Stops the supervisor and waits until the command, which never pauses,
    // has filled the pipe: then a pipe's worth of lines is on its way, the
    // last of them cut by the pipe's end.
    bool stop_with_full_pipe(pid_t supervisor, pid_t command) {
        if (kill(supervisor, SIGSTOP) == -1) {
            return false;
        }
        return wait_until(
            [&] {
                return proc_status_field(supervisor, "State").rfind('T', 0) == 0 &&
                       pipe_full(command, 1);
            },
            10s);
    }

    // Has the command stop inside a line and waits until the supervisor has
    // read all there is, the first half of that line last, and waits for
    // more.
    bool hold_inside_a_line(pid_t supervisor, pid_t command) {
        unlink(path("hold.held").c_str());
        write_file(path("hold"), "");
        return wait_until(
            [&] {
                return file_exists(path("hold.held")) && pipe_bytes_pending(command, 1) == 0 &&
                       sleeping(supervisor);
            },
            10s);
    }

    // Text of a rotated file, decompressed when needed.
    std::string content(const rotated_file &file) {
        if (!file.compressed) {
            return read_file(file.path);
        }
        std::string plain = path("unpacked");
        int status = run_program({"/bin/gzip", "-dc", file.path}, plain, path("gzip.err"));
        EXPECT_EQ(status, 0) << file.path << ": " << read_file(path("gzip.err"));
        return read_file(plain);
    }
};

TEST_F(LogRotation, EveryLineOnceWholeAndInOrderAcrossRotationsInMidStream) {
    if (access(LOGROTATE, X_OK) != 0) {
        GTEST_SKIP() << LOGROTATE << " is not installed (Debian package logrotate)";
    }
    std::string conf = adapted_config();
    ASSERT_FALSE(HasFailure()) << "examples/logrotate.conf no longer has the expected shape";

    // The command writes without a pause until the test has made every
    // rotation and seen lines in the last file; then it says how many.
    std::string stop = path("stop");
    std::string count = path("count");
    supervisor_start s = start_supervisor(
        concat({"-H", "-P", "sup.pid", "-p", "cmd.pid", "-o", "out.log"},
               child({"lines-until", stop, path("hold"), count, std::to_string(LINE_LEN)})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;

    // Each rotation meets lines on their way twice: at the rename, a full
    // pipe is still to be relayed, and goes into the renamed file; at the
    // reopen, either a full pipe is still to be relayed or the supervisor
    // holds the first half of a line, in turn.
    std::string out = path("out.log");
    std::string renamed = path("out.log.1");
    for (int rotation = 1; rotation <= ROTATIONS; rotation++) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        bool inside_a_line = rotation % 2 == 0;
        // Lines reach the file under the path, the first one or the one
        // reopened after the last rotation; an empty one is not rotated.
        ASSERT_TRUE(wait_until([&] { return file_size(out) > 0; }, 10s))
            << "no line in out.log" << (rotation > 1 ? ": the supervisor did not reopen it" : "");
        ASSERT_TRUE(stop_with_full_pipe(supervisor, command)) << "the pipe never filled";
        unlink(path("renamed").c_str());
        unlink(path("go").c_str());
        pid_t logrotate = start_program({LOGROTATE, "-f", "-s", path("logrotate.state"), conf},
                                        path("logrotate.out"), path("logrotate.err"));
        ASSERT_GT(logrotate, 0);
        ASSERT_TRUE(wait_until([&] { return file_exists(path("renamed")); }, 30s))
            << "logrotate did not get to its postrotate: " << read_file(path("logrotate.err"));
        ASSERT_TRUE(file_exists(renamed) && !file_exists(out)) << "logrotate did not rename";
        off_t at_rename = file_size(renamed);
        ASSERT_EQ(kill(supervisor, SIGCONT), 0);
        ASSERT_TRUE(wait_until([&] { return file_size(renamed) > at_rename; }, 10s))
            << "no line reached the renamed file";
        if (inside_a_line) {
            ASSERT_TRUE(hold_inside_a_line(supervisor, command))
                << "the stream was not held in a line";
        } else {
            ASSERT_TRUE(stop_with_full_pipe(supervisor, command)) << "the pipe never filled";
        }
        write_file(path("go"), "");
        int status = finish_program(logrotate);
        ASSERT_EQ(status, 0) << read_file(path("logrotate.err"));
        ASSERT_EQ(rotated_files(dir).size(), static_cast<size_t>(rotation));
        if (inside_a_line) {
            // Reopened with the half line held; only then may the rest come.
            ASSERT_TRUE(wait_until([&] { return file_exists(out); }, 10s))
                << "the supervisor did not reopen out.log";
            unlink(path("hold").c_str());
        } else {
            ASSERT_EQ(kill(supervisor, SIGCONT), 0);
        }
    }
    ASSERT_TRUE(wait_until([&] { return file_size(out) > 0; }, 10s))
        << "no line in out.log after the last rotation: the supervisor did not reopen it";
    write_file(stop, "");

    // The command ends once told; the supervisor relays what is left in
    // the pipe and then ends too.
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 60s, &status)) << "supervisor did not end after the command";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(file_exists(path("sup.pid")));
    long written = std::atol(read_file(count).c_str());
    ASSERT_GT(written, 0) << "the command did not say how many lines it wrote";

    std::vector<rotated_file> files = rotated_files(dir);
    ASSERT_EQ(files.size(), static_cast<size_t>(ROTATIONS));
    files.push_back({0, out, false});

    // Oldest file first, the lines must count up from 0 without a gap, a
    // repeat or a piece of a line, every file must hold lines, so that each
    // rotation has lines on both sides, and each must end on a newline.
    long next = 0;
    for (const rotated_file &file : files) {
        std::string text = content(file);
        EXPECT_FALSE(text.empty()) << file.path << " has no line";
        ASSERT_TRUE(text.empty() || text.back() == '\n') << file.path << " ends inside a line";
        for (const std::string &line : split_lines(text)) {
            ASSERT_EQ(line, expected_line(next)) << "in " << file.path << ", expected line " << next
                                                 << " (lost, doubled or cut lines)";
            next++;
        }
    }
    EXPECT_EQ(next, written) << "lines lost at the end";
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the reopened file keeps the start-up mode";
}
