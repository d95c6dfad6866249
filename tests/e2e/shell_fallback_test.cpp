// A command file that is executable but no program the kernel runs (a
// script without "#!"): as execvp does, ravlet hands it to /bin/sh with its
// arguments, whether named by a path or found on the PATH, directly and
// under a supervisor.
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "cases.h"
#include "e2e.h"

namespace {

struct fallback_case {
    const char *name;
    std::vector<std::string> options; // none: direct mode
    bool by_name;                     // found on the PATH, else named by its path
};

const fallback_case FALLBACKS[] = {
    {"direct_by_path", {}, false},
    {"direct_found_on_the_path", {}, true},
    {"supervised_by_path", {"-P", "s.pid", "-p", "c.pid"}, false},
    {"supervised_found_on_the_path", {"-P", "s.pid", "-p", "c.pid"}, true},
};

class ShellFallback : public E2ETest, public testing::WithParamInterface<fallback_case> {};

TEST_P(ShellFallback, RunsAScriptWithoutInterpreterLineThroughTheShell) {
    const fallback_case &c = GetParam();
    std::string bin = path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string script = bin + "/plain-script";
    // Shell words only: the kernel refuses it, /bin/sh runs it. $0 is the
    // file the search found, then come the command's own arguments.
    write_file(script, "printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$$\" > \"$2\"\n"
                       "while [ ! -e \"$3\" ]; do sleep 0.01; done\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::string rec = path("rec");
    std::string go = path("go");
    run_options options;
    if (c.by_name) {
        options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    }
    std::vector<std::string> args =
        concat(c.options, {c.by_name ? "plain-script" : script, "two words", rec, go});
    supervisor_start s;
    ravlet_run r;
    if (c.options.empty()) {
        r = run(args, options);
        ASSERT_EQ(r.status, 0) << r.err;
    } else {
        s = start_supervisor(args, options);
        ASSERT_TRUE(s.started);
        r = s.invoker;
    }
    ASSERT_TRUE(wait_until([&] { return whole_lines(read_file(rec)).size() == 1; }, 10s))
        << "the script did not run; ravlet's standard error: " << read_file(r.err_path);
    std::string line = whole_lines(read_file(rec))[0];
    std::vector<std::string> fields = split_lines(replace_all(line, "|", "\n"));
    ASSERT_EQ(fields.size(), 3u) << line;
    EXPECT_EQ(fields[0], script);
    EXPECT_EQ(fields[1], "two words");
    pid_t shell = static_cast<pid_t>(std::atol(fields[2].c_str()));
    EXPECT_EQ(proc_exe(shell), real_path("/bin/sh")) << "not run by /bin/sh";
    if (!c.options.empty()) {
        EXPECT_EQ(shell, s.command) << "the command pidfile names another process";
    }

    write_file(go, "");
    pid_t waited = c.options.empty() ? shell : s.supervisor;
    int status = 0;
    ASSERT_TRUE(wait_gone(waited, 10s, &status));
    if (!c.options.empty()) {
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(read_file(r.err_path), "ravlet: command exited with status 0; stopping\n");
    } else {
        EXPECT_EQ(read_file(r.err_path), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Searches, ShellFallback, testing::ValuesIn(FALLBACKS), case_name());

} // namespace
