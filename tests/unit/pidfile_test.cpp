// The pidfile layer with real processes: who holds a file, what a refused
// opener learns, which files are adopted and how, what the file says, and
// what removal touches.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"
#include "platform/pidfile.h"
#include "relay/file_sink.h"

namespace {

// What a pidfile_open in another process came back with.
struct open_result {
    bool opened = false;
    int error = 0;
    pid_t other_pid = 0;
};

const pid_t UNTOUCHED = -7;
// A user that is not the one running the tests (nobody).
const uid_t OTHER_USER = 65534;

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
    int to_holder = -1;   // 'w': pidfile_write_pid; close: remove nothing, exit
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
        if (handle != nullptr && write_at_once && pidfile_write_pid(handle, getpid()) == -1) {
            ok = 'F';
        }
        write_full(up[1], &ok, 1);
        char command;
        while (read_full(down[0], &command, 1) == 1) {
            char done = pidfile_write_pid(handle, getpid()) == 0 ? 'W' : 'F';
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

// Forks a process that tries the file once and reports; as `user` when
// that is given (the caller must be root).
pid_t start_opener(const std::string &path, int *result_fd, uid_t user = 0) {
    int fds[2];
    if (pipe(fds) == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (user != 0 &&
            (setgroups(0, nullptr) == -1 || setgid(user) == -1 || setuid(user) == -1)) {
            _exit(91);
        }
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

open_result open_elsewhere(const std::string &path, uid_t user = 0) {
    int fd = -1;
    pid_t pid = start_opener(path, &fd, user);
    return finish_opener(pid, fd);
}

// How a process that locks a file with flock(2) itself, as any program
// might, goes on holding it.
enum lock_handoff {
    KEEPS_IT,          // the process that took the lock holds it
    PASSES_IT_ON,      // it forks, and the child holds it after the locker ended
    PASSES_IT_ON_LIVES // it forks, closes its own copy, and lives on
};

struct flock_holder {
    pid_t locker = -1; // took the lock
    pid_t holder = -1; // holds it now
};

[[noreturn]] void wait_to_be_killed() {
    for (;;) {
        pause();
    }
}

flock_holder start_flock_holder(const std::string &path, lock_handoff how) {
    int report[2];
    if (pipe(report) == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t locker = fork();
    if (locker == 0) {
        close(report[0]);
        int fd = open(path.c_str(), O_RDWR);
        if (fd == -1 || flock(fd, LOCK_EX | LOCK_NB) == -1) {
            _exit(90);
        }
        pid_t holder = getpid();
        if (how != KEEPS_IT) {
            holder = fork();
            if (holder == 0) {
                wait_to_be_killed();
            }
            close(fd);
        }
        write_full(report[1], &holder, sizeof holder);
        if (how == PASSES_IT_ON) {
            _exit(0);
        }
        wait_to_be_killed();
    }
    close(report[1]);
    flock_holder h{locker, -1};
    EXPECT_EQ(read_full(report[0], &h.holder, sizeof h.holder),
              static_cast<ssize_t>(sizeof h.holder))
        << "the holder could not lock " << path;
    close(report[0]);
    return h;
}

// A pid that no process has: one of ours, ended and reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

// Runs `body` in a child and returns its exit status, or -1 when it did not
// exit normally. For tests that change limits, users or mounts.
int status_of_child(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string pid_line(pid_t pid) {
    return std::to_string(pid) + "\n";
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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
    flock_holder hold_with_flock(const std::string &path, lock_handoff how) {
        flock_holder h = start_flock_holder(path, how);
        for (pid_t pid : {h.locker, h.holder}) {
            if (pid > 0 && std::find(strays.begin(), strays.end(), pid) == strays.end()) {
                strays.push_back(pid);
            }
        }
        if (how == PASSES_IT_ON) {
            // Reaped here, so that its pid is free: only its child holds on.
            waitpid(h.locker, nullptr, 0);
            strays.erase(std::find(strays.begin(), strays.end(), h.locker));
        }
        return h;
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
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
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
    ASSERT_EQ(pidfile_write_pid(first, getpid()), 0);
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
            pidfile_write_pid(handle, getpid());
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
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid()));
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid())) << "a second write appends";
    pidfile_remove(handle);
}

TEST_F(Pidfile, WrittenPidIsNamedWhileItLivesThenTheHolder) {
    // A supervisor holds the child pidfile, which names its child.
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t kid = fork();
    if (kid == 0) {
        close(release[1]);
        char byte;
        read_full(release[0], &byte, 1);
        _exit(0);
    }
    strays.push_back(kid);
    close(release[0]);
    ASSERT_EQ(pidfile_write_pid(handle, kid), 0);
    EXPECT_EQ(read_file(file), pid_line(kid));
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, kid);

    // Once the command has ended, its pid is nobody's: the holder is named.
    close(release[1]);
    ASSERT_EQ(waitpid(kid, nullptr, 0), kid);
    strays.clear();
    EXPECT_EQ(read_file(file), pid_line(kid));
    r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, getpid()) << "named the ended command " << kid;
    pidfile_remove(handle);
}

TEST_F(Pidfile, HolderThatHasNotWrittenYetIsNamedAtOnce) {
    holder &h = hold(file, false);
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST) << std::strerror(r.error);
    EXPECT_EQ(r.other_pid, h.pid);
    EXPECT_EQ(read_file(file), "");
    // Its pid, once written, names the same process.
    holder_write(h);
    r = open_elsewhere(file);
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, h.pid);
}

// A file held by a process that locked it itself, with content that names
// no live process: the process that holds the lock now is named, and never
// a pid that neither holds the file nor was written in it.
struct held_case {
    const char *label;
    std::string content; // "<dead>" stands for a pid that no process has
    lock_handoff how;
};

void PrintTo(const held_case &c, std::ostream *os) {
    *os << c.label;
}

class HeldElsewhere : public Pidfile, public testing::WithParamInterface<held_case> {};

TEST_P(HeldElsewhere, NamesTheProcessHoldingTheLock) {
    const held_case &c = GetParam();
    std::string content = c.content == "<dead>" ? pid_line(dead_pid()) : c.content;
    write_file(file, content);
    flock_holder h = hold_with_flock(file, c.how);
    ASSERT_GT(h.holder, 0);
    ino_t before = inode_of(file);
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EEXIST) << std::strerror(r.error);
    EXPECT_EQ(r.other_pid, h.holder) << "locker " << h.locker << ", holder " << h.holder;
    EXPECT_EQ(read_file(file), content) << "a refused opener changed the holder's file";
    EXPECT_EQ(inode_of(file), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldElsewhere,
    testing::Values(held_case{"empty", "", KEEPS_IT}, held_case{"junk", "not a pid\n", KEEPS_IT},
                    held_case{"no newline", "12", KEEPS_IT}, held_case{"zero", "0\n", KEEPS_IT},
                    held_case{"negative", "-4\n", KEEPS_IT},
                    held_case{"past int", "99999999999\n", KEEPS_IT},
                    held_case{"just a newline", "\n", KEEPS_IT},
                    held_case{"dead pid", "<dead>", KEEPS_IT},
                    // The kernel records the pid that took the lock, which
                    // here is gone or no longer holds it.
                    held_case{"locker ended, its child holds", "", PASSES_IT_ON},
                    held_case{"locker ended, child holds junk", "junk\n", PASSES_IT_ON},
                    held_case{"locker let go but lives", "", PASSES_IT_ON_LIVES}),
    [](const testing::TestParamInfo<held_case> &param) {
        std::string name;
        for (const char *p = param.param.label; *p != '\0'; p++) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST_F(Pidfile, HolderThatCannotBeExaminedIsNotNamed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to open as another user";
    }
    // The opener runs as another user, who owns the file but cannot look at
    // the descriptors of root's process holding it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    write_file(file, "");
    ASSERT_EQ(chown(file.c_str(), OTHER_USER, OTHER_USER), 0);
    hold_with_flock(file, KEEPS_IT);
    open_result r = open_elsewhere(file, OTHER_USER);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, EWOULDBLOCK) << std::strerror(r.error);
    EXPECT_EQ(r.other_pid, UNTOUCHED);
}

struct leftover_case {
    const char *label;
    std::string content;
};

void PrintTo(const leftover_case &c, std::ostream *os) {
    *os << c.label;
}

class Leftover : public Pidfile, public testing::WithParamInterface<leftover_case> {};

TEST_P(Leftover, DeadHoldersFileIsTakenOver) {
    write_file(file, GetParam().content);
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    EXPECT_EQ(other, UNTOUCHED);
    EXPECT_EQ(read_file(file), GetParam().content) << "changed before the first write";
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    EXPECT_EQ(read_file(file), pid_line(getpid()));
    pidfile_remove(handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, Leftover,
                         testing::Values(leftover_case{"dead_pid", "999999999\n"},
                                         leftover_case{"own_pid", pid_line(getpid())},
                                         leftover_case{"junk", "not a pid\n"},
                                         leftover_case{"empty", ""}),
                         [](const testing::TestParamInfo<leftover_case> &param) {
                             return std::string(param.param.label);
                         });

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whatever mode a file of ours had, it is the caller's from the first
// write on, and its own again when the start that adopted it fails.
class AdoptedMode : public Pidfile, public testing::WithParamInterface<mode_t> {};

TEST_P(AdoptedMode, BecomesTheGivenModeAtTheFirstWriteAndIsPutBackOnDiscard) {
    write_file(file, "1234\n");
    ASSERT_EQ(chmod(file.c_str(), GetParam()), 0);
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    EXPECT_EQ(mode_of(file), GetParam()) << "changed at the open";
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << "was " << GetParam();
    EXPECT_EQ(pidfile_discard(handle), 0) << std::strerror(errno);
    EXPECT_EQ(mode_of(file), GetParam());
    EXPECT_EQ(read_file(file), "1234\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, AdoptedMode,
                         testing::Values(0666, 0644, 0640, 0604, 0700, 0620, 04600, 01600),
                         [](const testing::TestParamInfo<mode_t> &param) {
                             char name[16];
                             std::snprintf(name, sizeof name, "mode_%04o", param.param);
                             return std::string(name);
                         });

// A new file is exactly the mode asked for, whatever the umask took away:
// one its own creator could not write would refuse the next start.
class CreatedMode : public Pidfile, public testing::WithParamInterface<mode_t> {};

TEST_P(CreatedMode, IsTheGivenModeWhateverTheUmask) {
    umask(GetParam());
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << "under umask " << GetParam();
    pidfile_remove(handle);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedMode, testing::Values(0277, 0777, 0177, 0),
                         [](const testing::TestParamInfo<mode_t> &param) {
                             char name[16];
                             std::snprintf(name, sizeof name, "umask_%04o", param.param);
                             return std::string(name);
                         });

// What a start that fails leaves: a file it created goes, a file that was
// there gets back its bytes, mode and times, however far it got.
struct discard_case {
    const char *name;
    bool existed;       // the file was there before the open
    int writes;         // pidfile_write calls before the discard
    bool cleared;       // then a pidfile_clear
    bool by_abandoning; // pidfile_abandon, in a process that never wrote
};

const discard_case DISCARDS[] = {
    {"created_unwritten", false, 0, false, false},
    {"created_written", false, 1, false, false},
    {"found_unwritten", true, 0, false, false},
    {"found_written", true, 1, false, false},
    {"found_written_twice_then_cleared", true, 2, true, false},
    {"created_abandoned", false, 1, false, true},
    {"found_abandoned_after_the_other_wrote", true, 1, false, true},
};

class Discard : public Pidfile, public testing::WithParamInterface<discard_case> {};

TEST_P(Discard, LeavesWhatWasThereAsItWas) {
    const discard_case &c = GetParam();
    const std::string bytes = "4242\nand a line of something else\n";
    const timespec long_ago = {1577836800, 0};
    if (c.existed) {
        write_file(file, bytes);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        const timespec times[2] = {long_ago, long_ago};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    if (c.by_abandoning) {
        // The process that shares the lock writes, and goes away without a
        // word; the one left never wrote.
        pid_t writer = fork();
        if (writer == 0) {
            _exit(pidfile_write_pid(handle, getpid()) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_file(file), pid_line(writer));
        EXPECT_EQ(pidfile_abandon(handle), 0) << std::strerror(errno);
    } else {
        for (int i = 0; i < c.writes; i++) {
            ASSERT_EQ(pidfile_write_pid(handle, 77 + i), 0);
        }
        if (c.cleared) {
            ASSERT_EQ(pidfile_clear(handle), 0);
        }
        EXPECT_EQ(pidfile_discard(handle), 0) << std::strerror(errno);
    }
    if (!c.existed) {
        EXPECT_FALSE(file_exists(file));
    } else {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(read_file(file), bytes);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_mtim.tv_sec, long_ago.tv_sec);
    }
    // And it is free: the lock went with the handle.
    open_result r = open_elsewhere(file);
    EXPECT_TRUE(r.opened) << std::strerror(r.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, Discard, testing::ValuesIn(DISCARDS), case_name());

// A file held by a live process is never put back over its writes.
TEST_F(Pidfile, AbandonLeavesAFileThatAnotherProcessStillHolds) {
    write_file(file, "old\n");
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << std::strerror(errno);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t sharer = fork();
    if (sharer == 0) {
        close(release[1]);
        if (pidfile_write_pid(handle, getpid()) != 0) {
            _exit(1);
        }
        char byte;
        read_full(release[0], &byte, 1);
        _exit(0);
    }
    strays.push_back(sharer);
    close(release[0]);
    ASSERT_TRUE(wait_until([&] { return read_file(file) == pid_line(sharer); }, 10s));
    EXPECT_EQ(pidfile_abandon(handle), 0);
    EXPECT_EQ(read_file(file), pid_line(sharer)) << "put back under a live holder";
    close(release[1]);
}

// No pidfile is that long, and it could not be put back whole.
TEST_F(Pidfile, FoundFileLongerThanAnyPidfileIsRefusedUntouched) {
    const std::string notes(4097, 'n');
    write_file(file, notes);
    pid_t other = UNTOUCHED;
    errno = 0;
    EXPECT_EQ(pidfile_open(file.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(read_file(file), notes);
    write_file(file, notes.substr(1));
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr) << "4096 bytes are kept: " << std::strerror(errno);
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    EXPECT_EQ(pidfile_discard(handle), 0);
    EXPECT_EQ(read_file(file), notes.substr(1));
}

TEST_F(Pidfile, HeldFileKeepsItsModeWhenRefused) {
    write_file(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    hold_with_flock(file, KEEPS_IT);
    EXPECT_EQ(open_elsewhere(file).error, EEXIST);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the refused opener changed the holder's file";
}

// --- What is refused, and left as it was -----------------------------------
//
// Entries at the path, or on the way to it, that are no file of ours: a
// pidfile or an output file opened there is refused with its errno before
// anything is locked, emptied, created or changed. A file of another user
// could have its pid rewritten (the pid root will kill), be held so that
// root names any pid its owner likes, or be read for what root logs; a
// second name may be a link to a file that is not ours at all; a link in
// the directory part owned by anyone else could point root anywhere.

enum opener {
    PIDFILE, // pidfile_open
    OUTPUT,  // file_sink_start
};

enum plant {
    FOREIGN_EMPTY,     // an empty file of another user, mode 0666
    FOREIGN_PID,       // the same, naming pid 1
    SECOND_NAME,       // a second name of a file of ours
    FIFO,              // a FIFO, mode 0644, nobody reading
    DIRECTORY,         // a directory
    LINK_TO_FILE,      // a symbolic link to a file of ours
    DANGLING_LINK,     // a symbolic link to nothing
    MISSING_DIRECTORY, // the directory part does not exist
    FOREIGN_DIR_LINK,  // the directory part is another user's link to a directory of ours
};

struct refusal_case {
    const char *name;
    opener who;
    plant what;
    bool held; // locked by a running process as well
    int error;
};

const refusal_case REFUSALS[] = {
    {"pidfile_foreign_empty", PIDFILE, FOREIGN_EMPTY, false, EPERM},
    {"pidfile_foreign_naming_pid_1", PIDFILE, FOREIGN_PID, false, EPERM},
    {"pidfile_foreign_held_naming_pid_1", PIDFILE, FOREIGN_PID, true, EPERM},
    {"pidfile_foreign_held_empty", PIDFILE, FOREIGN_EMPTY, true, EPERM},
    {"pidfile_second_name", PIDFILE, SECOND_NAME, false, EMLINK},
    {"pidfile_fifo", PIDFILE, FIFO, false, EINVAL},
    {"pidfile_directory", PIDFILE, DIRECTORY, false, EISDIR},
    {"pidfile_link_to_a_file", PIDFILE, LINK_TO_FILE, false, ELOOP},
    {"pidfile_dangling_link", PIDFILE, DANGLING_LINK, false, ELOOP},
    {"pidfile_missing_directory", PIDFILE, MISSING_DIRECTORY, false, ENOENT},
    {"pidfile_foreign_link_in_the_directory_part", PIDFILE, FOREIGN_DIR_LINK, false, ELOOP},
    {"output_foreign_empty", OUTPUT, FOREIGN_EMPTY, false, EPERM},
    {"output_foreign_with_content", OUTPUT, FOREIGN_PID, false, EPERM},
    {"output_second_name", OUTPUT, SECOND_NAME, false, EMLINK},
    // Nobody reads it, so the open itself fails rather than block.
    {"output_fifo", OUTPUT, FIFO, false, ENXIO},
    {"output_directory", OUTPUT, DIRECTORY, false, EISDIR},
    {"output_link_to_a_file", OUTPUT, LINK_TO_FILE, false, ELOOP},
    {"output_dangling_link", OUTPUT, DANGLING_LINK, false, ELOOP},
    {"output_missing_directory", OUTPUT, MISSING_DIRECTORY, false, ENOENT},
    {"output_foreign_link_in_the_directory_part", OUTPUT, FOREIGN_DIR_LINK, false, ELOOP},
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

bool needs_other_user(plant what) {
    return what == FOREIGN_EMPTY || what == FOREIGN_PID || what == FOREIGN_DIR_LINK;
}

// Every entry under `top`, in order: its name, type, mode, owner, link
// count, and its content or where it points. FIFOs are not opened.
std::string tree_state(const std::string &top) {
    std::string state;
    DIR *dir = opendir(top.c_str());
    if (dir == nullptr) {
        return "<unreadable " + top + ">";
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string at = top + "/" + name;
        struct stat st {};
        if (lstat(at.c_str(), &st) == -1) {
            continue;
        }
        state += at + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                 std::to_string(st.st_nlink) + ": ";
        if (S_ISREG(st.st_mode)) {
            state += read_file(at);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink(at.c_str(), target, sizeof target);
            state += std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            state += "{\n" + tree_state(at) + "}";
        }
        state += "\n";
    }
    return state;
}

class Refusal : public Pidfile, public testing::WithParamInterface<refusal_case> {
  protected:
    // Puts the case's entry in place; returns the path to open.
    std::string plant_it(const refusal_case &c) {
        std::string ours = dir + "/precious";
        write_file(ours, "precious content\n");
        chmod(ours.c_str(), 0644);
        switch (c.what) {
        case FOREIGN_EMPTY:
        case FOREIGN_PID:
            write_file(file, c.what == FOREIGN_PID ? "1\n" : "");
            EXPECT_EQ(chmod(file.c_str(), 0666), 0);
            EXPECT_EQ(chown(file.c_str(), OTHER_USER, OTHER_USER), 0);
            break;
        case SECOND_NAME:
            EXPECT_EQ(link(ours.c_str(), file.c_str()), 0);
            break;
        case FIFO:
            EXPECT_EQ(mkfifo(file.c_str(), 0644), 0);
            EXPECT_EQ(chmod(file.c_str(), 0644), 0);
            break;
        case DIRECTORY:
            EXPECT_EQ(mkdir(file.c_str(), 0700), 0);
            break;
        case LINK_TO_FILE:
            EXPECT_EQ(symlink(ours.c_str(), file.c_str()), 0);
            break;
        case DANGLING_LINK:
            EXPECT_EQ(symlink((dir + "/not-there").c_str(), file.c_str()), 0);
            break;
        case MISSING_DIRECTORY:
            return dir + "/no/such/dir/test.pid";
        case FOREIGN_DIR_LINK: {
            std::string real = dir + "/real";
            std::string link = dir + "/run";
            EXPECT_EQ(mkdir(real.c_str(), 0755), 0);
            write_file(real + "/test.pid", "precious content\n");
            EXPECT_EQ(symlink(real.c_str(), link.c_str()), 0);
            EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
            return link + "/test.pid";
        }
        }
        return file;
    }
};

TEST_P(Refusal, IsRefusedWithItsErrnoAndLeftAsItWas) {
    const refusal_case &c = GetParam();
    if (needs_other_user(c.what) && geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    std::string at = plant_it(c);
    ASSERT_FALSE(HasFailure());
    if (c.held) {
        hold_with_flock(file, KEEPS_IT);
    }
    std::string before = tree_state(dir);
    pid_t other = UNTOUCHED;
    errno = 0;
    bool opened = false;
    int error = 0;
    if (c.who == PIDFILE) {
        pidfh *handle = pidfile_open(at.c_str(), 0600, &other);
        error = errno;
        opened = handle != nullptr;
        pidfile_remove(handle);
    } else {
        file_sink sink;
        opened = file_sink_start(&sink, at.c_str()) == 0;
        error = errno;
        if (!opened) {
            EXPECT_EQ(sink.state, FILE_NONE);
            EXPECT_EQ(sink.fd, -1);
            EXPECT_EQ(sink.where.dir_fd, -1) << "the directory was kept after a refusal";
        }
        file_sink_close(&sink);
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(other, UNTOUCHED) << "named a pid from a file that is not ours";
    EXPECT_EQ(tree_state(dir), before) << "the refused open changed, created or removed something";
}

INSTANTIATE_TEST_SUITE_P(Planted, Refusal, testing::ValuesIn(REFUSALS), case_name());

// A link in the directory part that root or the caller made says where the
// caller meant: /var/run to /run. The file is opened, and removed, through
// where it led at the open, even once the link points elsewhere.
struct followed_case {
    const char *name;
    opener who;
};

const followed_case FOLLOWED[] = {{"pidfile", PIDFILE}, {"output", OUTPUT}};

class OwnLink : public Pidfile, public testing::WithParamInterface<followed_case> {};

TEST_P(OwnLink, InTheDirectoryPartIsFollowedOnceAtTheOpen) {
    const followed_case &c = GetParam();
    std::string real = dir + "/real";
    std::string elsewhere = dir + "/elsewhere";
    std::string link = dir + "/run";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string at = link + "/test.pid";
    pid_t other = UNTOUCHED;
    pidfh *handle = nullptr;
    file_sink sink;
    if (c.who == PIDFILE) {
        handle = pidfile_open(at.c_str(), 0600, &other);
        ASSERT_NE(handle, nullptr) << std::strerror(errno);
    } else {
        ASSERT_EQ(file_sink_start(&sink, at.c_str()), 0) << std::strerror(errno);
    }
    EXPECT_TRUE(file_exists(real + "/test.pid"));
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    if (c.who == PIDFILE) {
        EXPECT_EQ(pidfile_remove(handle), 0);
        EXPECT_FALSE(file_exists(real + "/test.pid")) << "removal went through the new link";
    } else {
        ASSERT_EQ(rename((real + "/test.pid").c_str(), (real + "/test.pid.1").c_str()), 0);
        EXPECT_EQ(file_sink_reopen(&sink), 0) << std::strerror(errno);
        EXPECT_TRUE(file_exists(real + "/test.pid")) << "the reopen went through the new link";
        file_sink_close(&sink);
    }
    EXPECT_FALSE(file_exists(elsewhere + "/test.pid"));
}

INSTANTIATE_TEST_SUITE_P(Openers, OwnLink, testing::ValuesIn(FOLLOWED), case_name());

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
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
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
        ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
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
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    std::string replacement = dir + "/replacement";
    write_file(replacement, "someone else's\n");
    ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0);
    pidfile_remove(handle);
    EXPECT_EQ(read_file(file), "someone else's\n");
}

TEST_F(Pidfile, WritePidWritesTheGivenPidWhole) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    for (pid_t pid : {4194304, 1, 2147483647, 77}) {
        ASSERT_EQ(pidfile_write_pid(handle, pid), 0) << std::strerror(errno);
        EXPECT_EQ(read_file(file), pid_line(pid)) << "after writing " << pid;
    }
    pidfile_remove(handle);
}

TEST_F(Pidfile, WritePidRefusesWhatIsNoPid) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    for (pid_t pid : {0, -1, -2147483647 - 1}) {
        errno = 0;
        EXPECT_EQ(pidfile_write_pid(handle, pid), -1) << pid;
        EXPECT_EQ(errno, EINVAL) << pid;
    }
    EXPECT_EQ(read_file(file), pid_line(getpid())) << "a refused pid touched the file";
    errno = 0;
    EXPECT_EQ(pidfile_write_pid(nullptr, getpid()), -1);
    EXPECT_EQ(errno, EINVAL);
    pidfile_remove(handle);
}

TEST_F(Pidfile, WriteCutShortLeavesTheFileEmpty) {
    // A file size limit of 3 bytes lets the first write through in part and
    // refuses the rest with EFBIG.
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write_pid(handle, getpid()), 0);
    int status = status_of_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{3, 3};
        if (setrlimit(RLIMIT_FSIZE, &limit) == -1) {
            return 10;
        }
        errno = 0;
        if (pidfile_write_pid(handle, 123456) != -1) {
            return 11;
        }
        return errno == EFBIG ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "10: setrlimit, 11: reported success, 12: another errno";
    EXPECT_EQ(read_file(file), "") << "left part of a pid";
    EXPECT_TRUE(file_exists(file));
    pidfile_remove(handle);
}

TEST_F(Pidfile, FullFileSystemComesThroughAsEnospc) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    std::string small = dir + "/small";
    // In a child, so that the mount lives in a namespace of its own.
    int status = status_of_child([&] {
        std::string why;
        if (!mount_private_tmpfs(small, "4k", &why)) {
            return 77;
        }
        std::string path = small + "/test.pid";
        pid_t other = UNTOUCHED;
        pidfh *handle = pidfile_open(path.c_str(), 0600, &other);
        if (handle == nullptr) {
            return 10;
        }
        // Fill every block, so that the pid has no room.
        int filler = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[512] = {};
        while (filler != -1 && write(filler, block, sizeof block) > 0) {
        }
        errno = 0;
        if (pidfile_write_pid(handle, 123456) != -1) {
            return 11;
        }
        if (errno != ENOSPC) {
            return 12;
        }
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && st.st_size == 0 ? 0 : 13;
    });
    if (status == 77) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    EXPECT_EQ(status, 0) << "10: open, 11: reported success, 12: another errno, 13: not empty";
}

TEST_F(Pidfile, ClearEmptiesButKeepsTheFileAndItsLock) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(pidfile_write_pid(handle, 4242), 0);
    ino_t before = inode_of(file);
    ASSERT_EQ(pidfile_clear(handle), 0) << std::strerror(errno);
    EXPECT_TRUE(file_exists(file));
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(inode_of(file), before);
    open_result r = open_elsewhere(file);
    EXPECT_FALSE(r.opened) << "clearing let the lock go";
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.other_pid, getpid());
    // Written again after a clear, it holds just the new pid.
    ASSERT_EQ(pidfile_write_pid(handle, 77), 0);
    EXPECT_EQ(read_file(file), "77\n");
    pidfile_remove(handle);
    EXPECT_EQ(pidfile_clear(nullptr), 0);
}

TEST_F(Pidfile, FdIsTheLockedFile) {
    pid_t other = UNTOUCHED;
    pidfh *handle = pidfile_open(file.c_str(), 0600, &other);
    ASSERT_NE(handle, nullptr);
    int fd = pidfile_fd(handle);
    ASSERT_GE(fd, 0);
    struct stat open_file {
    }, named{};
    ASSERT_EQ(fstat(fd, &open_file), 0);
    ASSERT_EQ(stat(file.c_str(), &named), 0);
    EXPECT_EQ(open_file.st_dev, named.st_dev);
    EXPECT_EQ(open_file.st_ino, named.st_ino);
    // It is the description holding the lock: taking it again there works,
    // while another description is refused.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    int second = open(file.c_str(), O_RDONLY);
    ASSERT_GE(second, 0);
    EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), -1);
    close(second);
    pidfile_remove(handle);
    EXPECT_EQ(pidfile_fd(nullptr), -1);
}

} // namespace
