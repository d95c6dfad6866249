// The promises kept at the edges of a start: files that were there before a
// failed start, the modes of the files ravlet creates, standard streams that
// were closed, descriptors that no /proc lists, and the status query -Q.
// Where the case needs a start that E2ETest::run cannot make (a namespace
// without /dev/null or /proc, a closed standard error, another user, a
// system call refused), ravlet is started from a child prepared for it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

struct file_facts {
    bool exists = false;
    std::string bytes;
    mode_t mode = 0;
    timespec mtime{};
};

file_facts facts_of(const std::string &at) {
    file_facts facts;
    struct stat st {};
    if (lstat(at.c_str(), &st) == 0) {
        facts.exists = true;
        facts.bytes = read_file(at);
        facts.mode = st.st_mode & 07777;
        facts.mtime = st.st_mtim;
    }
    return facts;
}

mode_t mode_of(const std::string &at) {
    return facts_of(at).mode;
}

// A file as a user of an earlier run left it: its bytes, its mode, and a
// time of modification far in the past.
void leave_file(const std::string &at, const std::string &bytes, mode_t mode) {
    write_file(at, bytes);
    ASSERT_EQ(chmod(at.c_str(), mode), 0) << std::strerror(errno);
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), times, 0), 0) << std::strerror(errno);
}

class Edges : public E2ETest {
  protected:
    // Runs ravlet from a child that `prepare` sets up after its standard
    // streams, its directory and its descriptors are in place (none above
    // 2 but those in `keep_open`), just before the exec; a `prepare` that
    // returns false ends the child with 125. Waits for the invoker as run()
    // does.
    ravlet_run run_prepared(const std::vector<std::string> &args,
                            const std::function<bool()> &prepare,
                            const std::vector<int> &keep_open = {}) {
        run_count++;
        ravlet_run result;
        result.out_path = path("ravlet.stdout." + std::to_string(run_count));
        result.err_path = path("ravlet.stderr." + std::to_string(run_count));
        std::vector<std::string> words = concat({ravlet_binary()}, args);
        std::vector<char *> argv = argv_of(words);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(result.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(result.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in == -1 || out == -1 || err == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 ||
                dup2(err, 2) == -1 || chdir(dir.c_str()) == -1) {
                _exit(125);
            }
            for (int fd = 3; fd < 1024; fd++) {
                if (std::find(keep_open.begin(), keep_open.end(), fd) == keep_open.end()) {
                    close(fd);
                }
            }
            if (!prepare()) {
                _exit(125);
            }
            execv(argv[0], argv.data());
            _exit(125);
        }
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "ravlet's invoker did not return within the limit";
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_file(result.out_path);
        result.err = read_file(result.err_path);
        return result;
    }

    // The processes started from the test that still run a while after the
    // invoker has returned, other than the one a case keeps on purpose. A
    // process that has closed the channel the invoker waits on may not
    // have ended quite yet.
    std::vector<pid_t> running_besides(pid_t kept) {
        std::vector<pid_t> left;
        wait_until(
            [&] {
                left.clear();
                for (pid_t pid : live_children()) {
                    if (pid != kept) {
                        left.push_back(pid);
                    }
                }
                return left.empty();
            },
            5s);
        return left;
    }
};

// In the child of run_prepared: a mount namespace of its own, where mounts
// reach nothing of the machine's.
bool private_mounts() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether this machine lets a test make its own mount namespace and mount
// there; the reason in *why when not.
bool namespaces_allowed(std::string *why) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(private_mounts() && mount("tmpfs", "/mnt", "tmpfs", 0, "size=4k") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!exited_with(status, 0)) {
        *why = "unshare or mount is refused here";
        return false;
    }
    return true;
}

// ---- A failed start leaves every file that was there as it was ---------------

struct kept_case {
    const char *name;
    // "{dir}" stands for the test's directory. pre.c.pid and pre.s.pid are
    // there before the start; held.pid is held by a running supervisor.
    std::vector<std::string> args;
    int status;
    bool hold_first;
};

void PrintTo(const kept_case &c, std::ostream *os) {
    *os << c.name;
}

const kept_case KEPT[] = {
    {"command_not_found",
     {"-f", "-P", "pre.s.pid", "-p", "pre.c.pid", "{dir}/no/such/command"},
     127,
     false},
    {"command_not_executable", {"-P", "pre.s.pid", "-p", "pre.c.pid", "{dir}/plain"}, 126, false},
    {"foreground_command_not_found",
     {"-F", "-f", "-P", "pre.s.pid", "-p", "pre.c.pid", "{dir}/no/such/command"},
     127,
     false},
    {"other_pidfile_held",
     {"-f", "-p", "pre.c.pid", "-P", "held.pid", "{dir}/no/such/command"},
     3,
     true},
    {"same_file_twice",
     {"-f", "-p", "pre.c.pid", "-P", "./pre.c.pid", "{dir}/no/such/command"},
     1,
     false},
};

class KeptFiles : public Edges, public testing::WithParamInterface<kept_case> {};

TEST_P(KeptFiles, AFailedStartLeavesThemByteForByteModeIncluded) {
    const kept_case &c = GetParam();
    write_file(path("plain"), "not a program\n");
    ASSERT_EQ(chmod(path("plain").c_str(), 0644), 0);
    pid_t holder = 0;
    if (c.hold_first) {
        ASSERT_EQ(run(concat({"-f", "-P", "held.pid"}, child({"wait"}))).status, 0);
        holder = wait_pidfile("held.pid");
        ASSERT_GT(holder, 0);
    }
    leave_file(path("pre.s.pid"), "12345\n", 0644);
    leave_file(path("pre.c.pid"), "", 0640);
    file_facts supervisors = facts_of(path("pre.s.pid"));
    file_facts childs = facts_of(path("pre.c.pid"));

    std::vector<std::string> args;
    for (const std::string &word : c.args) {
        args.push_back(replace_all(word, "{dir}", dir));
    }
    ravlet_run r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto &[name, before] :
         {std::pair{"pre.s.pid", supervisors}, std::pair{"pre.c.pid", childs}}) {
        file_facts after = facts_of(path(name));
        ASSERT_TRUE(after.exists) << name << " was removed";
        EXPECT_EQ(after.bytes, before.bytes) << name;
        EXPECT_EQ(after.mode, before.mode) << name << std::oct << " mode " << after.mode;
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << name;
    }
    EXPECT_EQ(running_besides(holder), std::vector<pid_t>{}) << "a process outlived the start";
    // What was kept is still free for the next start to take.
    ravlet_run next = run(concat({"-f", "-P", "pre.s.pid", "-p", "pre.c.pid"}, child({"wait"})));
    ASSERT_EQ(next.status, 0) << next.err;
    pid_t supervisor = wait_pidfile("pre.s.pid");
    ASSERT_GT(supervisor, 0);
    EXPECT_EQ(mode_of(path("pre.s.pid")), 0600u) << "a pidfile taken over is the owner's alone";
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Starts, KeptFiles, testing::ValuesIn(KEPT),
                         [](const testing::TestParamInfo<kept_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- Every file ravlet creates is 0600, whatever the umask ------------------

class CreatedModes : public Edges, public testing::WithParamInterface<mode_t> {};

TEST_P(CreatedModes, AreExactlyOwnerReadWriteAlsoAfterAReopen) {
    mode_t old = umask(GetParam());
    ravlet_run r =
        run(concat({"-f", "-H", "-o", "out.log", "-p", "c.pid", "-P", "s.pid"}, child({"wait"})));
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(wait_pidfile("c.pid"), 0);
    // A rotation: the reopen creates the file again, under the same umask.
    ASSERT_EQ(rename(path("out.log").c_str(), path("out.log.1").c_str()), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(path("out.log")); }, 10s))
        << "no new output file after SIGHUP";
    for (const char *name : {"out.log.1", "out.log", "c.pid", "s.pid"}) {
        EXPECT_EQ(mode_of(path(name)), 0600u)
            << name << " is 0" << std::oct << mode_of(path(name)) << " under umask 0" << GetParam();
    }
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedModes, testing::Values(mode_t{0277}, mode_t{0777}),
                         [](const testing::TestParamInfo<mode_t> &param) {
                             char name[16];
                             std::snprintf(name, sizeof name, "umask_%04o", param.param);
                             return std::string(name);
                         });

// As a user, whose files the umask can make read-only for themselves: the
// pidfile a SIGKILLed supervisor leaves is taken over by the next start.
TEST_F(Edges, AUsersLeftoverPidfileIsTakenOverUnderAStrictUmask) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run ravlet as another user";
    }
    const passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::string home = path("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    auto as_user = [&] {
        umask(0277);
        return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
               chdir(home.c_str()) == 0;
    };
    ravlet_run first = run_prepared(concat({"-f", "-P", "s.pid"}, child({"wait"})), as_user);
    ASSERT_EQ(first.status, 0) << first.err;
    pid_t supervisor = wait_pidfile("home/s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(supervisor));
    ASSERT_TRUE(file_exists(path("home/s.pid"))) << "a SIGKILL leaves the pidfile";

    ravlet_run second = run_prepared(concat({"-f", "-P", "s.pid"}, child({"wait"})), as_user);
    EXPECT_EQ(second.status, 0) << second.err;
    pid_t next = wait_pidfile("home/s.pid");
    ASSERT_GT(next, 0);
    EXPECT_NE(next, supervisor);
    EXPECT_EQ(mode_of(path("home/s.pid")), 0600u);
    stop_supervisor(next);
}

// ---- Closed standard streams and no /dev/null ---------------------------------

struct closed_case {
    const char *name;
    std::vector<int> closed; // of 0, 1, 2, when ravlet starts
    int status;
    std::string err; // what reaches the standard error file
};

void PrintTo(const closed_case &c, std::ostream *os) {
    *os << c.name;
}

const char NO_NULL[] = "ravlet: /dev/null: No such file or directory\n";

const closed_case CLOSED[] = {
    // Standard error is where the pidfile would land: nothing may be told,
    // and nothing created.
    {"stderr", {2}, 1, ""},
    {"stdin", {0}, 1, NO_NULL},
    {"stdout", {1}, 1, NO_NULL},
    {"stdin_and_stderr", {0, 2}, 1, ""},
    // Nothing is closed: /dev/null is not needed at all.
    {"none", {}, 0, ""},
};

class NoNullDevice : public Edges, public testing::WithParamInterface<closed_case> {
  protected:
    void SetUp() override {
        Edges::SetUp();
        std::string why;
        if (!HasFatalFailure() && !namespaces_allowed(&why)) {
            GTEST_SKIP() << why;
        }
    }
};

TEST_P(NoNullDevice, AClosedStreamFailsTheStartBeforeAnythingIsOpened) {
    const closed_case &c = GetParam();
    std::string starts = path("starts");
    // A /dev with nothing in it, as in a bare container.
    auto prepare = [&] {
        if (!private_mounts() || mount("tmpfs", "/dev", "tmpfs", 0, "size=4k,mode=0755") == -1) {
            return false;
        }
        for (int fd : c.closed) {
            close(fd);
        }
        return true;
    };
    ravlet_run r = run_prepared(
        concat({"-p", "c.pid", "-P", "s.pid", "-o", "out.log"}, child({"note", starts, "wait"})),
        prepare);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
        for (const char *name : {"c.pid", "s.pid", "out.log", "starts"}) {
            EXPECT_FALSE(file_exists(path(name))) << name << " was created";
        }
        EXPECT_EQ(running_besides(0), std::vector<pid_t>{});
        return;
    }
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    EXPECT_GT(wait_pidfile("c.pid"), 0);
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Streams, NoNullDevice, testing::ValuesIn(CLOSED),
                         [](const testing::TestParamInfo<closed_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- Inherited descriptors are closed without /proc too -----------------------

// Makes close_range fail with ENOSYS for the process and what it execs, as
// a kernel before 5.9 would.
bool refuse_close_range() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct lock_case {
    const char *name;
    bool hide_proc;
    bool refuse_close_range;
};

void PrintTo(const lock_case &c, std::ostream *os) {
    *os << c.name;
}

const lock_case LOCKS[] = {
    {"no_proc", true, false},
    {"no_proc_no_close_range", true, true},
    {"no_close_range", false, true},
};

bool can_lock(const std::string &file) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
}

class InheritedLock : public Edges, public testing::WithParamInterface<lock_case> {
  protected:
    void SetUp() override {
        Edges::SetUp();
        std::string why;
        if (!HasFatalFailure() && !namespaces_allowed(&why)) {
            GTEST_SKIP() << why;
        }
    }
};

// `exec 1500>>lock; flock 1500; ravlet -f -P p ./job`: the lock is free once
// the invoker has returned, though the job runs on.
TEST_P(InheritedLock, AboveTheUsualRangeIsFreeOnceTheInvokerReturns) {
    const lock_case &c = GetParam();
    std::string lock_file = path("deploy.lock");
    int lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(lock, -1) << std::strerror(errno);
    ASSERT_EQ(flock(lock, LOCK_EX), 0) << std::strerror(errno);
    auto prepare = [&] {
        rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_NOFILE, &limit) == -1 || dup2(lock, 1500) != 1500 ||
            close(lock) == -1) {
            return false;
        }
        if (c.hide_proc &&
            (!private_mounts() || mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == -1)) {
            return false;
        }
        return !c.refuse_close_range || refuse_close_range();
    };
    ravlet_run r = run_prepared(concat({"-f", "-P", "s.pid"}, child({"wait"})), prepare, {lock});
    close(lock);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    pid_t command = 0;
    ASSERT_TRUE(wait_until([&] { return (command = first_child_of(supervisor)) > 0; }, 10s));
    EXPECT_TRUE(can_lock(lock_file)) << "the lock is still held";
    std::string target = real_path(lock_file);
    for (pid_t pid : {supervisor, command}) {
        for (const std::string &file : open_files(pid)) {
            EXPECT_NE(file, target) << pid << " holds the lock file";
        }
    }
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's leak check at the exit needs /proc, and fails the
    // supervisor's end without it (its options are read from /proc too).
    if (c.hide_proc) {
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(wait_gone(supervisor));
        return;
    }
#endif
    stop_supervisor(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Ways, InheritedLock, testing::ValuesIn(LOCKS),
                         [](const testing::TestParamInfo<lock_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- What the documentation says exactly, at the edges of the promises ------

// An append-only file on a full disk: the start of a line that did not go
// in whole cannot be cut back out, so it stays, ended by a newline before
// the next line.
class AppendOnlyFile : public Edges {
  protected:
    void SetUp() override {
        Edges::SetUp();
        std::string why;
        if (HasFatalFailure()) {
            return;
        }
        if (!enter_private_mounts(&why)) {
            GTEST_SKIP() << "no private mount namespace here: " << why;
        }
        disk = path("disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == -1) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        Edges::TearDown();
    }
    std::string disk;
    bool mounted = false;
};

TEST_F(AppendOnlyFile, KeepsTheTornStartOfALineAFullDiskCut) {
    std::string log = disk + "/out.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    int flags = 0;
    bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    int error = errno;
    close(fd);
    if (!append_only) {
        GTEST_SKIP() << "chattr +a refused here: " << std::strerror(error);
    }
    // Full but for one page.
    std::string filler = disk + "/filler";
    int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(fill, -1);
    static const std::string block(4096, 'f');
    off_t size = 0;
    ssize_t put = 0;
    while ((put = write(fill, block.data(), block.size())) > 0) {
        size += put;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fill, size - 4096), 0);
    close(fill);

    std::string go = path("go");
    // Without -f the supervisor's warnings reach the invoker's standard
    // error file.
    ravlet_run r = run(
        concat({"-o", log, "-P", "s.pid"}, child({"fill", "1", "12000", "x", "out", "\\n",
                                                  "wait-file", go, "out", "after\\n", "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(r.err_path).find("write: No space left on device") !=
                   std::string::npos;
        },
        10s))
        << "the supervisor never gave up on the line: " << read_file(r.err_path);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return read_file(log).ends_with("after\n"); }, 10s))
        << read_file(log).size() << " bytes";
    std::string content = read_file(log);
    size_t torn = content.find('\n');
    ASSERT_NE(torn, std::string::npos);
    EXPECT_GT(torn, 0u) << "the start of the line is gone: the file could be cut after all";
    EXPECT_LT(torn, 12000u) << "the whole line went in";
    EXPECT_EQ(content.find_first_not_of('x'), torn) << "the torn start is not the line's bytes";
    EXPECT_EQ(content.substr(torn), "\nafter\n") << "the next line continues the torn one";
    stop_supervisor(supervisor);
}

// `pid=$(ravlet ... 3>&1)`: the capture is the standard output too, which
// the detached process keeps without -f.
struct capture_case {
    const char *name;
    std::vector<std::string> options;
    bool ends_at_return; // the capture sees its end once the invoker returns
};

void PrintTo(const capture_case &c, std::ostream *os) {
    *os << c.name;
}

const capture_case CAPTURES[] = {
    {"detached_streams", {"-f", "-P", "s.pid"}, true},
    {"kept_streams", {"-P", "s.pid", "-o", "out.log"}, false},
};

class Capture : public Edges, public testing::WithParamInterface<capture_case> {};

TEST_P(Capture, EndsWhenRavletReturnsOnlyWithDetachedStreams) {
    const capture_case &c = GetParam();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string go = path("go");
    run_options options;
    options.stdout_fd = fds[1];
    options.extra_fds = {{3, fds[1]}};
    ravlet_run r = run(concat(c.options, child({"wait-file", go})), options);
    close(fds[1]);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    std::string got;
    if (c.ends_at_return) {
        EXPECT_TRUE(read_until_eof(fds[0], &got, 5s)) << "the capture is still open";
        EXPECT_TRUE(process_alive(supervisor));
    } else {
        // Its descriptor 1 is the capture's write end: no end can come yet.
        struct stat ours {
        }, its{};
        ASSERT_EQ(fstat(fds[0], &ours), 0);
        std::string its_stdout = "/proc/" + std::to_string(supervisor) + "/fd/1";
        ASSERT_EQ(stat(its_stdout.c_str(), &its), 0);
        EXPECT_EQ(its.st_ino, ours.st_ino) << "the supervisor let go of the capture";
        write_file(go, "");
        EXPECT_TRUE(read_until_eof(fds[0], &got, 10s)) << "no end once the run was over";
        EXPECT_TRUE(wait_gone(supervisor));
    }
    close(fds[0]);
    write_file(go, "");
}

INSTANTIATE_TEST_SUITE_P(Streams, Capture, testing::ValuesIn(CAPTURES),
                         [](const testing::TestParamInfo<capture_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- The status query -Q --------------------------------------------------------

// What the pidfiles are when the query runs, made by the case's setup.
enum class scene {
    none,           // no pidfile at all
    running,        // a supervisor with -P s.pid -p c.pid and its command
    between_runs,   // the same, in its restart delay
    killed,         // its supervisor ended by SIGKILL: the pidfiles stay
    reused_pid,     // a pidfile naming a live process that is no ravlet
    foreign_holder, // s.pid locked by a process that is no ravlet
    directory,      // s.pid is a directory
};

struct query_case {
    const char *name;
    scene setup;
    std::vector<std::string> args;
    int status;
    // The line on standard output; "{S}" and "{C}" stand for the
    // supervisor's and the command's pid, "{N}" for a number of seconds,
    // "{H}" for the foreign holder's pid.
    std::string out;
    std::string err; // after "ravlet: ", followed by the usage; "" for none
};

void PrintTo(const query_case &c, std::ostream *os) {
    *os << c.name;
}

const query_case QUERIES[] = {
    {"no_pidfile", scene::none, {"-Q", "-P", "s.pid"}, 3, "not running\n", ""},
    {"no_directory", scene::none, {"-Q", "-p", "nodir/c.pid"}, 3, "not running\n", ""},
    {"running",
     scene::running,
     {"-Q", "-P", "s.pid"},
     0,
     "running: supervisor {S}, command {C}, up {N} s\n",
     ""},
    {"running_by_both_pidfiles",
     scene::running,
     {"-Q", "-P", "s.pid", "-p", "c.pid"},
     0,
     "running: supervisor {S}, command {C}, up {N} s\n",
     ""},
    {"running_by_the_child_pidfile",
     scene::running,
     {"-Q", "-p", "c.pid"},
     0,
     "running: supervisor {S}, command {C}, up {N} s\n",
     ""},
    {"between_runs",
     scene::between_runs,
     {"-Q", "-P", "s.pid"},
     0,
     "running: supervisor {S}, no command, up {N} s\n",
     ""},
    {"supervisor_killed",
     scene::killed,
     {"-Q", "-P", "s.pid"},
     1,
     "not running, but the pidfile exists\n",
     ""},
    {"child_pidfile_after_a_kill",
     scene::killed,
     {"-Q", "-p", "c.pid"},
     1,
     "not running, but the pidfile exists\n",
     ""},
    {"pid_reused",
     scene::reused_pid,
     {"-Q", "-P", "s.pid"},
     1,
     "not running, but the pidfile exists\n",
     ""},
    {"held_by_another_program",
     scene::foreign_holder,
     {"-Q", "-P", "s.pid"},
     4,
     "unknown: s.pid is held by process {H}, which is not ravlet\n",
     ""},
    {"not_a_file",
     scene::directory,
     {"-Q", "-P", "s.pid"},
     4,
     "unknown: s.pid: not a regular file\n",
     ""},
    // Its own usage errors are "unknown" too.
    {"no_pidfile_option", scene::none, {"-Q"}, 4, "", "-Q needs -P or -p"},
    {"with_a_command", scene::running, {"-Q", "-P", "s.pid", "true"}, 4, "", "-Q takes no command"},
    {"unknown_option", scene::none, {"-Q", "-P", "s.pid", "-Z"}, 4, "", "invalid option -- 'Z'"},
};

class StatusQuery : public Edges, public testing::WithParamInterface<query_case> {
  protected:
    void TearDown() override {
        write_file(path("go"), "");
        Edges::TearDown();
    }
    pid_t supervisor = 0;
    pid_t command = 0;
    pid_t holder = 0;
};

TEST_P(StatusQuery, PrintsOneLineWithItsStatus) {
    const query_case &c = GetParam();
    switch (c.setup) {
    case scene::none:
        break;
    case scene::running:
    case scene::killed: {
        ravlet_run r = run(concat({"-f", "-P", "s.pid", "-p", "c.pid"}, child({"wait"})));
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = wait_pidfile("s.pid");
        command = wait_pidfile("c.pid");
        ASSERT_GT(supervisor, 0);
        ASSERT_GT(command, 0);
        if (c.setup == scene::killed) {
            ASSERT_EQ(kill(supervisor, SIGKILL), 0);
            ASSERT_TRUE(wait_gone(supervisor));
            ASSERT_TRUE(wait_gone(command)) << "the command outlived its supervisor";
        }
        break;
    }
    case scene::between_runs: {
        ravlet_run r = run(concat({"-f", "-R", "60", "-P", "s.pid", "-p", "c.pid"}, child({})));
        ASSERT_EQ(r.status, 0) << r.err;
        supervisor = wait_pidfile("s.pid");
        ASSERT_GT(supervisor, 0);
        // The child pidfile is emptied when the run ends: the delay is on.
        ASSERT_TRUE(wait_until(
            [&] { return file_exists(path("c.pid")) && read_file(path("c.pid")).empty(); }, 10s))
            << "the supervisor never began its restart delay";
        break;
    }
    case scene::reused_pid:
        // This test's own pid, alive and no ravlet, in a file nobody holds.
        write_file(path("s.pid"), std::to_string(getpid()) + "\n");
        break;
    case scene::foreign_holder: {
        write_file(path("s.pid"), std::to_string(getpid()) + "\n");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(path("s.pid").c_str(), O_RDONLY);
            if (fd == -1 || flock(fd, LOCK_EX) == -1) {
                _exit(1);
            }
            write_file(path("locked"), "");
            pause();
            _exit(0);
        }
        holder = pid;
        ASSERT_TRUE(wait_until([&] { return file_exists(path("locked")); }, 10s));
        break;
    }
    case scene::directory:
        ASSERT_EQ(mkdir(path("s.pid").c_str(), 0755), 0);
        break;
    }
    std::vector<std::string> names;
    for (const char *name : {"s.pid", "c.pid"}) {
        if (file_exists(path(name))) {
            names.push_back(name);
        }
    }
    std::vector<std::string> before;
    for (const std::string &name : names) {
        before.push_back(read_file(path(name)));
    }

    ravlet_run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string out = replace_all(c.out, "{S}", std::to_string(supervisor));
    out = replace_all(out, "{C}", std::to_string(command));
    out = replace_all(out, "{H}", std::to_string(holder));
    // The time since the supervisor started is whatever it is.
    std::string got = r.out;
    size_t up = got.find(", up ");
    if (up != std::string::npos) {
        size_t digits = got.find_first_not_of("0123456789", up + 5);
        if (digits != std::string::npos && digits > up + 5) {
            got.replace(up + 5, digits - (up + 5), "{N}");
        }
    }
    EXPECT_EQ(got, out);
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err.rfind("ravlet: " + c.err + "\nusage: ravlet ", 0), 0u) << r.err;
    }
    // It only looked: nothing was created, changed or left locked, and what
    // ran runs on.
    EXPECT_FALSE(file_exists(path("nodir")));
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(read_file(path(names[i])), before[i]) << names[i];
    }
    if (c.setup == scene::none) {
        EXPECT_FALSE(file_exists(path("s.pid")));
        EXPECT_FALSE(file_exists(path("c.pid")));
    }
    if (supervisor > 0 && (c.setup == scene::running || c.setup == scene::between_runs)) {
        EXPECT_TRUE(process_alive(supervisor));
        stop_supervisor(supervisor);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, StatusQuery, testing::ValuesIn(QUERIES),
                         [](const testing::TestParamInfo<query_case> &param) {
                             return std::string(param.param.name);
                         });

// ---- The packaged init script --------------------------------------------------

// The source tree this file is in: tests/e2e/edges_test.cpp.
std::string source_dir() {
    std::string file = __FILE__;
    for (int up = 0; up < 3; up++) {
        file = file.substr(0, file.rfind('/'));
    }
    return file;
}

struct init_case {
    const char *name; // a case of tests/e2e/worker_init.sh
};

void PrintTo(const init_case &c, std::ostream *os) {
    *os << c.name;
}

const init_case INIT_CASES[] = {
    {"lifecycle"},
    // The supervisor killed by SIGKILL: its pidfile stays, unheld.
    {"killed_supervisor"},
    // The same, and its pid given to another program (ns_last_pid in a pid
    // namespace): neither status nor stop may take that one for ravlet.
    {"reused_pid"},
    // A worker that ignores SIGTERM: the script's -k 3 ends it in bounded
    // time, before start-stop-daemon's KILL.
    {"ignores_term"},
};

class InitScript : public Edges, public testing::WithParamInterface<init_case> {};

TEST_P(InitScript, DecidesFromTheLockAndStopsWithinItsSchedule) {
    const init_case &c = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "the script runs as root (install -o root)";
    }
    if (access("/usr/sbin/start-stop-daemon", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs start-stop-daemon and unshare";
    }
    std::string script = read_file(source_dir() + "/examples/worker.init");
    ASSERT_NE(script, "");
    bool found = false;
    for (const auto &[line, now] :
         {std::pair{"RAVLET=/usr/sbin/ravlet\n", "RAVLET=" + std::string(ravlet_binary()) + "\n"},
          std::pair{"WORKER=/usr/local/bin/worker\n", "WORKER=" + path("worker") + "\n"},
          std::pair{"RUN_DIR=/run/worker\n", "RUN_DIR=" + path("run") + "\n"},
          std::pair{"LOG_DIR=/var/log/worker\n", "LOG_DIR=" + path("log") + "\n"}}) {
        script = replace_all(script, line, now, &found);
        ASSERT_TRUE(found) << "no line " << line << "in examples/worker.init";
    }
    write_file(path("worker.init"), script);
    run_options in_namespace;
    in_namespace.program = "/usr/bin/unshare";
    in_namespace.wrapped = false;
    in_namespace.limit = 100s;
    ravlet_run r =
        run({"--pid", "--fork", "--kill-child", "--mount-proc", "sh",
             source_dir() + "/tests/e2e/worker_init.sh", c.name, dir, path("worker.init")},
            in_namespace);
    if (r.status == 77) {
        GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, InitScript, testing::ValuesIn(INIT_CASES),
                         [](const testing::TestParamInfo<init_case> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
