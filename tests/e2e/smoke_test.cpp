// The shortest road through the tool: a supervised command whose line
// reaches the output file, and its pidfiles, gone after SIGTERM.
#include <csignal>
#include <sys/wait.h>

#include "e2e.h"

class Smoke : public E2ETest {};

TEST_F(Smoke, SupervisedLineReachesFileAndStopCleansUp) {
    supervisor_start s = start_supervisor(concat(
        {"-p", "child.pid", "-P", "sup.pid", "-o", "out.log"}, child({"out", "hello\\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")) == "hello\n"; }, 10s))
        << "waiting for the line in out.log, have: " << read_file(path("out.log"));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status)) << "supervisor did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(file_exists(path("child.pid")));
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_TRUE(wait_gone(command, 10s)) << "command did not end on the forwarded SIGTERM";
}
