// The shipped logrotate configuration, run by the real logrotate again and
// again while a command floods its output file: no line may be lost,
// doubled, reordered or cut in two by a rotation.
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

// Many small chunks: a chunk that is written out whole before logrotate
// renames the file leaves the new file empty, that run rotates nothing
// (notifempty) and the next chunk is let go; on a loaded machine that
// happens often, and the stream must not run dry before the rotations are
// done.
constexpr long CHUNKS = 200;
constexpr long CHUNK_LINES = 1000; // 200 * 1000 = 200,000 lines
// Chunks held back until every rotation is done, so that none of them
// meets a finished stream.
constexpr long HELD_BACK = 4;
constexpr long LAST_DURING_ROTATIONS = CHUNKS - 1 - HELD_BACK;
constexpr long LINE_LEN = 64; // newline included
constexpr int ROTATIONS = 20;
const char *const LOGROTATE = "/usr/sbin/logrotate";

std::string source_root() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/e2e/"));
}

// Runs a program to its end with stdout and stderr into files; its exit
// status, or -1 when it was killed or overran `limit`.
int run_program(const std::vector<std::string> &args, const std::string &out_path,
                const std::string &err_path, std::chrono::milliseconds limit = 30s) {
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
    // a prerotate script lets the command's next chunk go, so that the
    // rename and the SIGHUP meet a stream in full flow.
    std::string adapted_config() {
        std::string config = read_file(source_root() + "/examples/logrotate.conf");
        EXPECT_FALSE(has_directive(config, "copytruncate")) << "must rotate by rename";
        EXPECT_TRUE(substitute(config, "/var/log/myservice/output.log", path("out.log")));
        EXPECT_TRUE(substitute(config, "/run/myservice/ravlet.pid", path("sup.pid")));
        EXPECT_TRUE(substitute(config, "rotate 10\n", "rotate 1000\n"));
        EXPECT_TRUE(substitute(config, "    postrotate\n",
                               "    prerotate\n        " + path("release-next") +
                                   "\n    endscript\n    postrotate\n"));
        write_file(path("released"), "0\n");
        write_file(path("release-next"), "#!/bin/sh\n"
                                         "n=$(cat '" +
                                             path("released") +
                                             "')\n"
                                             "if [ \"$n\" -lt " +
                                             std::to_string(LAST_DURING_ROTATIONS) +
                                             " ]; then\n"
                                             "    n=$((n + 1))\n"
                                             "    echo \"$n\" > '" +
                                             path("released") +
                                             "'\n"
                                             "    : > '" +
                                             dir +
                                             "/go.'$n\n"
                                             "fi\n");
        chmod(path("release-next").c_str(), 0755);
        std::string conf = path("logrotate.conf");
        write_file(conf, config);
        // logrotate run by root ignores a configuration writable by others.
        chmod(conf.c_str(), 0644);
        return conf;
    }

    // Lets the next chunk go, as the prerotate script does, up to `last`;
    // the number of chunks let go so far.
    long release_next(long last) {
        long released = std::atol(read_file(path("released")).c_str());
        if (released < last) {
            released++;
            write_file(path("released"), std::to_string(released) + "\n");
            write_file(path("go." + std::to_string(released)), "");
        }
        return released;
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

TEST_F(LogRotation, EveryLineOnceWholeAndInOrderAcrossRotations) {
    if (access(LOGROTATE, X_OK) != 0) {
        GTEST_SKIP() << LOGROTATE << " is not installed (Debian package logrotate)";
    }
    std::string conf = adapted_config();
    ASSERT_FALSE(HasFailure()) << "examples/logrotate.conf no longer has the expected shape";

    // The command writes its lines in chunks as fast as it can; each chunk
    // but the first waits for a go file, so every rotation below lands
    // while the stream is still going.
    std::vector<std::string> actions = {"lines-from", "0", std::to_string(CHUNK_LINES),
                                        std::to_string(LINE_LEN)};
    for (long chunk = 1; chunk < CHUNKS; chunk++) {
        actions.insert(actions.end(), {"wait-file", path("go." + std::to_string(chunk)),
                                       "lines-from", std::to_string(chunk * CHUNK_LINES),
                                       std::to_string(CHUNK_LINES), std::to_string(LINE_LEN)});
    }
    ravlet_run r = run(concat({"-H", "-P", "sup.pid", "-o", "out.log"}, child(actions)));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);

    int rotations = 0;
    int runs = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (rotations < ROTATIONS) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "only " << rotations << " rotations in " << runs << " runs of logrotate";
        // A missing output file is skipped (missingok): a supervisor that never
        // reopens stalls the rotations here.
        ASSERT_LT(runs, 2 * CHUNKS)
            << "only " << rotations << " rotations in " << runs << " runs of logrotate";
        int status = run_program({LOGROTATE, "-f", "-s", path("logrotate.state"), conf},
                                 path("logrotate.out"), path("logrotate.err"));
        runs++;
        ASSERT_EQ(status, 0) << read_file(path("logrotate.err"));
        int now = static_cast<int>(rotated_files(dir).size());
        if (now == rotations) {
            // Skipped (notifempty, missingok): nothing let the stream go on.
            release_next(LAST_DURING_ROTATIONS);
        }
        rotations = now;
    }
    while (release_next(CHUNKS - 1) < CHUNKS - 1) {
    }

    // The command ends after its last chunk; the supervisor relays what is
    // left in the pipe and then ends too.
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 60s, &status)) << "supervisor did not end after the command";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(file_exists(path("sup.pid")));

    std::vector<rotated_file> files = rotated_files(dir);
    ASSERT_GE(files.size(), static_cast<size_t>(ROTATIONS));
    files.push_back({0, path("out.log"), false});
    ASSERT_TRUE(file_exists(path("out.log"))) << "the output file was not reopened after rotating";

    // Oldest file first, the lines must count up from 0 without a gap, a
    // repeat or a piece of a line, and each file must end on a newline.
    long next = 0;
    int cut_inside_a_chunk = 0; // files that begin in the middle of a burst
    for (const rotated_file &file : files) {
        if (next % CHUNK_LINES != 0) {
            cut_inside_a_chunk++;
        }
        std::string text = content(file);
        EXPECT_FALSE(text.empty()) << file.path << " has no line";
        ASSERT_TRUE(text.empty() || text.back() == '\n') << file.path << " ends inside a line";
        for (const std::string &line : split_lines(text)) {
            ASSERT_EQ(line, expected_line(next)) << "in " << file.path << ", expected line " << next
                                                 << " (lost, doubled or cut lines)";
            next++;
        }
    }
    EXPECT_EQ(next, CHUNKS * CHUNK_LINES);
    RecordProperty("rotations", rotations);
    RecordProperty("rotations_inside_a_burst", cut_inside_a_chunk);
    std::printf("%d rotations in %d runs of logrotate, %d of them inside a burst of lines\n",
                rotations, runs, cut_inside_a_chunk);
    struct stat st;
    ASSERT_EQ(stat(path("out.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the reopened file keeps the start-up mode";
}
