// Running the command under another account (-u): its ids, groups and
// environment, directly and under a supervisor. How a start with an unknown
// user ends is in start_failure_test.cpp.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

struct mode_case {
    const char *label;
    std::vector<std::string> options; // none: direct mode
};

const mode_case MODES[] = {
    {"direct", {}},
    {"supervised", {"-p", "c.pid"}},
};

// An account made for this test alone: its own primary group and two
// supplementary ones, a home that need not exist and a shell unlike root's.
class Account : public E2ETest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "creating an account and switching to it needs root";
        }
        E2ETest::SetUp();
        const test_account *made = make_account({"rvu", 2, "/bin/bash"});
        ASSERT_NE(made, nullptr);
        account = *made;
        name = account.name;
        primary = account.primary;
        // Where the command, once switched, may write its record.
        records = path("records");
        ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
        ASSERT_EQ(chmod(records.c_str(), 0777), 0);
    }

    // The record the command writes once it runs; "" when none came whole.
    std::string wait_for_record(const std::string &rec) {
        std::string record;
        bool whole = wait_until(
            [&] {
                record = read_file(rec);
                return record.find("oom_score_adj=") != std::string::npos;
            },
            10s);
        return whole ? record : "";
    }

    // The command's record shows the account's ids in every slot, its
    // groups and its login variables.
    void expect_the_account(const std::string &record) {
        for (const char *key : {"uid", "euid", "suid"}) {
            EXPECT_EQ(record_value(record, key), std::to_string(account.uid)) << key;
        }
        for (const char *key : {"gid", "egid", "sgid"}) {
            EXPECT_EQ(record_value(record, key), std::to_string(account.gid)) << key;
        }
        EXPECT_EQ(sorted(split(record_value(record, "groups"), ',')), sorted(account.gids));
        EXPECT_EQ(record_value(record, "HOME"), account.home);
        EXPECT_EQ(record_value(record, "USER"), name);
        EXPECT_EQ(record_value(record, "LOGNAME"), name);
        EXPECT_EQ(record_value(record, "SHELL"), "/bin/bash");
    }

    test_account account;
    std::string name, primary, records;
};

class UserAccount : public Account, public testing::WithParamInterface<mode_case> {};

TEST_P(UserAccount, CommandRunsWithTheAccountsIdsGroupsAndEnvironment) {
    const mode_case &c = GetParam();
    std::string rec = records + "/rec";
    run_options env;
    // What the invoker had must not survive the switch.
    env.env = {"HOME=/root-home", "USER=root-user", "LOGNAME=root-login", "SHELL=/bin/root-sh"};
    ravlet_run r =
        run(concat(concat(c.options, {"-u", name}), child({"record", rec, "wait"})), env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string record = wait_for_record(rec);
    ASSERT_FALSE(record.empty()) << "no record; ravlet's stderr: " << read_file(r.err_path);
    pid_t command = std::atoi(record_value(record, "pid").c_str());
    if (!c.options.empty()) {
        wait_pidfile("c.pid");
        EXPECT_EQ(read_pidfile(path("c.pid")), command);
    }
    expect_the_account(record);
    EXPECT_EQ(read_file(r.err_path), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, UserAccount, testing::ValuesIn(MODES),
                         [](const testing::TestParamInfo<mode_case> &param) {
                             return std::string(param.param.label);
                         });

// An invoker who is not root names their own account. Where the process has
// the account's ids and groups already, the switch would change nothing and
// is skipped: only the environment is the account's. Where anything differs
// (the groups, or the account), the switch is tried and refused as before.
struct invoker_case {
    const char *label;
    std::vector<std::string> options; // none: direct mode
    const char *groups;               // setpriv's option for the invoker's groups
    bool other_account;               // -u names root instead of the invoker
    int status;
    const char *message; // the invoker's standard error, "" for none
};

const invoker_case INVOKERS[] = {
    {"own_account_direct", {}, "--init-groups", false, 0, ""},
    {"own_account_supervised",
     {"-f", "-p", "{records}/c.pid", "-P", "{records}/s.pid"},
     "--init-groups",
     false,
     0,
     ""},
    {"own_ids_other_groups",
     {"-p", "{records}/c.pid"},
     "--clear-groups",
     false,
     8,
     "ravlet: failed to set user environment: Operation not permitted\n"},
    {"another_account",
     {},
     "--init-groups",
     true,
     8,
     "ravlet: failed to set user environment: Operation not permitted\n"},
};

void PrintTo(const invoker_case &c, std::ostream *os) {
    *os << c.label;
}

class NamingTheInvoker : public Account, public testing::WithParamInterface<invoker_case> {};

TEST_P(NamingTheInvoker, RunsWithoutPrivilegesWhenNothingWouldChange) {
    const invoker_case &c = GetParam();
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux) to start ravlet as an unprivileged user";
    }
    std::string rec = records + "/rec";
    std::vector<std::string> args = {"--reuid=" + name, "--regid=" + primary, c.groups,
                                     ravlet_binary()};
    for (const std::string &option : c.options) {
        args.push_back(replace_all(option, "{records}", records));
    }
    args = concat(concat(args, {"-u", c.other_account ? "root" : name}),
                  child({"record", rec, "wait"}));
    run_options as_user;
    as_user.program = "/usr/bin/setpriv";
    as_user.wrapped = false;
    as_user.env = {"HOME=/invokers-home", "USER=someone", "LOGNAME=someone", "SHELL=/bin/sh"};
    ravlet_run r = run(args, as_user);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.message);
    if (c.status != 0) {
        EXPECT_TRUE(wait_until([] { return live_children().empty(); }, 10s));
        EXPECT_FALSE(file_exists(rec)) << "the command ran";
        EXPECT_FALSE(file_exists(records + "/c.pid")) << "the pidfile was left behind";
        return;
    }
    std::string record = wait_for_record(rec);
    ASSERT_FALSE(record.empty()) << "no record; ravlet's stderr: " << read_file(r.err_path);
    expect_the_account(record);
    if (!c.options.empty()) {
        pid_t command = std::atoi(record_value(record, "pid").c_str());
        EXPECT_EQ(read_pidfile(records + "/c.pid"), command);
        pid_t supervisor = read_pidfile(records + "/s.pid");
        ASSERT_GT(supervisor, 0);
        EXPECT_EQ(
            proc_status_field(supervisor, "Uid").substr(0, std::to_string(account.uid).size()),
            std::to_string(account.uid));
        stop_supervisor(supervisor);
    }
}

INSTANTIATE_TEST_SUITE_P(Unprivileged, NamingTheInvoker, testing::ValuesIn(INVOKERS),
                         [](const testing::TestParamInfo<invoker_case> &param) {
                             return std::string(param.param.label);
                         });

} // namespace
