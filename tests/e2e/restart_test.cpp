// Restarting the command after each delay: a new child each time, with its
// pid in the child pidfile and in the supervisor's process title, also when
// the command cannot be started at all.
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"

namespace {

const char NO_SUCH_COMMAND[] = "no-such-command-for-ravlet";
const char NO_SUCH_USER[] = "no-such-user-for-ravlet";

// Adds to *seen the pid the supervisor's title "<title>[<pid>]" names, when
// the title has that form.
void note_title_pid(pid_t supervisor, const std::string &title, std::set<pid_t> *seen) {
    std::string cmdline = proc_cmdline(supervisor);
    if (cmdline.size() < title.size() + 3 || cmdline.compare(0, title.size(), title) != 0 ||
        cmdline[title.size()] != '[' || cmdline.back() != ']') {
        return;
    }
    std::string digits = cmdline.substr(title.size() + 1, cmdline.size() - title.size() - 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return;
    }
    seen->insert(static_cast<pid_t>(std::stol(digits)));
}

class Restart : public E2ETest {};

struct title_case {
    const char *name;
    std::vector<std::string> options;
    std::string title; // "" means the command's first word
};

TEST_F(Restart, EachRunIsANewChildInThePidfileAndTheTitle) {
    const title_case cases[] = {
        {"default title", {}, ""},
        {"title from -t", {"-t", "watched job"}, "watched job"},
    };
    int n = 0;
    for (const title_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(++n);
        std::string starts = path("starts." + tag);
        std::string title = c.title.empty() ? std::string(test_child_binary()) : c.title;
        ravlet_run r =
            run(concat(concat({"-R", "1", "-P", "sup." + tag, "-p", "child." + tag}, c.options),
                       child({"note", starts, "exit", "0"})));
        ASSERT_EQ(r.status, 0) << r.err;
        pid_t supervisor = wait_pidfile("sup." + tag);
        ASSERT_GT(supervisor, 0);
        std::set<pid_t> seen;
        for (size_t run_number = 1; run_number <= 3; run_number++) {
            SCOPED_TRACE("run " + std::to_string(run_number));
            std::vector<std::string> noted;
            ASSERT_TRUE(wait_until(
                [&] { return (noted = split_lines(read_file(starts))).size() >= run_number; },
                10s));
            pid_t pid = static_cast<pid_t>(std::stol(noted[run_number - 1]));
            EXPECT_TRUE(seen.insert(pid).second) << "pid " << pid << " came back";
            EXPECT_TRUE(wait_until([&] { return read_pidfile(path("child." + tag)) == pid; }, 10s))
                << "child pidfile holds " << read_pidfile(path("child." + tag));
            EXPECT_TRUE(wait_until(
                [&] { return proc_cmdline(supervisor) == title + "[" + std::to_string(pid) + "]"; },
                10s))
                << "title is " << proc_cmdline(supervisor);
        }
        stop_supervisor(supervisor);
        EXPECT_FALSE(file_exists(path("child." + tag)));
    }
}

struct failed_start_case {
    const char *name;
    std::vector<std::string> command; // with the options that make it fail
    bool message_in_output_file;      // else in the supervisor's stderr
    std::string message;
};

// A command that fails before it starts is tried again after each delay,
// without end, each try its own child.
TEST_F(Restart, CommandThatCannotStartIsRetriedAfterEachDelay) {
    const failed_start_case cases[] = {
        {"command not found",
         {NO_SUCH_COMMAND},
         true,
         std::string("ravlet: ") + NO_SUCH_COMMAND + ": No such file or directory"},
        {"unknown user", concat({"-u", NO_SUCH_USER}, child({"exit", "0"})), false,
         std::string("ravlet: unknown user: ") + NO_SUCH_USER},
    };
    int n = 0;
    for (const failed_start_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = std::to_string(++n);
        ravlet_run r = run(concat({"-R", "1", "-P", "sup." + tag, "-o", "out." + tag}, c.command));
        ASSERT_EQ(r.status, 0) << r.err;
        pid_t supervisor = wait_pidfile("sup." + tag);
        ASSERT_GT(supervisor, 0);
        std::string where = c.message_in_output_file ? path("out." + tag) : r.err_path;
        std::string title = c.command[c.command.size() == 1 ? 0 : 2];
        std::set<pid_t> titles;
        ASSERT_TRUE(wait_until(
            [&] {
                note_title_pid(supervisor, title, &titles);
                return whole_lines(read_file(where)).size() >= 3;
            },
            15s))
            << "messages so far: " << read_file(where);
        // Children write straight to `where`, a message in several writes.
        for (const std::string &line : whole_lines(read_file(where))) {
            EXPECT_EQ(line, c.message);
        }
        EXPECT_GE(titles.size(), 2u) << "the title did not follow the new children";
        EXPECT_TRUE(process_alive(supervisor));
        stop_supervisor(supervisor);
    }
}

// A SIGHUP in the delay neither starts it over nor is lost: the delay goes
// on with what was left, and the next child's output goes to the file
// opened anew. With the signal coming faster than the delay, a delay that
// started over each time would never end.
TEST_F(Restart, HupDuringTheDelayKeepsTheRestartAndReopensForTheNextRun) {
    std::string starts = path("starts");
    ravlet_run r =
        run(concat({"-R", "2", "-H", "-P", "sup.pid", "-p", "child.pid", "-o", "out.log"},
                   child({"note", starts, "out", "run\\n", "exit", "0"})));
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(path("out.log")) == "run\n" && in_sleep_call(supervisor); }, 10s));
    ASSERT_EQ(rename(path("out.log").c_str(), path("out.log.1").c_str()), 0);
    bool restarted = wait_until(
        [&] {
            kill(supervisor, SIGHUP);
            std::this_thread::sleep_for(100ms);
            return split_lines(read_file(starts)).size() >= 2;
        },
        20s);
    EXPECT_TRUE(restarted) << "no restart while SIGHUP kept coming";
    EXPECT_TRUE(wait_until([&] { return read_file(path("out.log")).substr(0, 4) == "run\n"; }, 10s))
        << "new file holds: " << read_file(path("out.log"));
    EXPECT_EQ(read_file(path("out.log.1")), "run\n");
    stop_supervisor(supervisor);
}

// The supervisor's standard output is a pipe, so what it relays there sits
// in its buffer; each forked child starts with a copy. A child that fails
// before the command starts must not write that copy out again, or each line
// comes out once per later child.
TEST_F(Restart, FailedChildrenDoNotRepeatTheSupervisorsBufferedOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    run_options options;
    options.stdout_fd = fds[1];
    ravlet_run r = run({"-R", "1", "-P", "sup.pid", NO_SUCH_COMMAND}, options);
    close(fds[1]);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = wait_pidfile("sup.pid");
    ASSERT_GT(supervisor, 0);
    std::set<pid_t> children;
    EXPECT_TRUE(wait_until(
        [&] {
            note_title_pid(supervisor, NO_SUCH_COMMAND, &children);
            // In the delay after the third child: its run, message and
            // all, is over.
            return children.size() >= 3 && in_sleep_call(supervisor);
        },
        15s));
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    // No fourth child, but keep looking in case one comes.
    ASSERT_TRUE(wait_until(
        [&] {
            note_title_pid(supervisor, NO_SUCH_COMMAND, &children);
            return process_gone(supervisor);
        },
        10s));
    std::string out;
    EXPECT_TRUE(read_until_eof(fds[0], &out, 10s));
    close(fds[0]);
    std::vector<std::string> lines = split_lines(out);
    EXPECT_EQ(lines.size(), children.size()) << out;
    for (const std::string &line : lines) {
        EXPECT_EQ(line, std::string("ravlet: ") + NO_SUCH_COMMAND + ": No such file or directory");
    }
}

} // namespace
