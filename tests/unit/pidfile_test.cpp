// The pidfile layer with real processes: who holds a file, what a refused
// opener learns, what the file says, and what removal touches.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "platform/pidfile.h"

namespace {

// What a pidfile_open in another process came back with.
struct open_result {
    bool opened = false;
    int error = 0;
    pid_t other_pid = 0;
};

const pid_t UNTOUCHED = -7;

ssize_t read_full(int fd, void *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, static_cast<char *>(buffer) + done, size - done);
        if (got == -1 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

void write_full(int fd, const void *buffer, size_t size) {
    if (write(fd, buffer, size) != static_cast<ssize_t>(size)) {
        _exit(90);
    }
}

// A process that holds a pidfile until released. It takes the lock, then
// writes its pid only when asked (or at once), and says so over a pipe.
struct holder {
    pid_t pid = -1;
    int to_holder = -1;   // 'w': pidfile_write; close: remove nothing, exit
    int from_holder = -1; // one byte per step done
};

holder start_holder(const std::string &path, bool write_at_once) {
    int down[2], up[2];
    if (pipe(down) == -1 || pipe(up) == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        pid_t other = 0;
        pidfh *handle = pidfile_open(path.c_str(), 0600, &other);
        char ok = handle != nullptr ? 'L' : 'F';
        if (handle != nullptr && write_at_once && pidfile_write(handle) == -1) {
            ok = 'F';
        }
        write_full(up[1], &ok, 1);
        char command;
        while (read_full(down[0], &command, 1) == 1) {
            char done = pidfile_write(handle) == 0 ? 'W' : 'F';
            write_full(up[1], &done, 1);
        }
        // Ends holding the file, like a process that died: the file stays.
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    holder h{pid, down[1], up[0]};
    char ok = 0;
    EXPECT_EQ(read_full(h.from_holder, &ok, 1), 1);
    EXPECT_EQ(ok, 'L') << "the holder could not take " << path;
    return h;
}

void holder_write(holder &h) {
    char command = 'w', done = 0;
    write_full(h.to_holder, &command, 1);
    ASSERT_EQ(read_full(h.from_holder, &done, 1), 1);
    ASSERT_EQ(done, 'W');
}

void stop_holder(holder &h) {
    if (h.pid <= 0) {
        return;
    }
    close(h.to_holder);
    close(h.from_holder);
    int status = 0;
    waitpid(h.pid, &status, 0);
    h.pid = -1;
}

// Forks a process that tries the file once and reports.
pid_t start_opener(const std::string &path, int *result_fd) {
    int fds[2];
    if (pipe(fds) == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        open_result r;
        r.other_pid = UNTOUCHED;
        pidfh *handle = pidfile_open(path.c_str(), 0600, &r.other_pid);
        r.opened = handle != nullptr;
        r.error = handle != nullptr ? 0 : errno;
        write_full(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    *result_fd = fds[0];
    return pid;
}

open_result finish_opener(pid_t pid, int result_fd) {
    open_result r;
    EXPECT_EQ(read_full(result_fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
    close(result_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

open_result open_elsewhere(const std::string &path) {
    int fd = -1;
    pid_t pid = start_opener(path, &fd);
    return finish_opener(pid, fd);
}

std::string pid_line(pid_t pid) {
    return std::to_string(pid) + "\n";
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the process sleeps in a timed wait: the opener polling a file
// that is held but still empty.
bool sleeping_in_poll(pid_t pid) {
    std::string syscall = read_file("/proc/" + std::to_string(pid) + "/syscall");
    if (!syscall.empty()) {
        // nanosleep and clock_nanosleep on x86-64 and on arm64.
        long number = std::strtol(syscall.c_str(), nullptr, 10);
        return number == 35 || number == 230 || number == 101 || number == 115;
    }
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

class Pidfile : public testing::Test {
  protected:
    void SetUp() override {
        // Processes whose parent exits come back here to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        old_umask = umask(022);
        char templ[] = "/tmp/ravlet-pidfile-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
        dir = templ;
        file = dir + "/test.pid";
    }
    void TearDown() override {
        for (holder &h : holders) {
            stop_holder(h);
        }
        for (pid_t pid : strays) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        umask(old_umask);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    holder &hold(const std::string &path, bool write_at_once = true) {
        holders.push_back(start_holder(path, write_at_once));
        return holders.back();
    }

    std::string dir;
    std::string file;
    std::deque<holder> holders; // references to its elements stay valid
    std::vector<pid_t> strays;  // killed in TearDown when a test stops early
    mode_t old_umask = 0;
};

TEST_F(Pidfile, CreatesWithModeAndWritesPidAndNewline) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0) << "nothing is written before pidfile_write";
    ASSERT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid()));
    EXPECT_EQ(other, UNTOUCHED);
    pidfile_remove(handle);
}

TEST_F(Pidfile, SecondProcessIsRefusedAndLearnsTheHolder) {
    holder &h = hold(file);
    ino_t before = inode_of(file);
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST) << std::strerror(r.error);
    EXPECT_EQ(r.other_pid, h.pid);
    // The refusal leaves the holder's file as it was.
    EXPECT_EQ(read_file(file), pid_line(h.pid));
    EXPECT_EQ(inode_of(file), before);
}

TEST_F(Pidfile, SameProcessSecondOpenIsRefusedToo) {
    pid_t other = UNTOUCHED;
    pidfh *first = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(pidfile_write(first), 0);
    pidfh *second = pidfile_open(file.c_str(), 0600, &other);
    int error = errno;
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(other, getpid());
    EXPECT_EQ(read_file(file), pid_line(getpid()));
    pidfile_remove(first);
}

TEST_F(Pidfile, LockSurvivesAForkWhoseParentExits) {
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t parent = fork();
    if (parent == 0) {
        close(report[0]);
        close(release[1]);
        pid_t other = 0;
        pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
        if (handle == nullptr) {
            _exit(2);
        }
        pid_t detached = fork();
        if (detached == 0) {
            pidfile_write(handle);
            pid_t self = getpid();
            write_full(report[1], &self, sizeof self);
            char byte;
            read_full(release[0], &byte, 1);
            _exit(0);
        }
        // The parent ends without touching the handle, as the invoker does.
        _exit(0);
    }
    close(report[1]);
    close(release[0]);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_t detached = 0;
    ASSERT_EQ(read_full(report[0], &detached, sizeof detached),
              static_cast<ssize_t>(sizeof detached));
    strays.push_back(detached);

    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, detached);

    // Once the detached process is gone, its file is free to be taken.
    close(release[1]);
    ASSERT_EQ(waitpid(detached, &status, 0), detached);
    strays.clear();
    close(report[0]);
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    pidfile_remove(handle);
}

TEST_F(Pidfile, RewrittenWholeLeavingNoTail) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    // A longer id than any live one, as if written by an earlier child.
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char longer[] = "12345678901234\n";
    ASSERT_EQ(write(fd, longer, sizeof longer - 1), static_cast<ssize_t>(sizeof longer - 1));
    close(fd);
    ASSERT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid()));
    ASSERT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid())) << "a second write appends";
    pidfile_remove(handle);
}

TEST_F(Pidfile, ForkedChildOverwritesAndTheParentStillHolds) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write(handle), 0);
    pid_t kid = fork();
    if (kid == 0) {
        _exit(pidfile_write(handle) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(file), pid_line(kid));
    // The child's end closed its copy of the descriptor, not the lock.
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, kid);
    pidfile_remove(handle);
}

TEST_F(Pidfile, OpenerWaitsForAHolderThatHasNotWrittenYet) {
    holder &h = hold(file, false);
    int result_fd = -1;
    pid_t opener = start_opener(file, &result_fd);
    strays.push_back(opener);
    // Only once the opener has found the file empty and is polling.
    ASSERT_TRUE(wait_until([&] { return sleeping_in_poll(opener); }, 10s));
    holder_write(h);
    open_result r = finish_opener(opener, result_fd);
    strays.clear();
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST) << std::strerror(r.error);
    EXPECT_EQ(r.other_pid, h.pid);
}

TEST_F(Pidfile, HolderThatNeverWritesIsNotNamed) {
    hold(file, false);
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_NE(r.error, EEXIST) << "reported a holder whose pid was never read";
    EXPECT_NE(r.error, 0);
    EXPECT_EQ(r.other_pid, UNTOUCHED);
    EXPECT_EQ(read_file(file), "");
    EXPECT_TRUE(file_exists(file));
}

TEST_F(Pidfile, DeadHoldersFileIsTakenOver) {
    const std::string leftovers[] = {"999999999\n", pid_line(getpid()), "not a pid\n", ""};
    for (const std::string &content : leftovers) {
        write_file(file, content);
        pid_t other = UNTOUCHED;
        pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
        ASSERT_NE(handle, nullptr) << "left: \"" << content << "\": " << std::strerror(errno);
        EXPECT_EQ(other, UNTOUCHED);
        ASSERT_EQ(pidfile_write(handle), 0);
        EXPECT_EQ(read_file(file), pid_line(getpid())) << "left: \"" << content << "\"";
        pidfile_remove(handle);
    }
}

TEST_F(Pidfile, SymlinkAtThePathIsRefused) {
    std::string target = dir + "/precious";
    write_file(target, "precious content\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    std::string missing = dir + "/not-there";
    struct link_case {
        const char *label;
        std::string points_to;
    };
    const link_case cases[] = {{"to a file", target}, {"dangling", missing}};
    for (const link_case &c : cases) {
        unlink(file.c_str());
        ASSERT_EQ(symlink(c.points_to.c_str(), file.c_str()), 0);
        pid_t other = UNTOUCHED;
        errno = 0;
        pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
        int error = errno;
        EXPECT_EQ(handle, nullptr) << c.label;
        EXPECT_EQ(error, ELOOP) << c.label << ": " << std::strerror(error);
        EXPECT_EQ(other, UNTOUCHED) << c.label;
        pidfile_remove(handle);
    }
    EXPECT_EQ(read_file(target), "precious content\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(file_exists(missing)) << "the dangling link's target was created";
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Pidfile, MissingDirectoryIsAnOrdinaryError) {
    pid_t other = UNTOUCHED;
    std::string path = dir + "/no/such/dir/test.pid";
    pidfh *handle = pidfile_open(path.c_str(), 0600, &other);
    int error = errno;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(error, ENOENT) << std::strerror(error);
    EXPECT_EQ(other, UNTOUCHED);
}

TEST_F(Pidfile, DescriptorsCloseOnExec) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    int seen = 0;
    DIR *fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent *entry = readdir(fds)) {
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) {
            continue;
        }
        target[len] = '\0';
        if (std::string(target).rfind(dir, 0) != 0) {
            continue;
        }
        seen++;
        int flags = fcntl(std::atoi(entry->d_name), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor on " << target;
    }
    closedir(fds);
    EXPECT_GE(seen, 1) << "no descriptor on the pidfile found";
    pidfile_remove(handle);
}

TEST_F(Pidfile, RemoveDeletesTheFileAndReleasesIt) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write(handle), 0);
    EXPECT_EQ(pidfile_remove(handle), 0);
    EXPECT_FALSE(file_exists(file));
    open_result r = open_elsewhere(file);
    EXPECT_TRUE(r.opened) << std::strerror(r.error);
}

TEST_F(Pidfile, RemoveFindsARelativePathAfterChdir) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    char *old_cwd = getcwd(nullptr, 0);
    ASSERT_NE(old_cwd, nullptr);
    const char *relative[] = {"bare.pid", "sub/nested.pid", "./sub/../dotted.pid"};
    const char *where[] = {"bare.pid", "sub/nested.pid", "dotted.pid"};
    for (size_t i = 0; i < 3; i++) {
        ASSERT_EQ(chdir(dir.c_str()), 0);
        pid_t other = UNTOUCHED;
        pidfh *handle = pidfile_open(relative[i], 0600, &other);
        ASSERT_NE(handle, nullptr) << relative[i] << ": " << std::strerror(errno);
        ASSERT_EQ(pidfile_write(handle), 0);
        // Where a detached process with -c stands when it removes its files.
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_EQ(pidfile_remove(handle), 0) << relative[i] << ": " << std::strerror(errno);
        EXPECT_FALSE(file_exists(dir + "/" + where[i])) << relative[i];
    }
    EXPECT_EQ(chdir(old_cwd), 0);
    std::free(old_cwd);
}

TEST_F(Pidfile, RemoveLeavesAFileThatReplacedOurs) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write(handle), 0);
    std::string replacement = dir + "/replacement";
    write_file(replacement, "someone else's\n");
    ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0);
    pidfile_remove(handle);
    EXPECT_EQ(read_file(file), "someone else's\n");
}

TEST_F(Pidfile, NullHandlesAreAccepted) {
    errno = 0;
    EXPECT_EQ(pidfile_write(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pidfile_remove(nullptr), 0);
}

} // namespace
