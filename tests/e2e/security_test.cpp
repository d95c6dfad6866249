// What the tool must not give away: files planted at its paths, root to the
// command it runs as another user, its own descriptors, readable files, or a
// crash to arguments built to break it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "expected_usage.h"

namespace {

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN,
// terminating NUL included); a longer one cannot reach ravlet at all.
const size_t LONGEST_ARG = 32 * 4096 - 1;

std::string record_of(const std::string &file, std::chrono::milliseconds limit = 10s) {
    std::string record;
    wait_until(
        [&] {
            record = read_file(file);
            return record.find("oom_score_adj=") != std::string::npos;
        },
        limit);
    return record;
}

// "1,2,3".
std::string join_ids(const std::vector<gid_t> &ids) {
    std::string out;
    for (gid_t id : ids) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(id);
    }
    return out;
}

} // namespace

class Security : public E2ETest {
  protected:
    // Ends a supervisor started by the test and waits for it to go.
    void stop(pid_t supervisor) {
        ASSERT_GT(supervisor, 0);
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        EXPECT_TRUE(wait_gone(supervisor));
    }
};

// A link planted where ravlet opens its output file or a pidfile, dangling
// or not, is refused at start, before anything is detached: nothing is
// created, changed or written where it points, and the link stays.
struct planted_link {
    const char *label;
    std::vector<std::string> args; // "link" is where the link stands
    int status;
    const char *message; // after "ravlet: "
    bool dangling;
};

void PrintTo(const planted_link &c, std::ostream *os) {
    *os << c.label;
}

const planted_link LINKS[] = {
    // The output file is opened first: neither pidfile may be made.
    {"output_dangling",
     {"-o", "link", "-p", "c.pid", "-P", "s.pid"},
     7,
     "open: Too many levels of symbolic links",
     true},
    {"output_to_file",
     {"-o", "link", "-p", "c.pid", "-P", "s.pid"},
     7,
     "open: Too many levels of symbolic links",
     false},
    {"child_pidfile_dangling",
     {"-p", "link", "-P", "s.pid"},
     2,
     "pidfile ``link'': Too many levels of symbolic links",
     true},
    {"child_pidfile_to_file",
     {"-p", "link", "-P", "s.pid"},
     2,
     "pidfile ``link'': Too many levels of symbolic links",
     false},
    // The command's pidfile, already made, must go again.
    {"supervisor_pidfile_dangling",
     {"-p", "c.pid", "-P", "link"},
     2,
     "ppidfile ``link'': Too many levels of symbolic links",
     true},
    {"supervisor_pidfile_to_file",
     {"-p", "c.pid", "-P", "link"},
     2,
     "ppidfile ``link'': Too many levels of symbolic links",
     false},
};

class PlantedLink : public Security, public testing::WithParamInterface<planted_link> {};

TEST_P(PlantedLink, RefusedAtStartAndNothingGoesThroughIt) {
    const planted_link &c = GetParam();
    std::string target = path("target");
    if (!c.dangling) {
        write_file(target, "keep\n");
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    }
    struct stat before {};
    bool existed = stat(target.c_str(), &before) == 0;
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);

    ravlet_run r = run(concat(c.args, child({"note", path("starts"), "wait"})));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, std::string("ravlet: ") + c.message + "\n");
    // Nothing was detached: no process came back to us, no command ran.
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
    EXPECT_FALSE(file_exists(path("starts"))) << "the command ran";
    for (const char *name : {"c.pid", "s.pid"}) {
        EXPECT_FALSE(file_exists(path(name))) << name << " was left behind";
    }
    struct stat after {};
    if (!existed) {
        EXPECT_FALSE(file_exists(target)) << "the link's target was created";
    } else {
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(read_file(target), "keep\n");
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
    struct stat link_st {};
    ASSERT_EQ(lstat(path("link").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode)) << "the link itself was replaced";
}

INSTANTIATE_TEST_SUITE_P(Paths, PlantedLink, testing::ValuesIn(LINKS),
                         [](const testing::TestParamInfo<planted_link> &param) {
                             return std::string(param.param.label);
                         });

// Run as another account, the command has its ids and groups only, and every
// way back to root fails.
struct mode_options {
    const char *label;
    std::vector<std::string> args;
};

void PrintTo(const mode_options &c, std::ostream *os) {
    *os << c.label;
}

const mode_options MODES[] = {
    {"direct", {}},
    {"supervised", {"-p", "c.pid", "-P", "s.pid"}},
};

class NoWayBack : public Security, public testing::WithParamInterface<mode_options> {};

TEST_P(NoWayBack, CommandCannotRegainRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to another account";
    }
    const passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "no account named nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    ASSERT_NE(getgrouplist("nobody", gid, groups.data(), &ngroups), -1);
    groups.resize(static_cast<size_t>(ngroups));
    std::sort(groups.begin(), groups.end());
    std::string expected_groups = join_ids(groups);

    std::string records = path("records");
    ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
    ASSERT_EQ(chmod(records.c_str(), 0777), 0);
    std::string tries = records + "/tries";
    std::string rec = records + "/rec";
    ravlet_run r = run(concat(concat(GetParam().args, {"-u", "nobody"}),
                              child({"try-root", tries, "record", rec, "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string record = record_of(rec);
    ASSERT_NE(record, "") << "no record; stderr: " << read_file(r.err_path);
    pid_t supervisor = GetParam().args.empty() ? 0 : wait_pidfile("s.pid");

    for (const char *key : {"uid", "euid", "suid"}) {
        EXPECT_EQ(record_value(record, key), std::to_string(uid)) << key;
    }
    for (const char *key : {"gid", "egid", "sgid"}) {
        EXPECT_EQ(record_value(record, key), std::to_string(gid)) << key;
    }
    std::string list = record_value(record, "groups");
    std::vector<gid_t> got_groups;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        got_groups.push_back(static_cast<gid_t>(std::atol(list.substr(at, end - at).c_str())));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    std::sort(got_groups.begin(), got_groups.end());
    EXPECT_EQ(join_ids(got_groups), expected_groups);
    std::string attempts = read_file(tries);
    for (const char *call : {"setuid", "seteuid", "setreuid", "setresuid", "setgid", "setegid",
                             "setresgid", "setgroups"}) {
        EXPECT_EQ(record_value(attempts, call), "EPERM") << call << " got through";
    }
    std::string ids = std::to_string(uid);
    EXPECT_EQ(record_value(attempts, "ids"), ids + "," + ids + "," + ids);
    if (supervisor > 0) {
        stop(supervisor);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NoWayBack, testing::ValuesIn(MODES),
                         [](const testing::TestParamInfo<mode_options> &param) {
                             return std::string(param.param.label);
                         });

// The command gets 0, 1 and 2 and nothing else of ravlet's: no pidfile lock,
// output file, log socket or pipe end.
const mode_options FD_CASES[] = {
    {"direct", {}},
    {"direct_detached_streams", {"-c", "-f"}},
    {"supervised_everything", {"-p", "c.pid", "-P", "s.pid", "-o", "out.log", "-S", "-H"}},
    {"supervised_stdout_only", {"-m", "1", "-p", "c.pid", "-P", "s.pid", "-o", "out.log"}},
    {"supervised_nothing_captured", {"-m", "0", "-p", "c.pid", "-P", "s.pid"}},
};

class InheritedFds : public Security, public testing::WithParamInterface<mode_options> {};

TEST_P(InheritedFds, OnlyTheStandardStreams) {
    const mode_options &c = GetParam();
    std::string rec = path("rec");
    ravlet_run r = run(concat(c.args, child({"record", rec, "wait"})));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string record = record_of(rec);
    ASSERT_NE(record, "") << "no record; stderr: " << read_file(r.err_path);
    EXPECT_EQ(record_value(record, "fds"), "0,1,2");
    if (!c.args.empty() && c.args[0] != "-c") {
        stop(wait_pidfile("s.pid"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InheritedFds, testing::ValuesIn(FD_CASES),
                         [](const testing::TestParamInfo<mode_options> &param) {
                             return std::string(param.param.label);
                         });

// Files ravlet creates are its own to read, whatever the umask lets through.
class CreatedModes : public Security, public testing::WithParamInterface<mode_t> {};

TEST_P(CreatedModes, OutputAndPidfilesAreOwnerOnly) {
    mode_t old = umask(GetParam());
    supervisor_start s =
        start_supervisor(concat({"-o", "out.log", "-p", "c.pid", "-P", "s.pid"}, child({"wait"})));
    umask(old);
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    for (const char *name : {"out.log", "c.pid", "s.pid"}) {
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " under umask 0" << std::oct << GetParam();
    }
    stop(supervisor);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreatedModes, testing::Values(mode_t{022}, mode_t{0}),
                         [](const testing::TestParamInfo<mode_t> &param) {
                             return "umask_" + std::to_string(param.param);
                         });

// An administrator's log of the invoker's, readable by a group: it keeps
// its mode, owner and group. (A file of another user is refused; see
// output_paths_test.cpp.)
TEST_F(Security, ExistingOutputFileKeepsModeAndOwner) {
    std::string out = path("out.log");
    write_file(out, "earlier\n");
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (geteuid() == 0) {
        const passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        group = pw->pw_gid;
        ASSERT_EQ(chown(out.c_str(), owner, group), 0);
    }
    supervisor_start s = start_supervisor(
        concat({"-o", "out.log", "-P", "s.pid"}, child({"out", "later\\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    ASSERT_TRUE(wait_until([&] { return read_file(out) == "earlier\nlater\n"; }, 10s))
        << read_file(out);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    stop(supervisor);
}

// Arguments built to break what the parser hands them to (its own refusals
// are its unit tests'): each ends with its message and status from the
// real binary, before anything is detached or created.
struct hostile_case {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string message; // after "ravlet: "
    bool usage = false;  // the usage text follows
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.label;
}

std::string big(char c, size_t n = LONGEST_ARG) {
    return std::string(n, c);
}

const std::vector<hostile_case> &hostile_cases() {
    static const std::vector<hostile_case> cases = {
        {"child_pidfile_empty",
         {"-p", "", "-P", "s.pid"},
         2,
         "pidfile ``'': No such file or directory"},
        {"output_empty",
         {"-o", "", "-p", "c.pid", "-P", "s.pid"},
         7,
         "open: No such file or directory"},
        {"output_longest_name",
         {"-o", big('o'), "-p", "c.pid", "-P", "s.pid"},
         7,
         "open: File name too long"},
        // The process title takes over argv's memory before the parser
        // reads it; the refusal must still name the right fault whole.
        {"longest_title_and_tag_then_bad_mask",
         {"-t", big('t'), "-T", big('\x01'), "-m", "9", "-p", "c.pid"},
         6,
         "unrecognized listening mask"},
        // A long option is named whole, however long, from the arguments
        // as they were before the title took their memory.
        {"long_name_of_an_option",
         {"-p", "c.pid", "--pidfile", "s.pid"},
         1,
         "unrecognized option '--pidfile'",
         true},
        {"longest_long_option",
         {"-t", big('t'), "--" + big('l', LONGEST_ARG - 2), "-P", "s.pid"},
         1,
         "unrecognized option '--" + big('l', LONGEST_ARG - 2) + "'",
         true},
    };
    return cases;
}

class HostileArguments : public Security, public testing::WithParamInterface<hostile_case> {};

TEST_P(HostileArguments, RefusedWithItsMessageBeforeAnythingStarts) {
    const hostile_case &c = GetParam();
    ravlet_run r = run(concat(c.args, child({"note", path("starts"), "wait"})));
    EXPECT_EQ(r.status, c.status);
    std::string err = "ravlet: " + c.message + "\n" + (c.usage ? EXPECTED_USAGE : "");
    EXPECT_EQ(r.err.size(), err.size());
    EXPECT_TRUE(r.err == err) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(live_children(), std::vector<pid_t>{});
    EXPECT_FALSE(file_exists(path("starts"))) << "the command ran";
    for (const char *name : {"c.pid", "s.pid"}) {
        EXPECT_FALSE(file_exists(path(name))) << name << " was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArguments, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case> &param) {
                             return std::string(param.param.label);
                         });

// Accepted, however odd: the longest title and tag reach a supervisor that
// runs and stops as usual.
TEST_F(Security, LongestAcceptedValuesRunAndStop) {
    std::string rec = path("rec");
    supervisor_start s = start_supervisor(
        concat({"-t", big('t'), "-T", big('\xfe'), "-S", "-p", "c.pid", "-P", "s.pid"},
               child({"record", rec, "wait"})));
    ASSERT_TRUE(s.started);
    ASSERT_NE(record_of(rec), "");
    EXPECT_EQ(s.command, std::atoi(record_value(read_file(rec), "pid").c_str()));
    stop(s.supervisor);
}
