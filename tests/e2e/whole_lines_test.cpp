// No line cut or glued to another in the output file: a line of 4095
// characters written in two writes lands whole in one file across a
// rotation; a line whose end was lost to a full disk is ended before the
// next one goes in; and a run that ends inside a line does not glue the
// next run's first line onto it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

const std::string LINE_4095(4095, 'a');

class WholeLines : public E2ETest {
  protected:
    // The supervisor has `at` open: the file there now, after a reopen.
    static bool holds(pid_t supervisor, const std::string &at) {
        for (const std::string &target : open_files(supervisor)) {
            if (target == at) {
                return true;
            }
        }
        return false;
    }
};

// The command writes the line and its newline in two writes, as an
// unbuffered interpreter does; the rotation and its SIGHUP come between.
TEST_F(WholeLines, LineOf4095CharactersSplitOverTwoWritesStaysWholeAcrossARotation) {
    std::string log = path("out.log");
    std::string go = path("go");
    supervisor_start s =
        start_supervisor(concat({"-H", "-P", path("s.pid"), "-o", log},
                                child({"out", "first\n", "out", LINE_4095, "wait-file", go, "out",
                                       "\n", "out", "next\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = 0;
    // The command is the supervisor's child, not ours.
    std::string children =
        "/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) + "/children";
    ASSERT_TRUE(wait_until(
        [&] {
            command = std::atoi(read_file(children).c_str());
            return command > 0;
        },
        10s));
    // The supervisor has read the 4095 characters (none wait in the pipe),
    // and holds them.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(log).size() >= 6 && pipe_bytes_pending(command, 1) == 0 &&
                   sleeping(supervisor);
        },
        10s))
        << "pending " << pipe_bytes_pending(command, 1);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return holds(supervisor, log); }, 5s)) << "no reopen";
    write_file(go, "");
    EXPECT_TRUE(wait_until([&] { return read_file(log) == LINE_4095 + "\nnext\n"; }, 5s));
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(log + ".1"), "first\n") << "the old file has part of the line";
    EXPECT_EQ(read_file(log), LINE_4095 + "\nnext\n") << "the new file starts inside a line";
}

// On a 64 KiB tmpfs of its own (in a mount namespace of this test process
// alone): a long line's first piece goes in, the disk fills up, the line's
// end is lost, space comes back, and the next line must start a line of
// its own.
TEST_F(WholeLines, LineWhoseEndWasLostToAFullDiskIsEndedBeforeTheNext) {
    std::string disk = path("disk");
    mount_private_disk(disk, "64k");
    if (IsSkipped()) {
        return;
    }
    std::string log = disk + "/out.log";
    std::string full = path("full");
    std::string freed = path("freed");
    supervisor_start s =
        start_supervisor(concat({"-P", path("s.pid"), "-o", log},
                                child({"fill", "1", "6000", "b", "wait-file", full, "out", "\n",
                                       "wait-file", freed, "out", "cccccccccc\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;
    std::string first(4095, 'b');
    ASSERT_TRUE(wait_until([&] { return read_file(log) == first; }, 10s)) << read_file(log).size();

    std::string filler = disk + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1) << std::strerror(errno);
    static const std::string block(1024, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    int error = errno;
    close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    write_file(full, "");
    std::string warning = std::string("ravlet: write: ") + std::strerror(ENOSPC) + "\n";
    ASSERT_TRUE(wait_until([&] { return read_file(r.err_path) == warning; }, 10s))
        << read_file(r.err_path);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    write_file(freed, "");
    EXPECT_TRUE(wait_until([&] { return whole_lines(read_file(log)).size() == 2; }, 10s));
    stop_supervisor(supervisor);
    EXPECT_EQ(read_file(log), first + "\ncccccccccc\n") << "the next line was glued on";
}

// A run that ends inside a line, restarted: the next run's first line
// starts a line of its own, in the file and on standard output alike.
struct restart_case {
    const char *name;
    std::vector<std::string> sink; // options that choose where the lines go
    const char *where;             // the file that receives them, in the test's directory
};

const restart_case RESTART_CASES[] = {
    {"output_file", {"-f", "-o", "out.log"}, "out.log"},
    {"standard_output", {}, "stdout"},
};

class RestartGlue : public WholeLines, public testing::WithParamInterface<restart_case> {};

TEST_P(RestartGlue, NextRunStartsOnALineOfItsOwn) {
    const restart_case &c = GetParam();
    run_options options;
    int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_NE(out, -1);
    options.stdout_fd = out;
    supervisor_start s =
        start_supervisor(concat(concat(c.sink, {"-R", "1", "-P", path("s.pid")}),
                                child({"out", "start\n", "out", "partial", "exit", "3"})),
                         options);
    close(out);
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    std::string where = path(c.where);
    // Three runs: the first two have each had a run after them.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string text = read_file(where);
            size_t runs = 0;
            for (size_t at = text.find("start"); at != std::string::npos;
                 at = text.find("start", at + 1)) {
                ++runs;
            }
            return runs >= 3;
        },
        15s))
        << read_file(where);
    stop_supervisor(supervisor);
    std::vector<std::string> lines = split_lines(read_file(where));
    ASSERT_GE(lines.size(), 5u) << read_file(where);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i], i % 2 == 0 ? "start" : "partial") << "line " << i;
    }
    EXPECT_EQ(read_file(where).back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Sinks, RestartGlue, testing::ValuesIn(RESTART_CASES), case_name());

} // namespace
