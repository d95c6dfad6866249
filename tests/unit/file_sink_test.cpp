// The output file sink: what it accepts at the path, at start and at a
// reopen, without ever blocking on what was planted there; and what the
// file holds when writes fail: whole pieces only, each missing piece
// counted, writing going on once space is back.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"
#include "relay/file_sink.h"

namespace {

// The pieces through the sink's one entry point, as the relay calls it:
// again while a character device is blocked. Returns the lines not
// written, with the errno of the last failure in *error (0: none).
size_t write_pieces(file_sink *sink, const char *bytes, size_t len, int *error) {
    pieces run;
    run.data = bytes;
    run.len = len;
    size_t done = 0;
    sink_failure failed;
    while (file_sink_write(sink, &run, &done, &failed) == SINK_BLOCKED) {
        pollfd watch{sink->fd, POLLOUT, 0};
        poll(&watch, 1, -1);
    }
    *error = failed.error;
    return failed.count;
}

// Runs `body` in a forked child and returns the record it produced. An
// open that blocks would hang the test; in the child it is killed at the
// deadline, and the test fails saying so.
template <class Report>
bool run_in_child(const std::function<Report()> &body, Report *report,
                  std::chrono::milliseconds limit = 5s) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Report made = body();
        _exit(write(fds[1], &made, sizeof made) == sizeof made ? 0 : 1);
    }
    close(fds[1]);
    pollfd watch{fds[0], POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(limit.count()));
    ssize_t got = 0;
    if (ready == 1) {
        got = read(fds[0], report, sizeof *report);
    } else {
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return got == sizeof *report;
}

class FileSinkTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/file_sink_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        log_path = path("out.log");
    }

    void TearDown() override {
        file_sink_close(&sink);
        if (reader != -1) {
            close(reader);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string &name) const {
        return dir + "/" + name;
    }

    std::string dir;
    std::string log_path;
    file_sink sink;
    int reader = -1; // a FIFO's reader, held by the test
};

// What can be found at the output path.
enum class planted {
    nothing,
    regular_file,
    symlink_to_file,
    dangling_symlink,
    fifo_without_reader,
    fifo_with_reader,
    directory,
    unix_socket,
};

// Puts `what` at `at`; a file or link target gets "keep\n". Returns false,
// with errno set, when it could not be made.
bool plant(planted what, const std::string &at, const std::string &target, int *reader) {
    switch (what) {
    case planted::nothing:
        return true;
    case planted::regular_file:
        write_file(at, "keep\n");
        return true;
    case planted::symlink_to_file:
        write_file(target, "keep\n");
        return symlink(target.c_str(), at.c_str()) == 0;
    case planted::dangling_symlink:
        return symlink(target.c_str(), at.c_str()) == 0;
    case planted::fifo_without_reader:
        return mkfifo(at.c_str(), 0600) == 0;
    case planted::fifo_with_reader:
        if (mkfifo(at.c_str(), 0600) != 0) {
            return false;
        }
        *reader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return *reader != -1;
    case planted::directory:
        return mkdir(at.c_str(), 0700) == 0;
    case planted::unix_socket: {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
        bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        return bound;
    }
    }
    return false;
}

struct start_case {
    const char *name;
    planted what;
    int error;            // 0: accepted
    const char *contents; // the file afterwards, when accepted
};

const start_case start_cases[] = {
    {"missing_file_is_created", planted::nothing, 0, "new\n"},
    {"regular_file_is_appended_to", planted::regular_file, 0, "keep\nnew\n"},
    {"symlink_is_refused", planted::symlink_to_file, ELOOP, nullptr},
    {"dangling_symlink_creates_nothing", planted::dangling_symlink, ELOOP, nullptr},
    {"fifo_without_reader", planted::fifo_without_reader, ENXIO, nullptr},
    {"fifo_with_reader", planted::fifo_with_reader, EINVAL, nullptr},
    {"directory", planted::directory, EISDIR, nullptr},
    {"unix_socket", planted::unix_socket, ENXIO, nullptr},
};

// What file_sink_start and a first write did in the child.
struct start_report {
    int rc;
    int error;
    file_sink_state state;
    int fd;
    int status_flags;     // F_GETFL of the descriptor
    int descriptor_flags; // F_GETFD
    size_t failed;
};

start_report start_and_write(file_sink *sink, const char *at) {
    start_report r{};
    r.rc = file_sink_start(sink, at);
    r.error = r.rc == 0 ? 0 : errno;
    r.state = sink->state;
    r.fd = sink->fd;
    if (r.rc == 0) {
        r.status_flags = fcntl(sink->fd, F_GETFL);
        r.descriptor_flags = fcntl(sink->fd, F_GETFD);
        int error = 0;
        r.failed = write_pieces(sink, "new\n", 4, &error);
    }
    return r;
}

class FileSinkStart : public FileSinkTest, public testing::WithParamInterface<start_case> {};

TEST_P(FileSinkStart, AcceptsOnlyFilesAndNeverBlocks) {
    const start_case &c = GetParam();
    std::string target = path("target");
    ASSERT_TRUE(plant(c.what, log_path, target, &reader)) << std::strerror(errno);

    start_report r{};
    ASSERT_TRUE(
        run_in_child<start_report>([&] { return start_and_write(&sink, log_path.c_str()); }, &r))
        << "file_sink_start did not return: it blocked on what is at the path";
    if (c.error != 0) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
        EXPECT_EQ(r.state, FILE_NONE);
        EXPECT_EQ(r.fd, -1);
    } else {
        ASSERT_EQ(r.rc, 0) << std::strerror(r.error);
        EXPECT_EQ(r.state, FILE_OPEN);
        EXPECT_EQ(r.status_flags & O_ACCMODE, O_WRONLY);
        EXPECT_TRUE(r.status_flags & O_APPEND);
        EXPECT_FALSE(r.status_flags & O_NONBLOCK) << "O_NONBLOCK must be cleared after the check";
        EXPECT_TRUE(r.descriptor_flags & FD_CLOEXEC);
        EXPECT_EQ(r.failed, 0u);
        EXPECT_EQ(read_file(log_path), c.contents);
    }
    if (c.what == planted::nothing) {
        struct stat st {};
        ASSERT_EQ(stat(log_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // Nothing went through the link, nor into the FIFO.
    if (c.what == planted::symlink_to_file) {
        EXPECT_EQ(read_file(target), "keep\n");
    }
    if (c.what == planted::dangling_symlink) {
        EXPECT_FALSE(file_exists(target));
    }
    if (c.what == planted::fifo_with_reader) {
        char byte;
        EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO got bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, FileSinkStart, testing::ValuesIn(start_cases), case_name());

struct device_case {
    const char *name;
    const char *path;
    size_t failed;
    int error;
};

// /dev/full fails every write with ENOSPC having taken nothing: each
// piece is counted, and there is nothing to cut.
const device_case device_cases[] = {
    {"dev_null_takes_everything", "/dev/null", 0, 0},
    {"dev_full_fails_each_piece", "/dev/full", 3, ENOSPC},
};

class FileSinkDevice : public FileSinkTest, public testing::WithParamInterface<device_case> {};

TEST_P(FileSinkDevice, CharacterDeviceIsAccepted) {
    const device_case &c = GetParam();
    ASSERT_EQ(file_sink_start(&sink, c.path), 0) << std::strerror(errno);
    EXPECT_EQ(sink.state, FILE_OPEN);
    // A device may be slow to take bytes: it stays non-blocking and is
    // written as a stream, waited on like standard output.
    EXPECT_TRUE(sink.stream);
    EXPECT_TRUE(fcntl(sink.fd, F_GETFL) & O_NONBLOCK);
    int error = -1;
    std::string pieces = "one\ntwo\n" + std::string(4095, 'x');
    EXPECT_EQ(write_pieces(&sink, pieces.data(), pieces.size(), &error), c.failed);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(sink.torn);
}

INSTANTIATE_TEST_SUITE_P(Devices, FileSinkDevice, testing::ValuesIn(device_cases), case_name());

// A reopen as at SIGHUP after rotation: out.log has been renamed to
// out.log.1 and `what` put in its place.
struct reopen_case {
    const char *name;
    planted what;
    int error; // 0: the reopen succeeds
};

const reopen_case reopen_cases[] = {
    {"rotated_file_is_replaced", planted::nothing, 0},
    {"symlink_is_refused", planted::symlink_to_file, ELOOP},
    {"dangling_symlink_creates_nothing", planted::dangling_symlink, ELOOP},
    {"fifo_without_reader", planted::fifo_without_reader, ENXIO},
    {"fifo_with_reader", planted::fifo_with_reader, EINVAL},
    {"directory", planted::directory, EISDIR},
};

struct reopen_report {
    int reopened;
    int error;
    file_sink_state state;
    int fd;
    bool old_fd_closed;
    size_t failed_after; // the write after the reopen
    int write_error;
    int reopened_again; // once the path holds nothing again
    file_sink_state state_again;
};

class FileSinkReopen : public FileSinkTest, public testing::WithParamInterface<reopen_case> {};

TEST_P(FileSinkReopen, LostFileDropsUntilAReopenSucceeds) {
    const reopen_case &c = GetParam();
    std::string target = path("target");
    std::string rotated = log_path + ".1";
    ASSERT_EQ(file_sink_start(&sink, log_path.c_str()), 0) << std::strerror(errno);
    int error = 0;
    ASSERT_EQ(write_pieces(&sink, "before\n", 7, &error), 0u);
    ASSERT_EQ(rename(log_path.c_str(), rotated.c_str()), 0);
    ASSERT_TRUE(plant(c.what, log_path, target, &reader)) << std::strerror(errno);

    reopen_report r{};
    auto body = [&] {
        reopen_report made{};
        int old_fd = sink.fd;
        made.reopened = file_sink_reopen(&sink);
        made.error = made.reopened == 0 ? 0 : errno;
        made.state = sink.state;
        made.fd = sink.fd;
        made.old_fd_closed = fcntl(old_fd, F_GETFD) == -1 && errno == EBADF;
        made.failed_after = write_pieces(&sink, "after\n", 6, &made.write_error);
        if (c.what != planted::nothing) {
            std::filesystem::remove(log_path);
        }
        made.reopened_again = file_sink_reopen(&sink);
        made.state_again = sink.state;
        int ignored = 0;
        write_pieces(&sink, "again\n", 6, &ignored);
        return made;
    };
    ASSERT_TRUE(run_in_child<reopen_report>(body, &r))
        << "file_sink_reopen did not return: it blocked on what is at the path";

    EXPECT_TRUE(r.old_fd_closed);
    EXPECT_EQ(read_file(rotated), "before\n") << "the rotated file got more after the reopen";
    if (c.error == 0) {
        EXPECT_EQ(r.reopened, 0) << std::strerror(r.error);
        EXPECT_EQ(r.state, FILE_OPEN);
        EXPECT_NE(r.fd, -1);
        EXPECT_EQ(read_file(log_path), "after\nagain\n");
    } else {
        EXPECT_EQ(r.reopened, -1);
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
        EXPECT_EQ(r.state, FILE_LOST) << "a lost file is not the same as no file";
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(r.failed_after, 0u) << "a lost file drops pieces without a warning each";
        EXPECT_EQ(r.write_error, 0);
        EXPECT_EQ(read_file(log_path), "again\n");
    }
    EXPECT_EQ(r.reopened_again, 0);
    EXPECT_EQ(r.state_again, FILE_OPEN);
    if (c.what == planted::symlink_to_file) {
        EXPECT_EQ(read_file(target), "keep\n");
    }
    if (c.what == planted::dangling_symlink) {
        EXPECT_FALSE(file_exists(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, FileSinkReopen, testing::ValuesIn(reopen_cases), case_name());

TEST_F(FileSinkTest, WithoutAFileNothingIsOpenedOrWritten) {
    EXPECT_EQ(file_sink_reopen(&sink), 0);
    EXPECT_EQ(sink.state, FILE_NONE);
    EXPECT_EQ(sink.fd, -1);
    int error = -1;
    EXPECT_EQ(write_pieces(&sink, "a\n", 2, &error), 0u);
    EXPECT_EQ(error, 0);

    std::string missing_dir = path("absent/out.log");
    EXPECT_EQ(file_sink_start(&sink, missing_dir.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sink.state, FILE_NONE);
    EXPECT_EQ(sink.fd, -1);
}

// RLIMIT_FSIZE stops a write at an exact byte: the write that crosses it
// comes back short, the next fails with EFBIG (SIGXFSZ being ignored).
struct limit_case {
    const char *name;
    const char *before; // already in the file
    std::string pieces;
    rlim_t limit;
    const char *after;
    size_t failed;
    int error;
};

const limit_case limit_cases[] = {
    {"all_fit", "", "a\nb\n", 100, "a\nb\n", 0, 0},
    {"limit_inside_second_piece", "", "aaaa\nbb\ncc\n", 6, "aaaa\n", 2, EFBIG},
    {"limit_at_a_piece_boundary", "", "aaaa\nbb\ncc\n", 5, "aaaa\n", 2, EFBIG},
    // The piece that failed is cut out, and a later one that fits goes in.
    {"later_smaller_piece_fits", "", "aaaa\nbbbbbb\nc\n", 7, "aaaa\nc\n", 1, EFBIG},
    {"nothing_fits", "", "aaaa\nbb\n", 0, "", 2, EFBIG},
    {"after_what_was_there", "old\n", "aaaa\nbb\n", 10, "old\naaaa\n", 1, EFBIG},
    {"final_piece_without_newline", "", "a\n" + std::string(4095, 'x'), 100, "a\n", 1, EFBIG},
};

class FileSinkLimit : public FileSinkTest, public testing::WithParamInterface<limit_case> {};

TEST_P(FileSinkLimit, FileHoldsWholePiecesOnly) {
    const limit_case &c = GetParam();
    write_file(log_path, c.before);
    ASSERT_EQ(file_sink_start(&sink, log_path.c_str()), 0) << std::strerror(errno);

    // The limit binds every file this process writes: only around the call.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = c.limit;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int error = -1;
    size_t failed = write_pieces(&sink, c.pieces.data(), c.pieces.size(), &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(read_file(log_path), c.after);
    EXPECT_FALSE(sink.torn);
    // With the limit gone, the next call just writes.
    EXPECT_EQ(write_pieces(&sink, "next\n", 5, &error), 0u);
    EXPECT_EQ(read_file(log_path), std::string(c.after) + "next\n");
}

INSTANTIATE_TEST_SUITE_P(SizeLimit, FileSinkLimit, testing::ValuesIn(limit_cases), case_name());

// A small tmpfs, filled by another file and freed again while lines flow,
// mounted in a mount namespace of this process's own.
enum class file_kind {
    plain,
    // Cannot be cut back: the fragment of a piece stays, but ends with a
    // newline before the next piece, so nothing glues.
    append_only,
};

struct fill_case {
    const char *name;
    file_kind kind;
};

const fill_case fill_cases[] = {
    {"plain_file", file_kind::plain},
    {"append_only_file", file_kind::append_only},
};

class FileSinkFull : public FileSinkTest, public testing::WithParamInterface<fill_case> {
  protected:
    void SetUp() override {
        FileSinkTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::string why;
        if (!enter_private_mounts(&why)) {
            GTEST_SKIP() << "no private mount namespace here: " << why;
        }
        disk = path("disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") == -1) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
        }
        mounted = true;
        log_path = disk + "/out.log";
        filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE(filler, -1);
    }

    void TearDown() override {
        file_sink_close(&sink);
        if (filler != -1) {
            close(filler);
        }
        if (mounted) {
            EXPECT_EQ(umount(disk.c_str()), 0) << std::strerror(errno);
        }
        FileSinkTest::TearDown();
    }

    // Takes every free page of the file system.
    void fill() {
        static const std::string block(65536, 'f');
        for (;;) {
            ssize_t put = write(filler, block.data(), block.size());
            if (put == -1) {
                ASSERT_EQ(errno, ENOSPC);
                return;
            }
        }
    }

    void free_pages(off_t pages) {
        off_t size = lseek(filler, 0, SEEK_END);
        ASSERT_EQ(ftruncate(filler, size > pages * 4096 ? size - pages * 4096 : 0), 0);
    }

    std::string disk;
    int filler = -1;
    bool mounted = false;
};

// Numbered so that each is told from the others by its first bytes.
std::string make_piece(size_t number, size_t length, bool newline) {
    char head[16];
    std::snprintf(head, sizeof head, "#%06zu:", number);
    std::string piece = head;
    piece.resize(length - (newline ? 1 : 0), static_cast<char>('a' + number % 26));
    if (newline) {
        piece += '\n';
    }
    return piece;
}

struct match {
    long missing = 0;   // pieces not in the file whole
    long fragments = 0; // of those, the ones whose start stayed, ended by a newline
};

// Walks the file from `*at` over `pieces`: each is found whole or is
// missing. With fragments allowed, a missing piece may have left its start
// there, ended by a newline. Anything else at `*at` stops the walk short of
// the file's end, which the caller sees.
match match_pieces(const std::string &file, size_t *at, const std::vector<std::string> &pieces,
                   bool fragments_allowed) {
    match m;
    for (const std::string &piece : pieces) {
        if (file.compare(*at, piece.size(), piece) == 0) {
            *at += piece.size();
            continue;
        }
        ++m.missing;
        size_t newline = file.find('\n', *at);
        size_t length = newline - *at;
        if (fragments_allowed && newline != std::string::npos && length > 0 &&
            length < piece.size() && piece.compare(0, length, file, *at, length) == 0) {
            *at = newline + 1;
            ++m.fragments;
        }
    }
    return m;
}

TEST_P(FileSinkFull, FullDiskLeavesWholePiecesOnly) {
    const fill_case &c = GetParam();
    bool fragments = c.kind == file_kind::append_only;
    ASSERT_EQ(file_sink_start(&sink, log_path.c_str()), 0) << std::strerror(errno);
    if (fragments) {
        int flags = FS_APPEND_FL;
        int fd = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        int set = ioctl(fd, FS_IOC_SETFLAGS, &flags);
        int why = errno;
        close(fd);
        if (set == -1) {
            GTEST_SKIP() << "no append-only attribute on tmpfs: " << std::strerror(why);
        }
    }

    std::mt19937 random(11);
    size_t number = 0;
    std::vector<std::string> all;
    size_t verified = 0;
    long failed_total = 0;
    long calls_failing = 0;
    long calls_resumed = 0;
    // One call's pieces: whole lines, now and then ended by a 4095-byte
    // piece without its newline.
    auto write_batch = [&](size_t *failed) {
        std::vector<std::string> pieces;
        size_t lines = 1 + random() % 8;
        for (size_t i = 0; i < lines; ++i) {
            pieces.push_back(make_piece(number++, 10 + random() % 700, true));
        }
        if (random() % 6 == 0) {
            pieces.push_back(make_piece(number++, 4095, false));
        }
        std::string joined;
        for (const std::string &piece : pieces) {
            joined += piece;
        }
        int error = 0;
        *failed = write_pieces(&sink, joined.data(), joined.size(), &error);
        if (*failed != 0) {
            EXPECT_EQ(error, ENOSPC) << std::strerror(error);
            ++calls_failing;
        } else {
            EXPECT_EQ(error, 0);
        }
        failed_total += static_cast<long>(*failed);
        all.insert(all.end(), pieces.begin(), pieces.end());
        // A plain file is checked after every call: each of its pieces is
        // there whole or counted, and the file ends after the last one.
        if (!fragments) {
            std::string file = read_file(log_path);
            match m = match_pieces(file, &verified, pieces, false);
            EXPECT_EQ(m.missing, static_cast<long>(*failed)) << "after piece " << number;
            EXPECT_EQ(verified, file.size()) << "the file ends in part of a piece";
        }
    };

    for (int cycle = 0; cycle < 8 && !HasFailure(); ++cycle) {
        fill();
        free_pages(static_cast<off_t>(random() % 3));
        size_t failed = 0;
        for (int batch = 0; batch < 60 && calls_failing < 3L * (cycle + 1); ++batch) {
            write_batch(&failed);
        }
        ASSERT_EQ(ftruncate(filler, 0), 0);
        for (int batch = 0; batch < 5; ++batch) {
            write_batch(&failed);
            EXPECT_EQ(failed, 0u) << "writing did not resume once space was back";
            calls_resumed += failed == 0;
        }
    }
    EXPECT_GE(calls_failing, 8) << "the disk never filled: the test shows nothing";
    EXPECT_EQ(calls_resumed, 40);

    std::string file = read_file(log_path);
    size_t at = 0;
    match m = match_pieces(file, &at, all, fragments);
    EXPECT_EQ(at, file.size()) << "the file holds something that is no piece, or a glued one";
    if (fragments) {
        // A fragment short of only its newline becomes its whole piece once
        // the newline that ends it goes in, so it may be counted and whole.
        EXPECT_LE(m.missing, failed_total);
        EXPECT_GE(m.missing + 2, failed_total);
        EXPECT_GT(m.fragments, 0) << "no write was ever cut: the test shows nothing";
    } else {
        EXPECT_EQ(m.missing, failed_total);
    }
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FileSinkFull, testing::ValuesIn(fill_cases), case_name());

} // namespace
