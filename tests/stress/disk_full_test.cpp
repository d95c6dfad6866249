// The output file on a file system that fills up: the supervisor warns, stays,
// does not spin, and relays again once space is freed. The small tmpfs is
// mounted in a mount namespace of this test process only.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "stress_support.h"

class DiskFull : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a tmpfs";
        }
        mount_point = path("small");
        mount_private_disk(mount_point, "256k");
    }

    // Fills the file system up to the last byte.
    void fill_up(const std::string &filler) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(fd, -1);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, "f", 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    std::string mount_point;
};

TEST_F(DiskFull, WarnsStaysQuietAndResumes) {
    std::string filler = mount_point + "/filler";
    std::string freed = path("freed");
    std::string out = mount_point + "/out.log";
    fill_up(filler);
    supervisor_start s = start_supervisor(
        concat({"-o", out, "-P", "sup.pid"},
               child({"lines", "50", "100", "wait-file", freed, "out", "after\\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;

    std::string warning = "ravlet: write: No space left on device\n";
    ASSERT_TRUE(
        wait_until([&] { return read_file(r.err_path).find(warning) != std::string::npos; }, 10s))
        << "stderr: " << read_file(r.err_path);
    // Its command now waits; a supervisor stuck retrying would burn the
    // whole interval.
    long ticks_before = cpu_ticks(supervisor);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    long ticks = cpu_ticks(supervisor) - ticks_before;
    auto elapsed_ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count() *
                         sysconf(_SC_CLK_TCK) / 1000;
    EXPECT_LT(ticks * 4, elapsed_ticks) << ticks << " of " << elapsed_ticks << " ticks busy";
    ASSERT_TRUE(process_alive(supervisor));

    ASSERT_EQ(unlink(filler.c_str()), 0);
    write_file(freed, "");
    ASSERT_TRUE(
        wait_until([&] { return read_file(out).find("after\n") != std::string::npos; }, 10s))
        << "nothing relayed after space was freed; the file holds " << read_file(out).size()
        << " bytes";
    EXPECT_TRUE(process_alive(supervisor));
    std::printf("busy %ld of %ld ticks while full\n", ticks, static_cast<long>(elapsed_ticks));

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_gone(supervisor));
}
