// Relaying to a real system logger. Each test gets a mount namespace of
// its own whose /dev is a fresh tmpfs holding only bind-mounted device
// nodes, so /dev/log there is the socket of the test's own rsyslogd; the
// machine's /dev is never touched. The logger writes each record as
// "facility|severity|program|pid|message" (see tests/syslog/rsyslog.conf.in).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

static const char *const RSYSLOGD = "/usr/sbin/rsyslogd";

struct log_record {
    std::string facility;
    std::string severity;
    std::string program;
    std::string pid;
    std::string message; // as sent: the bytes of the piece up to a zero byte
};

// Undoes the logger's JSON escaping of the message.
static std::string json_unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u':
            out += static_cast<char>(std::strtol(text.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            break;
        default:
            out += c; // \" \\ \/
        }
    }
    return out;
}

static std::vector<log_record> parse_records(const std::string &text) {
    std::vector<log_record> records;
    // The logger may be half-way through writing its last record.
    for (const std::string &line : whole_lines(text)) {
        std::string field[4];
        size_t at = 0;
        bool whole = true;
        for (std::string &f : field) {
            size_t bar = line.find('|', at);
            if (bar == std::string::npos) {
                whole = false;
                break;
            }
            f = line.substr(at, bar - at);
            at = bar + 1;
        }
        if (!whole) {
            continue;
        }
        std::string message = json_unescape(line.substr(at));
        // The one space after the "tag[pid]:" header is the header's.
        if (!message.empty() && message[0] == ' ') {
            message.erase(0, 1);
        }
        records.push_back({field[0], field[1], field[2], field[3], message});
    }
    return records;
}

// What the forked holder of the namespace reports: 0, or the errno of the
// step that failed, and which.
struct namespace_report {
    int error;
    char step[200];
};

// Runs in the forked holder of the namespace: enters a mount namespace of
// its own, lays the private /dev there, and reports.
static void prepare_namespace(const std::string &dir, int report_fd) {
    namespace_report report{};
    auto fail = [&](const std::string &step) {
        report.error = errno == 0 ? EINVAL : errno;
        std::snprintf(report.step, sizeof report.step, "%s", step.c_str());
        (void)!write(report_fd, &report, sizeof report);
        _exit(1);
    };
    if (unshare(CLONE_NEWNS) == -1) {
        fail("unshare");
    }
    // Nothing done in here may reach the machine's own mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        fail("make / private");
    }
    std::string why;
    if (!lay_private_dev(dir + "/dev", &why)) {
        fail(why);
    }
    (void)!write(report_fd, &report, sizeof report);
}

class Syslog : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the logger runs in a mount namespace of its own";
        }
        if (access(RSYSLOGD, X_OK) != 0) {
            GTEST_SKIP() << RSYSLOGD << " is missing (Debian package rsyslog)";
        }
        int report[2];
        int control[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
        holder = fork();
        ASSERT_NE(holder, -1);
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(report[0]);
            close(control[1]);
            prepare_namespace(dir, report[1]);
            // Holds the namespace until the test closes its end.
            char byte;
            while (read(control[0], &byte, 1) == -1 && errno == EINTR) {
            }
            _exit(0);
        }
        close(report[1]);
        close(control[0]);
        release_holder = control[1];
        namespace_report got{};
        ssize_t size = read(report[0], &got, sizeof got);
        close(report[0]);
        ASSERT_EQ(size, static_cast<ssize_t>(sizeof got)) << "the namespace holder died";
        // Refused (a container without the right to mount), not broken.
        if (got.error == EPERM || got.error == EACCES) {
            GTEST_SKIP() << "no private mount namespace here: " << got.step;
        }
        ASSERT_EQ(got.error, 0) << "setting up /dev failed: " << got.step;

        std::string conf = replace_all(read_file(SYSLOG_CONF_TEMPLATE), "@DIR@", dir);
        ASSERT_FALSE(conf.empty()) << SYSLOG_CONF_TEMPLATE;
        write_file(path("rsyslog.conf"), conf);
        ASSERT_EQ(mkdir(path("logger-work").c_str(), 0700), 0);
        run_options as_logger = in_namespace();
        as_logger.program = RSYSLOGD;
        as_logger.wrapped = false;
        as_logger.stderr_fd =
            open(path("logger.stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_NE(as_logger.stderr_fd, -1);
        logger = start({"-n", "-f", path("rsyslog.conf"), "-i", path("rsyslogd.pid")}, as_logger);
        close(as_logger.stderr_fd);
        std::string socket = "/proc/" + std::to_string(holder) + "/root/dev/log";
        ASSERT_TRUE(wait_until([&] { return file_exists(socket); }, 10s))
            << "rsyslogd did not create /dev/log: " << read_file(path("logger.stderr"));
    }

    void TearDown() override {
        if (logger > 0) {
            kill(logger, SIGTERM);
            EXPECT_TRUE(wait_gone(logger, 10s)) << "rsyslogd stayed";
        }
        if (release_holder != -1) {
            close(release_holder);
        }
        if (holder > 0) {
            EXPECT_TRUE(wait_gone(holder, 10s)) << "the namespace holder stayed";
        }
        // The private /dev lived and died with the namespace.
        EXPECT_EQ(read_file("/proc/self/mountinfo").find(dir), std::string::npos);
        E2ETest::TearDown();
    }

    // Runs in the namespace as the fixture runs anything else.
    run_options in_namespace() const {
        run_options options;
        options.mount_namespace = "/proc/" + std::to_string(holder) + "/ns/mnt";
        return options;
    }

    // Runs ravlet in the namespace as a supervisor with both pidfiles and
    // returns once the invoker has; the pids of both go into `*supervisor`
    // and `*command`.
    void start_ravlet(const std::vector<std::string> &args, pid_t *supervisor, pid_t *command) {
        supervisor_start s =
            start_supervisor(concat({"-p", "child.pid", "-P", "sup.pid"}, args), in_namespace());
        ASSERT_TRUE(s.started);
        *supervisor = s.supervisor;
        *command = s.command;
    }

    // Waits until the logger has written `count` records after the first
    // `skip` ones, and returns those.
    std::vector<log_record> wait_records(size_t count, size_t skip = 0) {
        std::vector<log_record> records;
        bool enough = wait_until(
            [&] {
                records = parse_records(read_file(path("records")));
                return records.size() >= skip + count;
            },
            20s);
        EXPECT_TRUE(enough) << "have " << records.size() << " of " << skip + count << " records:\n"
                            << read_file(path("records"));
        records.erase(records.begin(),
                      records.begin() + static_cast<long>(std::min(skip, records.size())));
        return records;
    }

    pid_t holder = -1;
    int release_holder = -1;
    pid_t logger = -1;
};

static std::vector<std::string> messages(const std::vector<log_record> &records) {
    std::vector<std::string> out;
    for (const log_record &r : records) {
        out.push_back(r.message);
    }
    return out;
}

struct header_case {
    const char *label;
    std::vector<std::string> options;
    const char *facility;
    const char *severity;
    const char *tag;
};

static const header_case HEADER_CASES[] = {
    {"defaults", {"-S"}, "daemon", "notice", "ravlet"},
    {"chosen_without_S", {"-l", "local3", "-s", "err", "-T", "name"}, "local3", "err", "name"},
    {"chosen_with_S", {"-S", "-l", "user", "-s", "debug", "-T", "x-y"}, "user", "debug", "x-y"},
};

class Record : public Syslog, public testing::WithParamInterface<header_case> {};

// The record's header: facility, priority and tag as chosen, and the
// supervisor's pid, never the command's.
TEST_P(Record, CarriesChosenFacilityPriorityTagAndSupervisorPid) {
    const header_case &c = GetParam();
    pid_t supervisor = 0;
    pid_t command = 0;
    start_ravlet(concat(concat({"-f"}, c.options), child({"out", "hello\\n", "wait"})), &supervisor,
                 &command);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<log_record> records = wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].facility, c.facility);
    EXPECT_EQ(records[0].severity, c.severity);
    EXPECT_EQ(records[0].program, c.tag);
    EXPECT_EQ(records[0].pid, std::to_string(supervisor));
    EXPECT_NE(records[0].pid, std::to_string(command));
    EXPECT_EQ(records[0].message, "hello\n");
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_gone(supervisor, 10s));
    ASSERT_TRUE(wait_gone(command, 10s));
}

INSTANTIATE_TEST_SUITE_P(Syslog, Record, testing::ValuesIn(HEADER_CASES),
                         [](const testing::TestParamInfo<header_case> &param) {
                             return std::string(param.param.label);
                         });

// Each line is one record, its bytes (blanks, tabs, control bytes and the
// newline) unchanged; a line too long for the buffer arrives in the relay's
// pieces, of 4095 bytes and the rest.
TEST_F(Syslog, OneRecordPerLineOrPiece) {
    pid_t supervisor = 0;
    pid_t command = 0;
    start_ravlet(
        concat({"-f", "-S"}, child({"out", "first\\nsecond\\n  two blanks\\ttab\\x1b\\n", "fill",
                                    "1", "5000", "x", "out", "\\nlast\\n", "wait"})),
        &supervisor, &command);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<log_record> records = wait_records(6);
    std::vector<std::string> expected = {"first\n",
                                         "second\n",
                                         "  two blanks\ttab\x1b\n",
                                         std::string(4095, 'x'),
                                         std::string(905, 'x') + "\n",
                                         "last\n"};
    EXPECT_EQ(messages(records), expected);
}

// A zero byte ends what syslog gets of the line; the output file beside it
// gets the whole line. Every line reaches both, in order.
TEST_F(Syslog, SyslogAndOutputFileBothGetEveryLine) {
    pid_t supervisor = 0;
    pid_t command = 0;
    start_ravlet(concat({"-f", "-S", "-o", "out.log"}, child({"out", "before\\nab\\0cd\\nafter\\n",
                                                              "lines", "300", "40", "wait"})),
                 &supervisor, &command);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<log_record> records = wait_records(303);
    std::string lines;
    std::vector<std::string> expected = {"before\n", "ab", "after\n"};
    for (int i = 0; i < 300; i++) {
        char head[16];
        std::snprintf(head, sizeof head, "%010d ", i);
        std::string line = std::string(head) + std::string(40 - 12, 'x') + "\n";
        expected.push_back(line);
        lines += line;
    }
    EXPECT_EQ(messages(records), expected);
    std::string file = std::string("before\nab\0cd\nafter\n", 19) + lines;
    ASSERT_TRUE(wait_until([&] { return read_file(path("out.log")).size() >= file.size(); }, 10s));
    EXPECT_EQ(read_file(path("out.log")), file);
}

// -m 2: standard error is relayed, standard output is not.
TEST_F(Syslog, OutputMaskTwoSendsOnlyStandardError) {
    pid_t supervisor = 0;
    pid_t command = 0;
    start_ravlet(
        concat({"-f", "-S", "-m", "2"}, child({"out", "to stdout\\n", "err", "to stderr\\n", "out",
                                               "more stdout\\n", "err", "last stderr\\n", "wait"})),
        &supervisor, &command);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<log_record> records = wait_records(2);
    // Standard output was written first: had it been relayed, it would be here.
    EXPECT_EQ(messages(records), (std::vector<std::string>{"to stderr\n", "last stderr\n"}));
}

// How a run ended, told once per run on the supervisor's standard error and
// to syslog at priority notice whatever -s says, with the facility and tag
// of the relayed lines; the output file gets none of it.
struct run_end_case {
    const char *label;
    std::vector<std::string> options; // besides -S, -l, -s, -T, -o and the pidfiles
    bool killed;                      // SIGKILL to the command, else it exits 3
    const char *line;                 // after "ravlet: " on standard error
};

static const run_end_case RUN_ENDS[] = {
    {"exit_without_restart", {}, false, "command exited with status 3; stopping"},
    {"exit_with_restart",
     {"-R", "3600"},
     false,
     "command exited with status 3; restarting in 3600 s"},
    {"signal_without_restart", {}, true, "command killed by signal 9 (KILL); stopping"},
    {"signal_with_restart",
     {"-R", "0x3c"},
     true,
     "command killed by signal 9 (KILL); restarting in 60 s"},
};

class RunEnd : public Syslog, public testing::WithParamInterface<run_end_case> {};

TEST_P(RunEnd, OneLineOnStandardErrorAndOneNoticeRecord) {
    const run_end_case &c = GetParam();
    std::string go = path("go");
    supervisor_start s =
        start_supervisor(concat(concat({"-p", "child.pid", "-P", "sup.pid", "-l", "local3", "-s",
                                        "info", "-T", "job", "-o", "out.log"},
                                       c.options),
                                child({"out", "ready\\n", "wait-file", go, "exit", "3"})),
                         in_namespace());
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t command = s.command;
    const ravlet_run &r = s.invoker;
    ASSERT_EQ(wait_records(1).size(), 1u);
    if (c.killed) {
        ASSERT_EQ(kill(command, SIGKILL), 0);
    } else {
        write_file(go, "");
    }
    std::vector<log_record> records = wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, "info");
    EXPECT_EQ(records[0].message, "ready\n");
    EXPECT_EQ(records[1].facility, "local3");
    EXPECT_EQ(records[1].severity, "notice");
    EXPECT_EQ(records[1].program, "job");
    EXPECT_EQ(records[1].pid, std::to_string(supervisor));
    EXPECT_EQ(records[1].message, c.line);
    std::string line = std::string("ravlet: ") + c.line + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file(r.err_path) == line; }, 10s))
        << "stderr: " << read_file(r.err_path);
    if (c.options.empty()) {
        int status = 0;
        ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
        EXPECT_TRUE(exited_with(status, c.killed ? 128 + SIGKILL : 3)) << status;
    } else {
        // In the restart delay (or past it): a stop then ends it, and what
        // the logger has is one line per run that ended.
        ASSERT_EQ(kill(supervisor, SIGTERM), 0);
        ASSERT_TRUE(wait_gone(supervisor, 10s));
    }
    EXPECT_EQ(read_file(path("out.log")).find("command "), std::string::npos)
        << read_file(path("out.log"));
    int run_ends = 0;
    for (const log_record &record : parse_records(read_file(path("records")))) {
        run_ends += record.message.rfind("command ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(run_ends, 1) << read_file(path("records"));
}

INSTANTIATE_TEST_SUITE_P(Syslog, RunEnd, testing::ValuesIn(RUN_ENDS),
                         [](const testing::TestParamInfo<run_end_case> &param) {
                             return std::string(param.param.label);
                         });

// The supervisor's own warnings after detaching reach syslog at priority
// warning: with -f, the only place they reach at all.
class Warning : public Syslog, public testing::WithParamInterface<bool> {};

TEST_P(Warning, AfterDetachingGoesToSyslogAsWell) {
    bool detached_streams = GetParam();
    std::vector<std::string> options = {"-H", "-S", "-s", "info", "-o", "out.log"};
    if (detached_streams) {
        options.insert(options.begin(), "-f");
    }
    supervisor_start s =
        start_supervisor(concat(concat({"-p", "child.pid", "-P", "sup.pid"}, options),
                                child({"out", "ready\\n", "wait"})),
                         in_namespace());
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;
    ASSERT_EQ(wait_records(1).size(), 1u);
    // The reopen finds a directory where the output file was.
    ASSERT_EQ(rename(path("out.log").c_str(), path("out.log.1").c_str()), 0);
    ASSERT_EQ(mkdir(path("out.log").c_str(), 0700), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    std::vector<log_record> records = wait_records(1, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].facility, "daemon");
    EXPECT_EQ(records[0].severity, "warning");
    EXPECT_EQ(records[0].program, "ravlet");
    EXPECT_EQ(records[0].pid, std::to_string(supervisor));
    EXPECT_EQ(records[0].message, "open: Is a directory");
    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_gone(supervisor, 10s));
    std::vector<std::string> expected = {"ready\n", "open: Is a directory",
                                         "command killed by signal 15 (TERM); stopping"};
    EXPECT_EQ(messages(wait_records(3)), expected);
    EXPECT_EQ(read_file(r.err_path),
              detached_streams ? ""
                               : "ravlet: open: Is a directory\n"
                                 "ravlet: command killed by signal 15 (TERM); stopping\n");
    EXPECT_EQ(read_file(path("out.log.1")), "ready\n");
}

INSTANTIATE_TEST_SUITE_P(Syslog, Warning, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "with_f" : "without_f");
                         });

// Before detaching, a logger that cannot be reached is named in the warning.
TEST_F(Syslog, UnreachableLoggerIsNamedInTheWarning) {
    kill(logger, SIGTERM);
    ASSERT_TRUE(wait_gone(logger, 10s));
    logger = -1;
    std::string socket = "/proc/" + std::to_string(holder) + "/root/dev/log";
    unlink(socket.c_str());
    ASSERT_FALSE(file_exists(socket));
    supervisor_start s = start_supervisor(
        concat({"-p", "child.pid", "-P", "sup.pid", "-S"}, child({"wait"})), in_namespace());
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    EXPECT_EQ(s.invoker.err, "ravlet: syslog: /dev/log: No such file or directory\n");
    stop_supervisor(supervisor);
}

// The ends that a stop brings about, each told once on standard error and
// in a notice record: the command killed at a second stop signal or at the
// stop timeout (-k), and a stop that finds no command, in a restart delay.
enum class stop_by {
    second_signal, // the first signal, and once the command noted it, another
    first_signal,  // the first alone; -k does the rest
    in_the_delay,  // the command exits 3; the signal comes in the restart delay
};

struct stop_end_case {
    const char *label;
    std::vector<std::string> options; // besides the pidfiles, -l, -s, -T and -o
    std::vector<std::string> actions; // "@go" and "@log" stand for the files
    stop_by how;
    int first_signal;
    int second_signal;
    int status;
    std::vector<std::string> run_ends; // after "ravlet: ", in order
};

static const stop_end_case STOP_ENDS[] = {
    {"second_sigterm",
     {},
     {"on-term-stay", "@log", "out", "ready\\n", "wait"},
     stop_by::second_signal,
     SIGTERM,
     SIGTERM,
     1,
     {"command killed by signal 9 (KILL) at a second SIGTERM; stopping"}},
    {"second_sigint_in_the_foreground",
     {"-F"},
     {"on-signal", "2", "@log", "out", "ready\\n", "wait"},
     stop_by::second_signal,
     SIGINT,
     SIGINT,
     1,
     {"command killed by signal 9 (KILL) at a second SIGINT; stopping"}},
    {"stop_timeout",
     {"-k", "1"},
     {"ignore", "15", "out", "ready\\n", "wait"},
     stop_by::first_signal,
     SIGTERM,
     0,
     1,
     {"command killed by signal 9 (KILL) at the stop timeout; stopping"}},
    {"stop_during_the_restart_delay",
     {"-R", "3600"},
     {"out", "ready\\n", "wait-file", "@go", "exit", "3"},
     stop_by::in_the_delay,
     SIGTERM,
     0,
     0,
     {"command exited with status 3; restarting in 3600 s",
      "stop during the restart delay; stopping"}},
};

class StopEnd : public Syslog, public testing::WithParamInterface<stop_end_case> {};

TEST_P(StopEnd, OneLineOnStandardErrorAndOneNoticeRecord) {
    const stop_end_case &c = GetParam();
    std::string go = path("go");
    std::string noted = path("noted");
    std::vector<std::string> actions;
    for (const std::string &a : c.actions) {
        actions.push_back(a == "@go" ? go : a == "@log" ? noted : a);
    }
    bool foreground = std::find(c.options.begin(), c.options.end(), "-F") != c.options.end();
    std::vector<std::string> args =
        concat(concat({"-p", "child.pid", "-P", "sup.pid", "-l", "local3", "-s", "info", "-T",
                       "job", "-o", "out.log"},
                      c.options),
               child(actions));
    pid_t started = start(args, in_namespace());
    std::string err_path = path("ravlet.stderr." + std::to_string(run_count));
    if (!foreground) {
        int status = 0;
        ASSERT_TRUE(wait_gone(started, 10s, &status));
        ASSERT_TRUE(exited_with(status, 0)) << read_file(err_path);
    }
    pid_t supervisor = wait_pidfile("sup.pid");
    pid_t command = wait_pidfile("child.pid");
    ASSERT_GT(supervisor, 0) << read_file(err_path);
    ASSERT_GT(command, 0);
    if (foreground) {
        ASSERT_EQ(supervisor, started);
    }
    ASSERT_EQ(wait_records(1).size(), 1u);
    switch (c.how) {
    case stop_by::second_signal:
        ASSERT_EQ(kill(supervisor, c.first_signal), 0);
        ASSERT_TRUE(wait_until([&] { return file_exists(noted); }, 10s));
        ASSERT_EQ(kill(supervisor, c.second_signal), 0);
        break;
    case stop_by::first_signal:
        ASSERT_EQ(kill(supervisor, c.first_signal), 0);
        break;
    case stop_by::in_the_delay:
        write_file(go, "");
        ASSERT_EQ(wait_records(1, 1).size(), 1u);
        ASSERT_TRUE(wait_until([&] { return sleeping(supervisor); }, 10s));
        ASSERT_EQ(kill(supervisor, c.first_signal), 0);
        break;
    }
    int status = 0;
    ASSERT_TRUE(wait_gone(supervisor, 10s, &status));
    EXPECT_TRUE(exited_with(status, c.status)) << "wait status " << status;
    EXPECT_TRUE(process_gone(command));
    EXPECT_FALSE(file_exists(path("sup.pid")));
    EXPECT_FALSE(file_exists(path("child.pid")));

    std::vector<log_record> records = wait_records(1 + c.run_ends.size());
    ASSERT_EQ(records.size(), 1 + c.run_ends.size());
    EXPECT_EQ(records[0].message, "ready\n");
    std::string told;
    for (size_t i = 0; i < c.run_ends.size(); i++) {
        const log_record &record = records[1 + i];
        EXPECT_EQ(record.facility, "local3");
        EXPECT_EQ(record.severity, "notice");
        EXPECT_EQ(record.program, "job");
        EXPECT_EQ(record.pid, std::to_string(supervisor));
        EXPECT_EQ(record.message, c.run_ends[i]);
        told += "ravlet: " + c.run_ends[i] + "\n";
    }
    EXPECT_EQ(read_file(err_path), told);
    EXPECT_EQ(read_file(path("out.log")), "ready\n");
}

INSTANTIATE_TEST_SUITE_P(Syslog, StopEnd, testing::ValuesIn(STOP_ENDS),
                         [](const testing::TestParamInfo<stop_end_case> &param) {
                             return std::string(param.param.label);
                         });
