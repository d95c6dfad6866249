// Same-file checks on real files: two spellings of one path, hard links,
// symbolic links, a file replaced under its name, and paths compared as
// written before anything exists.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "platform/same_file.h"

namespace {

// Checks three ways of telling whether two names mean one file: descriptors compared with each
// other, a path compared with a descriptor, and two paths compared as text alone. The first two
// work on real files: SetUp builds a fresh directory and makes it the working directory, so tests
// can use short relative names, and open_path collects each descriptor for TearDown to close.
// Tables of cases drive the pair and spelling tests, which ask in both directions because the
// answer must not depend on argument order. The spelling tests use no fixture, since nothing they
// name has to exist.
class SameFile : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
        // pointer to a literal.
        char templ[] = "/tmp/ravlet-same-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
        dir = templ;
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
        write_file(dir + "/a", "a\n");
        write_file(dir + "/b", "b\n");
        ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/hard-a").c_str()), 0);
        // The link's target is resolved from the directory holding the link, so a plain "a"
        // reaches dir/a from any working directory.
        ASSERT_EQ(symlink("a", (dir + "/soft-a").c_str()), 0);
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        for (int fd : fds) {
            close(fd);
        }
        // Leave the directory before removing it, or later tests in this process would start in a
        // deleted one.
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Read-only, so that the directory "sub" can be opened too. A failed open is reported but does
    // not stop the test: -1 is recorded and returned.
    int open_path(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        fds.push_back(fd);
        return fd;
    }

    std::string dir;
    char old_cwd[4096] = {};
    std::vector<int> fds;
};

struct pair_case {
    const char *label;
    const char *first;
    const char *second;
    bool same;
};

const pair_case PAIRS[] = {
    {"one path twice", "a", "a", true},
    {"relative and dotted", "a", "./a", true},
    {"through a subdirectory and back", "a", "sub/../a", true},
    {"doubled slashes", "a", ".//a", true},
    {"absolute and relative", "@/a", "a", true},
    {"hard link", "a", "hard-a", true},
    {"two files", "a", "b", false},
    {"file and directory", "a", "sub", false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// pair_case.
void PrintTo(const pair_case &c, std::ostream *os) {
    *os << c.label;
}

// GoogleTest allows only letters, digits and underscores in these names, so "hard link" becomes
// "hard_link". Distinct labels can collapse into one: "./x" and "//x" both give "__x".
std::string case_name(const char *label) {
    std::string name;
    for (const char *p = label; *p != '\0'; p++) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

// Whether the two descriptors are found to be on one file, as the start's
// check of its files among each other asks.
bool same_file(int fd, int other) {
    const int fds[] = {fd, other};
    // 9 is no index into two entries, so a reported match that leaves either index unset fails the
    // check below.
    size_t first = 9, second = 9;
    bool found = find_same_file(fds, 2, &first, &second);
    EXPECT_TRUE(!found || (first == 0 && second == 1)) << first << ", " << second;
    return found;
}

class Pairs : public SameFile, public testing::WithParamInterface<pair_case> {
  protected:
    // "@" stands for the test's directory, which is only known at run time.
    std::string resolve(const char *path) const {
        return path[0] == '@' ? dir + (path + 1) : path;
    }
};

TEST_P(Pairs, DescriptorsAndPathsAgree) {
    const pair_case &c = GetParam();
    std::string first = resolve(c.first), second = resolve(c.second);
    // Two separate opens give two descriptor numbers even for one path, so only the files behind
    // them can match.
    int fd = open_path(first), other = open_path(second);
    EXPECT_EQ(same_file(fd, other), c.same);
    EXPECT_EQ(same_file(other, fd), c.same);
    EXPECT_EQ(path_names_file(second.c_str(), fd), c.same);
    EXPECT_EQ(path_names_file(first.c_str(), other), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pairs, testing::ValuesIn(PAIRS),
                         [](const testing::TestParamInfo<pair_case> &param) {
                             return case_name(param.param.label);
                         });

TEST_F(SameFile, SymbolicLinkAtThePathIsTheLinkNotItsTarget) {
    // As an open with O_NOFOLLOW sees it; such an open refuses the link.
    int target = open_path("a");
    EXPECT_FALSE(path_names_file("soft-a", target));
    // Opened through the link, the descriptor is on the target all the same.
    EXPECT_TRUE(same_file(open_path("soft-a"), target));
}

TEST_F(SameFile, AFileThatReplacedTheNameIsAnother) {
    // Opened before the rename: the descriptor stays on the old file while the name "a" passes to
    // what was "b".
    int old_file = open_path("a");
    ASSERT_EQ(rename("b", "a"), 0);
    EXPECT_FALSE(path_names_file("a", old_file));
    EXPECT_FALSE(same_file(old_file, open_path("a")));
}

TEST_F(SameFile, NothingAtThePathOrNoDescriptorIsNeverTheSame) {
    int fd = open_path("a");
    EXPECT_FALSE(path_names_file("missing", fd));
    // "a" is a regular file, so this lookup fails with ENOTDIR where "missing" gives ENOENT;
    // neither may count as a match.
    EXPECT_FALSE(path_names_file("a/below-a-file", fd));
    EXPECT_FALSE(path_names_file("", fd));
    EXPECT_FALSE(path_names_file("a", -1));
    EXPECT_FALSE(same_file(fd, -1));
    EXPECT_FALSE(same_file(-1, fd));
    EXPECT_FALSE(same_file(-1, -1)) << "two absent files are not one file";
}

TEST_F(SameFile, FindsTheFirstPairSkippingAbsentEntries) {
    struct find_case {
        const char *label;
        std::vector<const char *> paths; // nullptr: no descriptor (-1)
        bool found;
        size_t first, second;
    };
    // Absent entries keep their place in the count: for "a", none, "a" the pair is 0 and 2, not 0
    // and 1. In "b", "a", "b", "a" both 0 with 2 and 1 with 3 match, and the pair starting at 0 is
    // expected.
    const find_case cases[] = {
        {"all different", {"a", "b", "sub"}, false, 0, 0},
        {"none given", {nullptr, nullptr, nullptr}, false, 0, 0},
        {"first and last", {"a", "b", "hard-a"}, true, 0, 2},
        {"last two", {"b", "a", "./a"}, true, 1, 2},
        {"across an absent one", {"a", nullptr, "a"}, true, 0, 2},
        {"absent ones only besides", {nullptr, "a", nullptr}, false, 0, 0},
        {"first pair wins", {"b", "a", "b", "a"}, true, 0, 2},
    };
    for (const find_case &c : cases) {
        std::vector<int> given;
        for (const char *path : c.paths) {
            given.push_back(path == nullptr ? -1 : open_path(path));
        }
        size_t first = 99, second = 99;
        EXPECT_EQ(find_same_file(given.data(), given.size(), &first, &second), c.found) << c.label;
        if (c.found) {
            EXPECT_EQ(first, c.first) << c.label;
            EXPECT_EQ(second, c.second) << c.label;
        }
    }
}

struct spelling_case {
    const char *path;
    const char *other;
    bool same;
};

void PrintTo(const spelling_case &c, std::ostream *os) {
    *os << "\"" << c.path << "\" / \"" << c.other << "\"";
}

class Spelling : public testing::TestWithParam<spelling_case> {};

TEST_P(Spelling, ComparesWhatCanBeToldWithoutTheFileSystem) {
    const spelling_case &c = GetParam();
    EXPECT_EQ(same_spelling(c.path, c.other), c.same) << c.path << " / " << c.other;
    EXPECT_EQ(same_spelling(c.other, c.path), c.same) << c.other << " / " << c.path;
}

// Single dots, repeated slashes and a trailing slash make no difference, so "./run/./x.pid/"
// equals "run/x.pid". A leading slash does, as it makes the path absolute.
INSTANTIATE_TEST_SUITE_P(
    Cases, Spelling,
    testing::Values(spelling_case{"x.pid", "x.pid", true}, spelling_case{"x.pid", "./x.pid", true},
                    spelling_case{"run/x.pid", "run//x.pid", true},
                    spelling_case{"run/x.pid", "run/./x.pid", true},
                    spelling_case{"/run/x.pid", "//run/x.pid", true},
                    spelling_case{"run/x.pid", "./run/./x.pid/", true},
                    spelling_case{"/x.pid", "x.pid", false}, spelling_case{"x.pid", "y.pid", false},
                    spelling_case{"x.pid", "x.pi", false}, spelling_case{"x.pid", "x.pidx", false},
                    spelling_case{"run/x.pid", "x.pid", false},
                    // Only the file system knows where ".." leads.
                    spelling_case{"run/../x.pid", "x.pid", false}, spelling_case{".x", "x", false},
                    spelling_case{"..", ".", false}, spelling_case{"", "", true}),
    [](const testing::TestParamInfo<spelling_case> &param) {
        // The index keeps names unique where case_name maps different spellings to the same text.
        std::string both = std::string(param.param.path) + "_vs_" + param.param.other;
        return case_name(both.c_str()) + "_" + std::to_string(param.index);
    });

} // namespace
