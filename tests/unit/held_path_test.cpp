// A path resolved once into a held directory and a name: which directory
// each spelling leads to, which links on the way are followed, and that
// everything done later goes through that directory, whatever the path
// names by then.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cases.h"
#include "e2e.h"
#include "platform/held_path.h"

namespace {

class HeldPath : public testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/ravlet-held-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
        dir = templ;
        // a/b is a directory, a/file a file; own links: up -> a, chain -> up,
        // abs -> DIR/a/b, loop -> loop.
        ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/a/b").c_str(), 0755), 0);
        write_file(dir + "/a/file", "");
        ASSERT_EQ(symlink("a", (dir + "/up").c_str()), 0);
        ASSERT_EQ(symlink("up", (dir + "/chain").c_str()), 0);
        ASSERT_EQ(symlink((dir + "/a/b").c_str(), (dir + "/abs").c_str()), 0);
        ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string dir;
    char old_cwd[4096] = {};
};

// The directory a descriptor is open on, as the kernel names it.
std::string where_open(int fd) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = readlink(link.c_str(), target, sizeof target);
    return len > 0 ? std::string(target, static_cast<size_t>(len)) : "";
}

struct resolve_case {
    const char *name;
    const char *path;      // "@" stands for the test's directory
    int error;             // 0: resolved
    const char *directory; // where it leads, under the test's directory ("" for itself)
    const char *last;      // the name kept
};

const resolve_case RESOLVE_CASES[] = {
    {"bare_name", "x.pid", 0, "", "x.pid"},
    {"relative", "a/b/x.pid", 0, "/a/b", "x.pid"},
    {"absolute", "@/a/b/x.pid", 0, "/a/b", "x.pid"},
    {"repeated_slashes_and_dots", "./a//./b/x.pid", 0, "/a/b", "x.pid"},
    {"dot_dot", "a/b/../x.pid", 0, "/a", "x.pid"},
    {"own_link", "up/b/x.pid", 0, "/a/b", "x.pid"},
    {"own_link_to_a_link", "chain/b/x.pid", 0, "/a/b", "x.pid"},
    {"own_absolute_link", "abs/x.pid", 0, "/a/b", "x.pid"},
    // ".." after a link leaves the directory the link led to.
    {"dot_dot_after_a_link", "abs/../x.pid", 0, "/a", "x.pid"},
    // The last component is only a name: a link there is the file's business.
    {"link_as_the_last_component", "chain", 0, "", "chain"},
    {"link_loop", "loop/x.pid", ELOOP, "", ""},
    {"missing_directory", "no/x.pid", ENOENT, "", ""},
    {"file_as_a_directory", "a/file/x.pid", ENOTDIR, "", ""},
    {"trailing_slash", "a/b/", EISDIR, "", ""},
    {"empty", "", ENOENT, "", ""},
};

class Resolve : public HeldPath, public testing::WithParamInterface<resolve_case> {};

TEST_P(Resolve, LeadsToItsDirectoryOrFails) {
    const resolve_case &c = GetParam();
    std::string given = replace_all(c.path, "@", dir);
    held_path where;
    errno = 0;
    int result = held_path_resolve(&where, given.c_str());
    int error = errno;
    if (c.error != 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(where.dir_fd, -1);
        EXPECT_EQ(where.name, nullptr);
        return;
    }
    ASSERT_EQ(result, 0) << std::strerror(error);
    EXPECT_EQ(where_open(where.dir_fd), real_path(dir) + c.directory);
    EXPECT_STREQ(where.name, c.last);
    EXPECT_EQ(fcntl(where.dir_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    held_path_release(&where);
    EXPECT_EQ(where.dir_fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, Resolve, testing::ValuesIn(RESOLVE_CASES), case_name());

// Once resolved, the directory is the one found then: renaming it away and
// putting a link in its place changes nothing of where files go.
TEST_F(HeldPath, LaterOpensAndRemovalsStayInTheResolvedDirectory) {
    held_path where;
    ASSERT_EQ(held_path_resolve(&where, "a/b/x.pid"), 0) << std::strerror(errno);
    ASSERT_EQ(rename("a/b", "a/b.old"), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "a/b"), 0);

    int fd = held_path_open(&where, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    EXPECT_TRUE(file_exists("a/b.old/x.pid"));
    EXPECT_FALSE(file_exists("elsewhere/x.pid"));
    struct stat opened {};
    ASSERT_EQ(fstat(fd, &opened), 0);
    struct stat named {};
    ASSERT_EQ(held_path_stat(&where, &named), 0);
    EXPECT_EQ(named.st_ino, opened.st_ino);

    // Another file at the name is left alone; ours is removed.
    ASSERT_EQ(rename("a/b.old/x.pid", "a/b.old/x.pid.1"), 0);
    write_file("a/b.old/x.pid", "someone else's\n");
    EXPECT_EQ(held_path_remove_file(&where, &opened), 0);
    EXPECT_EQ(read_file("a/b.old/x.pid"), "someone else's\n");
    ASSERT_EQ(rename("a/b.old/x.pid.1", "a/b.old/x.pid"), 0);
    EXPECT_EQ(held_path_remove_file(&where, &opened), 0);
    EXPECT_FALSE(file_exists("a/b.old/x.pid"));
    // Nothing left at the name: nothing to do.
    EXPECT_EQ(held_path_remove_file(&where, &opened), 0);
    close(fd);
    held_path_release(&where);
}

TEST_F(HeldPath, LinkAtTheNameIsNeverFollowed) {
    held_path where;
    ASSERT_EQ(held_path_resolve(&where, "chain"), 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(held_path_open(&where, O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ELOOP) << std::strerror(errno);
    held_path_release(&where);
}

// Only root's links and the caller's are followed; the caller is root here
// and gives the link away. Not root: the test cannot make a foreign link.
TEST_F(HeldPath, LinkOfAnotherUserOnTheWayIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a link to another user";
    }
    ASSERT_EQ(lchown("up", 65534, 65534), 0);
    for (const char *path : {"up/b/x.pid", "chain/b/x.pid", "abs/../../up/x.pid"}) {
        held_path where;
        errno = 0;
        EXPECT_EQ(held_path_resolve(&where, path), -1) << path;
        EXPECT_EQ(errno, ELOOP) << path << ": " << std::strerror(errno);
        held_path_release(&where);
    }
}

// The files kept beside the named one: renamed, looked at, listed and
// removed through the held directory, even once a link stands where the
// directory was, and never by following a link at an entry.
TEST_F(HeldPath, EntriesBesideTheNameStayInTheResolvedDirectory) {
    held_path where;
    ASSERT_EQ(held_path_resolve(&where, "a/b/out.log"), 0) << std::strerror(errno);
    write_file("a/b/out.log", "current\n");
    ASSERT_EQ(rename("a/b", "a/b.old"), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), "a/b"), 0);

    ASSERT_EQ(held_path_rename(&where, nullptr, "out.log.1"), 0) << std::strerror(errno);
    EXPECT_EQ(read_file("a/b.old/out.log.1"), "current\n");
    EXPECT_FALSE(file_exists("elsewhere/out.log.1"));
    // What is at the target is never replaced: a file, a link, a directory.
    write_file("a/b.old/out.log", "new\n");
    write_file("a/b.old/taken", "");
    write_file("victim", "not to be touched\n");
    ASSERT_EQ(symlink((dir + "/victim").c_str(), "a/b.old/link"), 0);
    ASSERT_EQ(mkdir("a/b.old/dir", 0755), 0);
    for (const char *target : {"taken", "link", "dir", "out.log.1"}) {
        errno = 0;
        EXPECT_EQ(held_path_rename(&where, nullptr, target), -1) << target;
        EXPECT_EQ(errno, EEXIST) << target << ": " << std::strerror(errno);
    }
    EXPECT_EQ(read_file("a/b.old/out.log"), "new\n");
    ASSERT_EQ(unlink("a/b.old/out.log"), 0);
    ASSERT_EQ(held_path_rename(&where, "out.log.1", nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(read_file("a/b.old/out.log"), "current\n");

    // A link at an entry is looked at and removed itself.
    struct stat st {};
    ASSERT_EQ(held_path_stat_entry(&where, "link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(held_path_remove_entry(&where, "link", &st), 0);
    struct stat gone {};
    EXPECT_EQ(lstat("a/b.old/link", &gone), -1);
    EXPECT_EQ(read_file("victim"), "not to be touched\n");
    // A directory is never removed, nor an entry replaced since it was
    // looked at.
    ASSERT_EQ(held_path_stat_entry(&where, "dir", &st), 0);
    EXPECT_EQ(held_path_remove_entry(&where, "dir", &st), 0);
    EXPECT_TRUE(file_exists("a/b.old/dir"));
    ASSERT_EQ(held_path_stat_entry(&where, "taken", &st), 0);
    // Kept under another name, so that the new file cannot reuse its inode.
    ASSERT_EQ(rename("a/b.old/taken", "kept"), 0);
    write_file("a/b.old/taken", "another\n");
    EXPECT_EQ(held_path_remove_entry(&where, "taken", &st), 0);
    EXPECT_EQ(read_file("a/b.old/taken"), "another\n");
    // Gone already: nothing to do.
    EXPECT_EQ(held_path_remove_entry(&where, "never", &st), 0);

    // The listing is of the held directory, every entry once, and again
    // after a rewind.
    held_listing listing;
    ASSERT_EQ(held_path_list(&where, &listing), 0) << std::strerror(errno);
    for (int pass = 0; pass < 2; pass++) {
        std::vector<std::string> names;
        const char *name;
        while ((name = held_listing_next(&listing)) != nullptr) {
            names.push_back(name);
        }
        EXPECT_EQ(errno, 0) << std::strerror(errno);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"dir", "out.log", "taken"})) << "pass " << pass;
        ASSERT_EQ(held_listing_rewind(&listing), 0);
    }
    held_listing_close(&listing);
    held_path_release(&where);
}

// A listing longer than one block: every entry comes, once.
TEST_F(HeldPath, ListingOfManyEntries) {
    ASSERT_EQ(mkdir("many", 0755), 0);
    std::vector<std::string> made;
    for (int i = 0; i < 500; i++) {
        made.push_back("entry-with-a-long-name-" + std::to_string(i));
        write_file("many/" + made.back(), "");
    }
    held_path where;
    ASSERT_EQ(held_path_resolve(&where, "many/x"), 0) << std::strerror(errno);
    held_listing listing;
    ASSERT_EQ(held_path_list(&where, &listing), 0) << std::strerror(errno);
    std::vector<std::string> names;
    const char *name;
    while ((name = held_listing_next(&listing)) != nullptr) {
        names.push_back(name);
    }
    EXPECT_EQ(errno, 0);
    std::sort(names.begin(), names.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(names, made);
    held_listing_close(&listing);
    held_path_release(&where);
}

} // namespace
