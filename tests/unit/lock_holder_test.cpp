// Reading a list of locks in the format of /proc/locks, from fixture files
// that name a real file's device and inode: which entries count as a flock
// lock held on it, and which pid the kernel recorded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"
#include "platform/lock_holder.h"

namespace {

struct listed_case {
    const char *name;
    // "{file}" stands for the file's "major:minor:inode" as the kernel
    // prints it, "{other-inode}" and "{other-device}" for near misses.
    std::string list;
    int result;
    pid_t locker;
};

const listed_case LISTED[] = {
    {"held", "1: FLOCK  ADVISORY  WRITE 4711 {file} 0 EOF\n", 1, 4711},
    {"held_shared", "1: FLOCK  ADVISORY  READ 4711 {file} 0 EOF\n", 1, 4711},
    {"among_others",
     "1: POSIX  ADVISORY  WRITE 17 {other-inode} 0 EOF\n"
     "2: FLOCK  ADVISORY  WRITE 18 {other-device} 0 EOF\n"
     "3: FLOCK  ADVISORY  WRITE 4711 {file} 0 EOF\n",
     1, 4711},
    {"an_fcntl_lock_is_no_flock", "1: POSIX  ADVISORY  WRITE 4711 {file} 0 EOF\n", 0, 0},
    {"an_open_file_description_lock_is_no_flock", "1: OFDLCK ADVISORY  WRITE -1 {file} 0 EOF\n", 0,
     0},
    {"only_waiting_for_it", "1: -> FLOCK  ADVISORY  WRITE 4712 {file} 0 EOF\n", 0, 0},
    {"held_and_waited_for",
     "1: FLOCK  ADVISORY  WRITE 4711 {file} 0 EOF\n"
     "1: -> FLOCK  ADVISORY  WRITE 4712 {file} 0 EOF\n",
     1, 4711},
    {"another_inode", "1: FLOCK  ADVISORY  WRITE 4711 {other-inode} 0 EOF\n", 0, 0},
    {"another_device", "1: FLOCK  ADVISORY  WRITE 4711 {other-device} 0 EOF\n", 0, 0},
    // A locker outside our pid namespace shows as 0; a shared lock may have
    // a second entry that names one inside it.
    {"locker_in_another_namespace", "1: FLOCK  ADVISORY  WRITE 0 {file} 0 EOF\n", 1, 0},
    {"second_shared_locker_named",
     "1: FLOCK  ADVISORY  READ 0 {file} 0 EOF\n"
     "2: FLOCK  ADVISORY  READ 4713 {file} 0 EOF\n",
     1, 4713},
    {"empty_list", "", 0, 0},
    {"garbage", "locks? what locks\n\n:::\n", 0, 0},
};

class FlockListed : public testing::TestWithParam<listed_case> {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/ravlet-locks-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << std::strerror(errno);
        dir = templ;
        write_file(dir + "/pidfile", "");
        ASSERT_EQ(stat((dir + "/pidfile").c_str(), &st), 0);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string device_and_inode(unsigned int major_no, unsigned int minor_no,
                                 unsigned long inode) const {
        char text[64];
        std::snprintf(text, sizeof text, "%02x:%02x:%lu", major_no, minor_no, inode);
        return text;
    }
    std::string dir;
    struct stat st {};
};

TEST_P(FlockListed, CountsOnlyAFlockHeldOnTheFile) {
    const listed_case &c = GetParam();
    unsigned int maj = major(st.st_dev), min = minor(st.st_dev);
    std::string list = replace_all(c.list, "{file}", device_and_inode(maj, min, st.st_ino));
    list = replace_all(list, "{other-inode}", device_and_inode(maj, min, st.st_ino + 1));
    list = replace_all(list, "{other-device}", device_and_inode(maj, min + 1, st.st_ino));
    std::string path = dir + "/locks";
    write_file(path, list);
    pid_t locker = -7;
    EXPECT_EQ(flock_listed(path.c_str(), &st, &locker), c.result);
    if (c.result == 1) {
        EXPECT_EQ(locker, c.locker);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, FlockListed, testing::ValuesIn(LISTED), case_name());

TEST(FlockListedFile, ThatCannotBeReadIsAnError) {
    struct stat st {};
    ASSERT_EQ(stat("/", &st), 0);
    pid_t locker = 0;
    errno = 0;
    EXPECT_EQ(flock_listed("/nonexistent/ravlet/locks", &st, &locker), -1);
    EXPECT_EQ(errno, ENOENT);
}

// The kernel's own list, for a lock this process takes and lets go of.
TEST(FlockListedFile, ProcLocksShowsALockWhileItIsHeld) {
    char templ[] = "/tmp/ravlet-locks-XXXXXX";
    int fd = mkstemp(templ);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    pid_t locker = 0;
    EXPECT_EQ(flock_listed("/proc/locks", &st, &locker), 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(flock_listed("/proc/locks", &st, &locker), 1);
    EXPECT_EQ(locker, getpid());
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    EXPECT_EQ(flock_listed("/proc/locks", &st, &locker), 0);
    close(fd);
    unlink(templ);
}

} // namespace
