// Many supervisors started at the same moment for the same pidfiles: one
// wins both, every other start is refused naming the live holder.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "stress_support.h"

class ConcurrentStart : public E2ETest {
  protected:
    // Forks `count` invokers that all wait on one pipe, then releases them
    // together. Returns their pids; invoker i writes to err.<i>.
    std::vector<pid_t> launch_together(int count, const std::vector<std::string> &args) {
        int gate[2];
        EXPECT_EQ(pipe(gate), 0);
        std::vector<std::string> words = concat({ravlet_binary()}, args);
        std::vector<char *> argv = argv_of(words);
        std::vector<pid_t> invokers;
        for (int i = 0; i < count; i++) {
            std::string err_path = path("err." + std::to_string(i));
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                int null_fd = open("/dev/null", O_RDWR);
                int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (null_fd == -1 || err_fd == -1 || dup2(null_fd, 0) == -1 ||
                    dup2(null_fd, 1) == -1 || dup2(err_fd, 2) == -1 || chdir(dir.c_str()) == -1) {
                    _exit(127);
                }
                char byte;
                (void)!read(gate[0], &byte, 1);
                for (int fd = 3; fd < 1024; fd++) {
                    close(fd);
                }
                execv(argv[0], argv.data());
                _exit(127);
            }
            invokers.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        return invokers;
    }
};

TEST_F(ConcurrentStart, OneSurvivesOthersNameTheHolder) {
    const int starts = 50;
    std::vector<pid_t> invokers =
        launch_together(starts, concat({"-p", "child.pid", "-P", "sup.pid"}, child({"wait"})));
    std::vector<int> statuses;
    for (pid_t pid : invokers) {
        int status = 0;
        if (!wait_gone(pid, 30s, &status)) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "invoker " << pid << " did not return";
        }
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    pid_t supervisor = wait_pidfile("sup.pid");
    pid_t command = wait_pidfile("child.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(command, 0);

    // The winner's invoker holds the pidfiles too until its start has
    // reported: a refusal in that moment, with nothing written yet, names it.
    pid_t winner = 0;
    for (int i = 0; i < starts; i++) {
        if (statuses[static_cast<size_t>(i)] == 0) {
            winner = invokers[static_cast<size_t>(i)];
        }
    }
    int started = 0;
    int refused = 0;
    for (int i = 0; i < starts; i++) {
        std::string err = read_file(path("err." + std::to_string(i)));
        if (statuses[static_cast<size_t>(i)] == 0) {
            started++;
            EXPECT_EQ(err, "");
            continue;
        }
        refused++;
        EXPECT_EQ(statuses[static_cast<size_t>(i)], 3) << err;
        // The refusal comes from the child pidfile, the first one opened,
        // unless the winner had not taken that yet: then from the other;
        // before the winner has written them, it names the winner's invoker.
        std::string child_msg =
            "ravlet: process already running, pid: " + std::to_string(command) + "\n";
        std::string sup_msg =
            "ravlet: process already running, pid: " + std::to_string(supervisor) + "\n";
        std::string winner_msg =
            "ravlet: process already running, pid: " + std::to_string(winner) + "\n";
        EXPECT_TRUE(err == child_msg || err == sup_msg || err == winner_msg)
            << "invoker " << i << " said: " << err << " (child " << command << ", supervisor "
            << supervisor << ")";
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, starts - 1);

    // Exactly one supervisor and one command are left, and they are the holders.
    std::set<pid_t> alive;
    for (pid_t pid : {supervisor, command}) {
        if (process_alive(pid)) {
            alive.insert(pid);
        }
    }
    EXPECT_EQ(alive.size(), 2u);
    // Refused starts never detached: the supervisor is the only process
    // that came back to us.
    std::vector<pid_t> others;
    for (const proc_entry &entry : children_of(getpid())) {
        if (entry.pid != supervisor) {
            others.push_back(entry.pid);
        }
    }
    EXPECT_TRUE(others.empty()) << others.size() << " other processes left, first " << others[0];
    EXPECT_EQ(read_pidfile(path("sup.pid")), supervisor);
    EXPECT_EQ(read_pidfile(path("child.pid")), command);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_gone(supervisor));
    EXPECT_TRUE(wait_gone(command));
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_FALSE(file_exists(path("child.pid")));
}
