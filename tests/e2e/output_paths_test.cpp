// Where root's writes go when a user can change the path: each path is
// resolved once at start, a link in its directory part is followed only
// when root or the invoker owns it, later reopens go through the directory
// found then, and an output file someone else could have planted is
// refused at start and at a reopen, and left as it was. The attacker is a
// real unprivileged account made for each test.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

const char LOOP[] = "Too many levels of symbolic links";

// The test's user owns home/; root owns rootonly/ (0700), which holds a
// root file that no write of ravlet's may reach.
class Attacker : public E2ETest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "making an account and files of another user needs root";
        }
        E2ETest::SetUp();
        const test_account *made = make_account({"rvp"});
        ASSERT_NE(made, nullptr);
        user = made->name;
        uid = made->uid;
        gid = made->gid;
        home = path("home");
        rootonly = path("rootonly");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
        ASSERT_EQ(mkdir(rootonly.c_str(), 0700), 0);
    }

    // A file of root's with `content` and `mode`, as a root service keeps it.
    void root_file(const std::string &at, const std::string &content, mode_t mode) {
        write_file(at, content);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    }

    void own(const std::string &at) {
        ASSERT_EQ(lchown(at.c_str(), uid, gid), 0) << at << ": " << std::strerror(errno);
    }

    // The supervisor has reopened the output file: it holds `name` open,
    // wherever that now is, and no longer the file it was renamed to.
    bool holds_file_named(pid_t supervisor, const std::string &name) {
        for (const std::string &target : open_files(supervisor)) {
            if (target.size() > name.size() &&
                target.compare(target.size() - name.size() - 1, name.size() + 1, "/" + name) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string user, home, rootonly;
    uid_t uid = 0;
    gid_t gid = 0;
};

mode_t mode_of(const std::string &at) {
    struct stat st {};
    return lstat(at.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t owner_of(const std::string &at) {
    struct stat st {};
    return lstat(at.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// --- A symbolic link in the directory part, at start ---------------------------

struct link_case {
    const char *name;
    const char *option;  // -o, -p or -P
    bool users_link;     // home/run, the link to rootonly/, is the user's, else root's
    int status;          // the invoker's
    const char *message; // after "ravlet: "; {path} is the path given; "" when accepted
};

const link_case LINK_CASES[] = {
    {"output_through_users_link", "-o", true, 7, "open: "},
    {"child_pidfile_through_users_link", "-p", true, 2, "pidfile ``{path}'': "},
    {"supervisor_pidfile_through_users_link", "-P", true, 2, "ppidfile ``{path}'': "},
    // /var/run to /run: a link root made says what root meant.
    {"output_through_roots_link", "-o", false, 0, ""},
    {"child_pidfile_through_roots_link", "-p", false, 0, ""},
    {"supervisor_pidfile_through_roots_link", "-P", false, 0, ""},
};

class LinkedDirectory : public Attacker, public testing::WithParamInterface<link_case> {};

TEST_P(LinkedDirectory, FollowedOnlyWhenRootOrTheInvokerOwnsIt) {
    const link_case &c = GetParam();
    bool output = std::string(c.option) == "-o";
    std::string name = output ? "worker.log" : "app.pid";
    std::string target = rootonly + "/" + name;
    std::string before = output ? "root secret\n" : "1\n";
    root_file(target, before, 0644);
    std::string link = home + "/run";
    ASSERT_EQ(symlink(rootonly.c_str(), link.c_str()), 0);
    if (c.users_link) {
        own(link);
    }
    std::string given = link + "/" + name;
    std::vector<std::string> args = {c.option, given};
    if (c.option != std::string("-P")) {
        args = concat(args, {"-P", path("s.pid")});
    }
    ravlet_run r = run(concat(args, child({"out", "line\n", "wait"})));

    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
        EXPECT_EQ(r.err, "ravlet: " + replace_all(c.message, "{path}", given) + LOOP + "\n");
        EXPECT_EQ(read_file(target), before) << "root's file was written through the link";
        EXPECT_EQ(mode_of(target), 0644u);
        EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s));
        EXPECT_FALSE(file_exists(path("s.pid")));
        return;
    }
    pid_t supervisor = wait_pidfile(c.option == std::string("-P") ? "rootonly/app.pid" : "s.pid");
    ASSERT_GT(supervisor, 0) << read_file(r.err_path);
    if (output) {
        EXPECT_TRUE(wait_until([&] { return read_file(target) == before + "line\n"; }, 10s))
            << read_file(target);
    } else {
        EXPECT_TRUE(wait_until([&] { return read_pidfile(target) > 0; }, 10s));
    }
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_EQ(file_exists(target), output) << "a pidfile was left behind";
}

INSTANTIATE_TEST_SUITE_P(Options, LinkedDirectory, testing::ValuesIn(LINK_CASES), case_name());

// --- The directory swapped before a reopen ---------------------------------------

enum swap_kind {
    ROTATED_ONLY,      // the file is renamed; the directory stays
    LINK_TO_ROOT_FILE, // logs/ becomes the user's link to rootonly/, where worker.log is
    LINK_TO_ROOT_DIR,  // the same, with no worker.log there: it would be created
    OTHER_DIRECTORY,   // logs/ becomes another directory of the user's
};

struct swap_case {
    const char *name;
    swap_kind swap;
    bool relative; // -c and a relative -o, from home/ as the working directory
};

const swap_case SWAP_CASES[] = {
    {"link_to_a_root_file", LINK_TO_ROOT_FILE, false},
    {"link_to_a_root_directory", LINK_TO_ROOT_DIR, false},
    {"another_directory", OTHER_DIRECTORY, false},
    {"link_to_a_root_file_relative_path_after_chdir", LINK_TO_ROOT_FILE, true},
    // The reopen after -c finds the file where the start did, not under /.
    {"rotated_relative_path_after_chdir", ROTATED_ONLY, true},
};

class SwappedDirectory : public Attacker, public testing::WithParamInterface<swap_case> {};

// The user renames the log directory away and puts a link to root's in its
// place, as the command could; the rotation's SIGHUP must open the new
// file in the directory the supervisor was given, now named logs.old.
TEST_P(SwappedDirectory, ReopenStaysInTheDirectoryResolvedAtStart) {
    const swap_case &c = GetParam();
    std::string logs = home + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    own(logs);
    std::string secret = rootonly + "/worker.log";
    if (c.swap != LINK_TO_ROOT_DIR) {
        root_file(secret, "root secret\n", 0600);
    }
    std::string go = path("go");
    run_options options;
    std::vector<std::string> args = {"-u", user, "-H", "-P", path("s.pid")};
    if (c.relative) {
        options.cwd = home;
        args = concat(args, {"-c", "-o", "logs/worker.log"});
    } else {
        args = concat(args, {"-o", logs + "/worker.log"});
    }
    supervisor_start s = start_supervisor(
        concat(args, child({"out", "before\n", "wait-file", go, "out", "after\n", "wait"})),
        options);
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;
    ASSERT_TRUE(wait_until([&] { return read_file(logs + "/worker.log") == "before\n"; }, 10s));

    ASSERT_EQ(rename((logs + "/worker.log").c_str(), (logs + "/worker.log.1").c_str()), 0);
    std::string given_dir = logs;
    if (c.swap != ROTATED_ONLY) {
        given_dir = home + "/logs.old";
        ASSERT_EQ(rename(logs.c_str(), given_dir.c_str()), 0);
        if (c.swap == OTHER_DIRECTORY) {
            ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(symlink(rootonly.c_str(), logs.c_str()), 0);
        }
        own(logs);
    }
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    // Reopened somewhere, or given up: either way it is time for more.
    wait_until(
        [&] {
            return holds_file_named(supervisor, "worker.log") ||
                   read_file(r.err_path).find("open") != std::string::npos;
        },
        5s);
    write_file(go, "");
    std::string expected = given_dir + "/worker.log";
    EXPECT_TRUE(wait_until([&] { return read_file(expected) == "after\n"; }, 5s))
        << "the reopened file has: " << read_file(expected);
    stop_supervisor(supervisor);

    EXPECT_EQ(read_file(given_dir + "/worker.log.1"), "before\n");
    EXPECT_EQ(read_file(expected), "after\n");
    if (c.swap == LINK_TO_ROOT_DIR) {
        EXPECT_FALSE(file_exists(secret)) << "a file was created in root's directory";
    } else if (c.swap != ROTATED_ONLY) {
        EXPECT_EQ(read_file(secret), "root secret\n");
        EXPECT_EQ(mode_of(secret), 0600u);
    }
    EXPECT_FALSE(file_exists("/logs/worker.log")) << "the reopen after -c went to /";
    EXPECT_EQ(owner_of(expected), 0u);
    EXPECT_EQ(mode_of(expected), 0600u);
    EXPECT_EQ(read_file(r.err_path), "ravlet: command killed by signal 15 (TERM); stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedDirectory, testing::ValuesIn(SWAP_CASES), case_name());

// --- An output file someone else put there ---------------------------------------

enum plant_kind {
    USERS_FILE, // the user's own file, open to all, as in a sticky directory
    HARD_LINK,  // a second name of a root file
    FIFO,       // the user's FIFO, with nobody reading
};

struct plant_case {
    const char *name;
    plant_kind plant;
    bool at_start; // else planted after a rotation, before the SIGHUP
    int error;
};

const plant_case PLANT_CASES[] = {
    {"users_file_at_start", USERS_FILE, true, EPERM},
    {"hard_link_at_start", HARD_LINK, true, EMLINK},
    {"fifo_at_start", FIFO, true, ENXIO},
    {"users_file_at_reopen", USERS_FILE, false, EPERM},
    {"hard_link_at_reopen", HARD_LINK, false, EMLINK},
    {"fifo_at_reopen", FIFO, false, ENXIO},
};

class PlantedOutput : public Attacker, public testing::WithParamInterface<plant_case> {
  protected:
    // What is at `at` now, and what it must still be at the end.
    void plant(const plant_case &c, const std::string &at) {
        if (c.plant == USERS_FILE) {
            write_file(at, "planted\n");
            ASSERT_EQ(chmod(at.c_str(), 0666), 0);
            own(at);
        } else if (c.plant == HARD_LINK) {
            root_file(shared + "/precious", "precious\n", 0600);
            ASSERT_EQ(link((shared + "/precious").c_str(), at.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
            ASSERT_EQ(chmod(at.c_str(), 0666), 0);
            own(at);
        }
    }

    void expect_untouched(const plant_case &c, const std::string &at) {
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0) << "the planted entry is gone";
        if (c.plant == USERS_FILE) {
            EXPECT_EQ(read_file(at), "planted\n") << "the command's lines reached the user's file";
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        } else if (c.plant == HARD_LINK) {
            EXPECT_EQ(read_file(shared + "/precious"), "precious\n");
            EXPECT_EQ(st.st_nlink, 2u);
        } else {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_uid, uid);
        }
    }

    std::string shared;
};

TEST_P(PlantedOutput, IsRefusedAndLeftAsItWas) {
    const plant_case &c = GetParam();
    shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string log = shared + "/svc.log";
    std::string reason = std::string("open: ") + std::strerror(c.error);
    std::string go = path("go");
    if (c.at_start) {
        plant(c, log);
    }
    ravlet_run r = run(concat(
        {"-H", "-P", path("s.pid"), "-o", log},
        child({"out", "before\n", "wait-file", go, "out", "db password: s3cret\n", "wait"})));
    if (c.at_start) {
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err, "ravlet: " + reason + "\n");
        EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s));
        EXPECT_FALSE(file_exists(path("s.pid")));
        expect_untouched(c, log);
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("s.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log) == "before\n"; }, 10s));
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    plant(c, log);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    std::string warning = "ravlet: " + reason + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(r.err_path) == warning; }, 5s))
        << read_file(r.err_path);
    write_file(go, "");
    // The stop relays what the pipe holds before the end.
    stop_supervisor(supervisor);
    expect_untouched(c, log);
    EXPECT_EQ(read_file(log + ".1"), "before\n");
    EXPECT_EQ(read_file(r.err_path),
              warning + "ravlet: command killed by signal 15 (TERM); stopping\n")
        << "one warning, for the reopen only";
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedOutput, testing::ValuesIn(PLANT_CASES), case_name());

} // namespace
