// The option table: what each option does to run_settings, the order in
// which options act, where the command begins, how each run that ends in the
// parser ends (status, standard output, standard error, the usage text and
// the invocation name), and the syslog names against <syslog.h>.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "cli/parse_command_line.h"
#include "cli/syslog_names.h"
#include "cli/usage_text.h"
#include "exit_status.h"
#include "expected_usage.h"

namespace {

// A mutable argument vector that outlives the settings pointing into it.
struct arg_vector {
    // Owns the characters that `pointers` refers to. A copy of the whole struct would carry
    // pointers into the strings of the object it was copied from, so the tests build one in place
    // and use it there.
    std::vector<std::string> strings;
    std::vector<char *> pointers;

    // Takes the arguments without the program name and puts `program` in front as argv[0], so the
    // first element of `args` becomes argv[1].
    explicit arg_vector(const std::vector<std::string> &args, const char *program = "ravlet")
        : strings(args) {
        // Has to happen before any address is taken: inserting at the front moves the strings, and
        // pointers collected earlier would no longer match them.
        strings.insert(strings.begin(), program);
        for (std::string &s : strings) {
            pointers.push_back(s.data());
        }
        // main's argv ends in a null pointer, and command_of as well as the parser's callers find
        // the end of the command by it.
        pointers.push_back(nullptr);
    }
    int argc() const {
        // Counts the strings, not the pointers, which are one more because of the closing null.
        return static_cast<int>(strings.size());
    }
    char **argv() {
        return pointers.data();
    }
};

std::string shown(const char *text) {
    return text == nullptr ? "<none>" : "\"" + std::string(text) + "\"";
}

// Walks up to the closing null. A null `command` and one that points straight at a null both give
// an empty list, which is what the -Q rows expect.
std::vector<std::string> command_of(const run_settings &s) {
    std::vector<std::string> words;
    for (char *const *word = s.command; word != nullptr && *word != nullptr; word++) {
        words.push_back(*word);
    }
    return words;
}

// Every field but the command, so that an option that also touches a field it should leave
// alone shows up.
std::string describe(const run_settings &s) {
    // Strings are shown by content, not by address, so settings that point into an argument vector
    // compare equal to expected ones that point at literals. A field added to run_settings has to
    // be added here too, or no row of the table will notice a change in it.
    std::string out;
    out += "chdir_to_root=" + std::to_string(s.chdir_to_root);
    out += " redirect_stdio=" + std::to_string(s.redirect_stdio);
    out += " foreground=" + std::to_string(s.foreground);
    out += " reopen_on_hup=" + std::to_string(s.reopen_on_hup);
    out += " use_syslog=" + std::to_string(s.use_syslog);
    out += " child_pidfile=" + shown(s.child_pidfile);
    out += " supervisor_pidfile=" + shown(s.supervisor_pidfile);
    out += " restart_delay=" + std::to_string(s.restart_delay);
    out += " stop_timeout=" + std::to_string(s.stop_timeout);
    out += " backoff_max=" + std::to_string(s.backoff_max);
    out += " ready_timeout=" + std::to_string(s.ready_timeout);
    out += " notification_fd=" + std::to_string(s.notification_fd);
    out += " user_name=" + shown(s.user_name);
    out += " output_path=" + shown(s.output_path);
    out += " syslog_priority=" + std::to_string(s.syslog_priority);
    out += " syslog_facility=" + std::to_string(s.syslog_facility);
    out += " title=" + shown(s.title);
    out += " syslog_tag=" + shown(s.syslog_tag);
    out += " output_mask=" + std::to_string(s.output_mask);
    out += " status_query=" + std::to_string(s.status_query);
    out += " rotate_size=" + std::to_string(s.rotate_size);
    out += " rotate_keep=" + std::to_string(s.rotate_keep);
    out += " stamp_lines=" + std::to_string(s.stamp_lines);
    return out;
}

// Test names from the case labels, numbered so that labels may repeat.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &param) {
    // Google Test accepts letters, digits and underscores in a parameter's name, so other
    // characters become '_'. The label "-R 0x10" at index 7, for example, would give "_R_0x10_7".
    std::string name;
    for (const char *p = param.param.label; *p != '\0'; p++) {
        // The cast matters for bytes above 127: isalnum is undefined for a negative value other
        // than EOF, and char may be signed.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name + "_" + std::to_string(param.index);
}

// One accepted command line and its effect. `change` edits the defaults in place, so a row names
// just the fields that should differ, and an unexpected change anywhere else fails the comparison.
struct option_case {
    const char *label;
    // The words after the program name, which arg_vector adds.
    std::vector<std::string> args;
    // Applied to the defaults of an invocation whose command is `cmd`.
    std::function<void(run_settings &)> change;
    // The words the parser should leave as the command. Rows whose command is not the single word
    // "cmd" give their own, and the -Q rows give an empty list.
    std::vector<std::string> command = {"cmd"};
};

// Builds the expected result by hand rather than from a parse, so a changed default shows up in
// every row that does not set that field. `command` is left unset, because the test compares it
// separately through command_of.
run_settings defaults_for(const std::vector<std::string> &command) {
    run_settings s;
    s.chdir_to_root = false;
    s.redirect_stdio = false;
    s.foreground = false;
    s.reopen_on_hup = false;
    s.use_syslog = false;
    s.child_pidfile = nullptr;
    s.supervisor_pidfile = nullptr;
    s.restart_delay = 0;
    s.stop_timeout = 0;
    s.backoff_max = 0;
    s.ready_timeout = 0;
    // Not 0, which is a valid descriptor number.
    s.notification_fd = -1;
    s.user_name = nullptr;
    s.output_path = nullptr;
    // These two stay as they are when -T alone turns syslog on; the row for -T depends on it.
    s.syslog_priority = LOG_NOTICE;
    s.syslog_facility = LOG_DAEMON;
    s.syslog_tag = "ravlet";
    // The largest mask -m accepts; 4 is refused in ENDING_CASES.
    s.output_mask = 3;
    s.status_query = false;
    s.rotate_size = 0;
    s.rotate_keep = 10;
    s.stamp_lines = false;
    // Without -t the title is the command's first word. The pointer refers into the caller's
    // vector, which must therefore outlive the settings; the table the test passes in does. An
    // empty command, as under -Q, leaves no title.
    s.title = command.empty() ? nullptr : command[0].c_str();
    return s;
}

// Accepted command lines. A few groups pin down how numbers are read: -R takes hexadecimal, octal
// and trailing text (0x10 is 16, 010 is 8, 5s is 5), while -k and -N read 010 as decimal 10. -m
// stops at the first character that is no decimal digit, so 0x2 gives 0 and 3abc gives 3.
const option_case OPTION_CASES[] = {
    {"no options", {"cmd"}, [](run_settings &) {}},
    // The status query: no command, no title.
    {"-Q with -P",
     {"-Q", "-P", "s.pid"},
     [](run_settings &s) {
         // No word follows the pidfile, and under -Q that is no error; the expected title stays
         // null because the row's command is empty.
         s.status_query = true;
         s.supervisor_pidfile = "s.pid";
     },
     {}},
    {"-Q with -p in a cluster",
     {"-fQp", "c.pid"},
     [](run_settings &s) {
         // In the cluster -fQp the letters f and Q are plain flags, and p, being last, takes the
         // next argument as its value.
         s.status_query = s.redirect_stdio = true;
         s.child_pidfile = "c.pid";
     },
     {}},
    {"-Q after both pidfiles",
     {"-P", "s.pid", "-p", "c.pid", "-Q"},
     [](run_settings &s) {
         // The pidfiles are read before -Q is seen, so the need for one cannot be judged while
         // options are still coming in.
         s.status_query = true;
         s.supervisor_pidfile = "s.pid";
         s.child_pidfile = "c.pid";
     },
     {}},
    {"-c", {"-c", "cmd"}, [](run_settings &s) { s.chdir_to_root = true; }},
    {"-f", {"-f", "cmd"}, [](run_settings &s) { s.redirect_stdio = true; }},
    {"-F", {"-F", "cmd"}, [](run_settings &s) { s.foreground = true; }},
    {"-F is not -f",
     {"-fF", "cmd"},
     [](run_settings &s) { s.redirect_stdio = s.foreground = true; }},
    {"-H", {"-H", "cmd"}, [](run_settings &s) { s.reopen_on_hup = true; }},
    {"-S", {"-S", "cmd"}, [](run_settings &s) { s.use_syslog = true; }},
    {"-r", {"-r", "cmd"}, [](run_settings &s) { s.restart_delay = 1; }},
    {"flags bundled",
     {"-cfHrS", "cmd"},
     [](run_settings &s) {
         // One argument sets five things; r is the one that stores a number, a delay of 1.
         s.chdir_to_root = s.redirect_stdio = s.reopen_on_hup = s.use_syslog = true;
         s.restart_delay = 1;
     }},
    {"-p", {"-p", "child.pid", "cmd"}, [](run_settings &s) { s.child_pidfile = "child.pid"; }},
    {"-p attached", {"-pchild.pid", "cmd"}, [](run_settings &s) { s.child_pidfile = "child.pid"; }},
    {"-P",
     {"-P", "/run/sup.pid", "cmd"},
     [](run_settings &s) { s.supervisor_pidfile = "/run/sup.pid"; }},
    {"-u", {"-u", "daemon", "cmd"}, [](run_settings &s) { s.user_name = "daemon"; }},
    {"-o", {"-o", "out.log", "cmd"}, [](run_settings &s) { s.output_path = "out.log"; }},
    {"-t", {"-t", "worker", "cmd"}, [](run_settings &s) { s.title = "worker"; }},
    {"-t empty stays empty", {"-t", "", "cmd"}, [](run_settings &s) { s.title = ""; }},
    {"-p empty is present", {"-p", "", "cmd"}, [](run_settings &s) { s.child_pidfile = ""; }},
    {"-T alone turns syslog on with default facility and priority",
     {"-T", "tag", "cmd"},
     [](run_settings &s) {
         // Facility and priority are not touched here, so the expected settings keep LOG_DAEMON
         // and LOG_NOTICE.
         s.syslog_tag = "tag";
         s.use_syslog = true;
     }},
    {"-s info",
     {"-s", "info", "cmd"},
     [](run_settings &s) {
         // Choosing a priority is enough to turn syslog on, just as -T and -l are.
         s.syslog_priority = LOG_INFO;
         s.use_syslog = true;
     }},
    {"-l local3",
     {"-l", "local3", "cmd"},
     [](run_settings &s) {
         s.syslog_facility = LOG_LOCAL3;
         s.use_syslog = true;
     }},
    {"-l kern is code 0",
     {"-l", "kern", "cmd"},
     [](run_settings &s) {
         // LOG_KERN is 0, so a lookup result of 0 has to count as found; failure is -1.
         s.syslog_facility = LOG_KERN;
         s.use_syslog = true;
     }},
    {"-m 0", {"-m", "0", "cmd"}, [](run_settings &s) { s.output_mask = 0; }},
    {"-m 1", {"-m", "1", "cmd"}, [](run_settings &s) { s.output_mask = 1; }},
    {"-m 2", {"-m2", "cmd"}, [](run_settings &s) { s.output_mask = 2; }},
    {"-m 3abc", {"-m", "3abc", "cmd"}, [](run_settings &s) { s.output_mask = 3; }},
    {"-m 2x", {"-m", "2x", "cmd"}, [](run_settings &s) { s.output_mask = 2; }},
    {"-m is decimal only", {"-m", "0x2", "cmd"}, [](run_settings &s) { s.output_mask = 0; }},
    {"-R 10", {"-R", "10", "cmd"}, [](run_settings &s) { s.restart_delay = 10; }},
    {"-R 0x10", {"-R", "0x10", "cmd"}, [](run_settings &s) { s.restart_delay = 16; }},
    {"-R 0X1f", {"-R", "0X1f", "cmd"}, [](run_settings &s) { s.restart_delay = 31; }},
    {"-R 010", {"-R", "010", "cmd"}, [](run_settings &s) { s.restart_delay = 8; }},
    {"-k 3", {"-k", "3", "cmd"}, [](run_settings &s) { s.stop_timeout = 3; }},
    {"-k largest", {"-k", "2147483647", "cmd"}, [](run_settings &s) { s.stop_timeout = INT_MAX; }},
    {"-k 010 is decimal", {"-k", "010", "cmd"}, [](run_settings &s) { s.stop_timeout = 10; }},
    {"-N 10", {"-N", "10", "cmd"}, [](run_settings &s) { s.ready_timeout = 10; }},
    {"-N largest", {"-N2147483647", "cmd"}, [](run_settings &s) { s.ready_timeout = INT_MAX; }},
    {"-N 010 is decimal", {"-N", "010", "cmd"}, [](run_settings &s) { s.ready_timeout = 10; }},
    {"-B with -R",
     {"-R", "1", "-B", "60", "cmd"},
     [](run_settings &s) {
         // -B sets the ceiling and leaves restart_delay to -R.
         s.restart_delay = 1;
         s.backoff_max = 60;
     }},
    {"-B before the -r it needs",
     {"-B", "8", "-r", "cmd"},
     [](run_settings &s) {
         // When -B is read no restart delay has been set yet. The row passes because the rule
         // between the two is applied after the last option.
         s.restart_delay = 1;
         s.backoff_max = 8;
     }},
    {"-U with -F",
     {"-F", "-U", "3", "cmd"},
     [](run_settings &s) {
         // 3 is the lowest descriptor -U accepts, past standard input, output and error.
         s.foreground = true;
         s.notification_fd = 3;
     }},
    {"-U before the -F it needs",
     {"-U2147483647", "-F", "cmd"},
     [](run_settings &s) {
         // The value is attached to its letter, and -F comes after the option that needs it.
         s.foreground = true;
         s.notification_fd = INT_MAX;
     }},
    {"-d", {"-d", "cmd"}, [](run_settings &s) { s.stamp_lines = true; }},
    // -z: sizes in bytes or powers of 1024, and the keep count.
    {"-z bytes, keep by default",
     {"-o", "o", "-z", "4096", "cmd"},
     [](run_settings &s) {
         // No keep count is given, so rotate_keep remains at its default of 10.
         s.output_path = "o";
         s.rotate_size = 4096;
     }},
    {"-z 64k,3",
     {"-o", "o", "-z", "64k,3", "cmd"},
     [](run_settings &s) {
         // 64 × 1024 = 65536; the part after the comma is the keep count.
         s.output_path = "o";
         s.rotate_size = 65536;
         s.rotate_keep = 3;
     }},
    {"-z before -o, in a cluster with -d",
     {"-dz10M,20", "-o", "o", "cmd"},
     [](run_settings &s) {
         // In -dz10M,20 the letter d is a flag and z takes the rest of the argument, "10M,20". The
         // output path it needs may come later.
         s.output_path = "o";
         s.stamp_lines = true;
         s.rotate_size = size_t{10} * 1024 * 1024;
         s.rotate_keep = 20;
     }},
    {"-z 1G,1000, the most kept",
     {"-o", "o", "-z", "1G,1000", "cmd"},
     [](run_settings &s) {
         // Both values are large on purpose: 1G is 2^30 bytes, and 1000 is the highest keep count,
         // since ENDING_CASES has 1001 refused.
         s.output_path = "o";
         s.rotate_size = size_t{1} << 30;
         s.rotate_keep = 1000;
     }},
    {"-z 4k,1, the least",
     {"-o", "o", "-z", "4k,1", "cmd"},
     [](run_settings &s) {
         // The lower ends of both ranges: 4k is 4096 bytes, where 4095 is refused, and a keep
         // count of 0 is refused.
         s.output_path = "o";
         s.rotate_size = 4096;
         s.rotate_keep = 1;
     }},
    {"-z keep count with leading zeros",
     {"-o", "o", "-z", "8k,007", "cmd"},
     [](run_settings &s) {
         s.output_path = "o";
         s.rotate_size = 8192;
         s.rotate_keep = 7;
     }},
    {"second -z wins, keep count back to its default",
     {"-o", "o", "-z", "8k,3", "-z", "16k", "cmd"},
     [](run_settings &s) {
         // rotate_keep is not listed, so 10 is expected. A parser that wrote the keep count only
         // when one is given would leave the 3 of the first -z behind.
         s.output_path = "o";
         s.rotate_size = 16384;
     }},
    {"-R 5s", {"-R", "5s", "cmd"}, [](run_settings &s) { s.restart_delay = 5; }},
    {"-R largest 32-bit",
     {"-R", "2147483647", "cmd"},
     [](run_settings &s) { s.restart_delay = 2147483647; }},
    // Later options overwrite what earlier ones set.
    {"-r after -R 10", {"-R", "10", "-r", "cmd"}, [](run_settings &s) { s.restart_delay = 1; }},
    {"-R 10 after -r", {"-r", "-R", "10", "cmd"}, [](run_settings &s) { s.restart_delay = 10; }},
    {"second -T wins",
     {"-T", "one", "-T", "two", "cmd"},
     [](run_settings &s) {
         // The last value replaces the earlier one; the two are not joined.
         s.syslog_tag = "two";
         s.use_syslog = true;
     }},
    {"second -m wins", {"-m", "1", "-m", "2", "cmd"}, [](run_settings &s) { s.output_mask = 2; }},
    {"second -s wins",
     {"-s", "err", "-s", "debug", "cmd"},
     [](run_settings &s) {
         s.syslog_priority = LOG_DEBUG;
         s.use_syslog = true;
     }},
    {"second -p wins",
     {"-p", "a", "-p", "b", "cmd"},
     [](run_settings &s) { s.child_pidfile = "b"; }},
    // Where the command begins.
    {"command's own options",
     {"sleep", "-f"},
     [](run_settings &s) { s.title = "sleep"; },
     {"sleep", "-f"}},
    {"options after the command stay the command's",
     {"-c", "cmd", "-r", "-R", "0", "-m", "9"},
     [](run_settings &s) { s.chdir_to_root = true; },
     {"cmd", "-r", "-R", "0", "-m", "9"}},
    {"-- ends the options and is skipped",
     {"-c", "--", "-f", "x"},
     [](run_settings &s) {
         // -f after the double hyphen is the command's name, so redirect_stdio stays false and the
         // title is "-f".
         s.chdir_to_root = true;
         s.title = "-f";
     },
     {"-f", "x"}},
    {"-- after the command belongs to it",
     {"cmd", "--", "-c"},
     [](run_settings &) {},
     {"cmd", "--", "-c"}},
    // Help and version only where an option may stand.
    {"--help as -p's value",
     {"-p", "--help", "cmd"},
     [](run_settings &s) { s.child_pidfile = "--help"; }},
    {"-h as -t's value", {"-t", "-h", "cmd"}, [](run_settings &s) { s.title = "-h"; }},
    {"--version attached to -p",
     {"-p--version", "cmd"},
     [](run_settings &s) { s.child_pidfile = "--version"; }},
    {"--help after the command", {"cmd", "--help"}, [](run_settings &) {}, {"cmd", "--help"}},
    {"-h after the command", {"cmd", "-h"}, [](run_settings &) {}, {"cmd", "-h"}},
    {"--version after --",
     {"--", "--version"},
     [](run_settings &s) { s.title = "--version"; },
     {"--version"}},
    {"title defaults to the first word as written",
     {"-r", "/usr/local/bin/worker", "-v"},
     [](run_settings &s) {
         // The directory part is kept, so the title is the word exactly as it was written.
         s.restart_delay = 1;
         s.title = "/usr/local/bin/worker";
     },
     {"/usr/local/bin/worker", "-v"}},
};

// Google Test finds this by argument-dependent lookup and prints the label for a failing row,
// where it would otherwise dump the struct's bytes.
void PrintTo(const option_case &c, std::ostream *os) {
    *os << c.label;
}

class OptionTable : public testing::TestWithParam<option_case> {};

// Parses a row's arguments and compares two descriptions as text, so one failure message shows the
// whole state on both sides.
TEST_P(OptionTable, SetsExactlyItsFields) {
    const option_case &c = GetParam();
    arg_vector args(c.args);
    run_settings got = parse_command_line(args.argc(), args.argv());
    // c.command belongs to the static table, so the title pointer taken from it is still valid
    // when describe reads it.
    run_settings expected = defaults_for(c.command);
    c.change(expected);
    EXPECT_EQ(describe(got), describe(expected));
    EXPECT_EQ(command_of(got), c.command);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionTable, testing::ValuesIn(OPTION_CASES),
                         case_name<option_case>);

// The comparisons here are between addresses, not contents: the settings borrow the caller's
// strings, so an argument vector has to live as long as the settings made from it.
TEST(ParseCommandLine, StringsPointIntoTheArgumentVector) {
    arg_vector args({"-p", "c", "-P", "s", "-u", "u", "-o", "o", "-T", "t", "cmd", "x"});
    run_settings got = parse_command_line(args.argc(), args.argv());
    char **argv = args.argv();
    EXPECT_EQ(got.child_pidfile, argv[2]);
    EXPECT_EQ(got.supervisor_pidfile, argv[4]);
    EXPECT_EQ(got.user_name, argv[6]);
    EXPECT_EQ(got.output_path, argv[8]);
    EXPECT_EQ(got.syslog_tag, argv[10]);
    // argv[0] is the program and five options with their values fill 1 to 10, so the command
    // starts at 11. It is a position in the same array, not a copied list.
    EXPECT_EQ(got.command, argv + 11);
    EXPECT_EQ(got.title, argv[11]);
    // The command has two words, so its third entry is argv[13], the null that closes the whole
    // vector.
    EXPECT_EQ(got.command[2], nullptr);
}

TEST(ParseCommandLine, ParsesAgainFromTheStart) {
    // A second parse in the same process must not continue where the first
    // left getopt.
    arg_vector first({"-c", "-R", "4", "one"});
    // The result is dropped; what counts is the state this call leaves in getopt's globals.
    parse_command_line(first.argc(), first.argv());
    arg_vector second({"-f", "two", "-c"});
    // The new vector is shorter than the first and its command starts at argv[2], so an index left
    // from the first parse would skip -f.
    run_settings got = parse_command_line(second.argc(), second.argv());
    EXPECT_TRUE(got.redirect_stdio);
    // The -c here follows the command word and belongs to it, and the -c of the first parse must
    // not carry over.
    EXPECT_FALSE(got.chdir_to_root);
    EXPECT_EQ(got.restart_delay, 0);
    EXPECT_EQ(command_of(got), (std::vector<std::string>{"two", "-c"}));
}

TEST(ParseArguments, ParsesAgainAfterStoppingInsideAnArgument) {
    // getopt was left half-way through "-cZr" and "-chr"; what it had not
    // read yet must not leak into the next parse.
    for (const char *stopped : {"-cZr", "-chr"}) {
        // Both arguments stop the parser before the final r: Z is unknown, and h asks for help.
        arg_vector first({stopped, "one"});
        run_settings settings;
        int option = 0;
        // The exact result differs between the two, a refusal and a request for help, so the check
        // is just that the parse stopped early.
        EXPECT_NE(parse_arguments(first.argc(), first.argv(), &settings, &option), PARSE_OK);
        arg_vector second({"-f", "two"});
        EXPECT_EQ(parse_arguments(second.argc(), second.argv(), &settings, &option), PARSE_OK)
            << "after " << stopped;
        // A leftover r read by the second parse would set the delay to 1.
        EXPECT_EQ(settings.restart_delay, 0) << "after " << stopped;
        EXPECT_EQ(command_of(settings), (std::vector<std::string>{"two"}));
    }
}

// Returns the whole file from its start and moves the file offset while doing so. A read error
// ends the loop like end of file, leaving what had been read up to then.
std::string read_back(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Writers used this same open file through dup2 or fork, so the shared offset stands behind
    // their last byte; without the seek the first read would find nothing.
    lseek(fd, 0, SEEK_SET);
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        // Appends by count, so a NUL byte in the output would be kept and show in a comparison.
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// What parse_arguments tells its callers (parse_command_line and the
// fuzzer), without printing anything even when getopt is asked to.
struct classify_case {
    const char *label;
    std::vector<std::string> args;
    // The first thing that ends the parse decides this. A missing command is reported ahead of a
    // broken rule between options, as the row with -B 4 and no command shows.
    parse_result result;
    // For an unknown letter or a missing value this is the letter; for an unknown long option it
    // is its index in argv.
    int option; // the letter reported; UNSET when it must be left alone
};

// Put into `option` before the call, so a row that expects it proves the parser wrote nothing
// there. No row expects this number from the parser itself.
const int UNSET = -99;

// The long option rows show the index at work: "--helps" alone is argv[1], so 1 is reported, and
// in -c -p x --pidfile the program name is 0 and --pidfile is 4. Rows with a long option as a
// value, after -- or after the command expect success, because such a word is not read as an
// option there.
const classify_case CLASSIFY_CASES[] = {
    {"ok", {"-c", "cmd"}, PARSE_OK, UNSET},
    {"-h", {"-h"}, PARSE_HELP, UNSET},
    {"--help", {"--help", "cmd"}, PARSE_HELP, UNSET},
    {"--version", {"--version"}, PARSE_VERSION, UNSET},
    {"--help after a cluster", {"-cf", "--help"}, PARSE_HELP, UNSET},
    {"-h ends a cluster", {"-cfh", "-x"}, PARSE_HELP, UNSET},
    {"unknown letter", {"-cx", "cmd"}, PARSE_BAD_OPTION, 'x'},
    {"long option", {"--helps"}, PARSE_BAD_LONG_OPTION, 1},
    {"long option after options",
     {"-c", "-p", "x", "--pidfile", "y", "cmd"},
     PARSE_BAD_LONG_OPTION,
     4},
    {"long option as a value", {"-p", "--pidfile", "cmd"}, PARSE_OK, UNSET},
    {"long option after --", {"--", "--pidfile"}, PARSE_OK, UNSET},
    {"long option after the command", {"cmd", "--pidfile"}, PARSE_OK, UNSET},
    {"colon letter", {"-:"}, PARSE_BAD_OPTION, ':'},
    {"missing argument", {"-c", "-R"}, PARSE_NO_ARGUMENT, 'R'},
    {"no command", {"-c"}, PARSE_NO_COMMAND, UNSET},
    {"bad mask", {"-m", "4"}, PARSE_BAD_MASK, UNSET},
    {"bad delay", {"-R", "0"}, PARSE_BAD_DELAY, UNSET},
    {"bad ready timeout", {"-N", "0", "cmd"}, PARSE_BAD_READY, UNSET},
    {"bad backoff", {"-r", "-B", "x", "cmd"}, PARSE_BAD_BACKOFF, UNSET},
    {"bad notification descriptor", {"-F", "-U", "2", "cmd"}, PARSE_BAD_NOTIFY_FD, UNSET},
    {"backoff without a restart", {"-B", "4", "cmd"}, PARSE_BACKOFF_ALONE, UNSET},
    {"notification descriptor without -F", {"-U", "3", "cmd"}, PARSE_NOTIFY_FD_ALONE, UNSET},
    // The value is refused as it is read; the rule between options only
    // once every option is.
    {"bad backoff without a restart", {"-B", "0", "cmd"}, PARSE_BAD_BACKOFF, UNSET},
    {"backoff alone and no command", {"-B", "4"}, PARSE_NO_COMMAND, UNSET},
    {"bad priority", {"-s", "none"}, PARSE_BAD_PRIORITY, UNSET},
    {"bad facility", {"-l", "mark"}, PARSE_BAD_FACILITY, UNSET},
    {"query", {"-Q", "-P", "s.pid"}, PARSE_OK, UNSET},
    {"query with a command", {"-Q", "-P", "s.pid", "cmd"}, PARSE_QUERY_COMMAND, UNSET},
    {"query with --", {"-Q", "-p", "c.pid", "--", "cmd"}, PARSE_QUERY_COMMAND, UNSET},
    {"query without a pidfile", {"-Q"}, PARSE_QUERY_PIDFILE, UNSET},
    {"query with other options only", {"-Q", "-o", "out"}, PARSE_QUERY_PIDFILE, UNSET},
    {"-Q as a value", {"-P", "-Q"}, PARSE_NO_COMMAND, UNSET},
    {"query asks for help", {"-Q", "-h"}, PARSE_HELP, UNSET},
    {"bad rotation size", {"-o", "o", "-z", "4095", "cmd"}, PARSE_BAD_ROTATION_SIZE, UNSET},
    {"bad rotation keep", {"-o", "o", "-z", "4k,0", "cmd"}, PARSE_BAD_ROTATION_KEEP, UNSET},
    {"rotation without output", {"-z", "4k", "cmd"}, PARSE_ROTATION_ALONE, UNSET},
    {"rotation without output or command", {"-z", "4k"}, PARSE_NO_COMMAND, UNSET},
};

void PrintTo(const classify_case &c, std::ostream *os) {
    *os << c.label;
}

class Classify : public testing::TestWithParam<classify_case> {};

// Sends standard error into a memory file for the length of one call and requires that file to
// stay empty. Nothing but the parser runs between the two dup2 calls, because test output written
// there would land in the capture.
TEST_P(Classify, ReportsWithoutPrinting) {
    const classify_case &c = GetParam();
    arg_vector args(c.args);
    run_settings settings;
    // Set anew for each row, so a letter reported by an earlier one cannot satisfy the check.
    int option = UNSET;
    int captured = memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(captured, 0) << std::strerror(errno);
    // A second descriptor for the real standard error; without it there would be no way back after
    // dup2 replaces number 2.
    int saved_stderr = dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr, 0);
    // With opterr at 1 getopt prints its own messages, unless the option string begins with a
    // colon or the parser clears the variable. Setting it here makes sure the silence comes from
    // the parser and not from an earlier test.
    opterr = 1;
    ASSERT_EQ(dup2(captured, STDERR_FILENO), STDERR_FILENO);
    parse_result result = parse_arguments(args.argc(), args.argv(), &settings, &option);
    // Comes before the checks, so that their failure messages reach the real standard error.
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    EXPECT_EQ(result, c.result);
    // Checked on success as well, where the variable must still be UNSET.
    EXPECT_EQ(option, c.option);
    EXPECT_EQ(read_back(captured), "");
    close(captured);
}

INSTANTIATE_TEST_SUITE_P(Cases, Classify, testing::ValuesIn(CLASSIFY_CASES),
                         case_name<classify_case>);

// Whether a command line asked for the status decides the status of its
// refusal, so -Q is looked for also after a refusal, among the options
// that would have been read; never in a value or in the command.
struct query_seen_case {
    const char *label;
    std::vector<std::string> args;
    // The refusal met first. The search for -Q that goes on behind it must not replace this with a
    // later error.
    parse_result result;
    // Whether status_query is set at the end, even though the parse itself failed.
    bool query;
};

// In the rows that expect true, -Q stands where an option would be read: before the refusal, after
// it, or in the rest of the same cluster, as in -ZQ. In those that expect false it is the value of
// -p, a word of the command, something after --, or absent.
const query_seen_case QUERY_SEEN[] = {
    {"before an unknown letter", {"-Q", "-Z"}, PARSE_BAD_OPTION, true},
    {"after an unknown letter", {"-Z", "-Q", "-P", "s.pid"}, PARSE_BAD_OPTION, true},
    {"in the cluster of an unknown letter", {"-ZQ"}, PARSE_BAD_OPTION, true},
    {"after a bad mask", {"-m", "9", "-P", "s.pid", "-Q"}, PARSE_BAD_MASK, true},
    {"after a long option", {"--status", "-Q", "-P", "s.pid"}, PARSE_BAD_LONG_OPTION, true},
    {"after two long options", {"--a", "--b", "-Q"}, PARSE_BAD_LONG_OPTION, true},
    {"after a missing value", {"-Q", "-p"}, PARSE_NO_ARGUMENT, true},
    {"as the value after a refusal", {"-Z", "-p", "-Q"}, PARSE_BAD_OPTION, false},
    {"in the command after a refusal", {"-Z", "cmd", "-Q"}, PARSE_BAD_OPTION, false},
    {"after -- after a refusal", {"-Z", "--", "-Q"}, PARSE_BAD_OPTION, false},
    {"nowhere", {"-Z", "-P", "s.pid"}, PARSE_BAD_OPTION, false},
};

void PrintTo(const query_seen_case &c, std::ostream *os) {
    *os << c.label;
}

class QuerySeen : public testing::TestWithParam<query_seen_case> {};

TEST_P(QuerySeen, AlsoAfterARefusal) {
    const query_seen_case &c = GetParam();
    arg_vector args(c.args);
    run_settings settings;
    int option = UNSET;
    // With "--a --b -Q" the search passes a second bad option on its way to -Q, and the result is
    // still the one for a bad long option.
    EXPECT_EQ(parse_arguments(args.argc(), args.argv(), &settings, &option), c.result);
    EXPECT_EQ(settings.status_query, c.query);
    // And the parser starts over cleanly after it.
    arg_vector again({"-c", "cmd"});
    // The same settings object is passed again, so a status_query left true by the first call has
    // to be cleared by this one.
    EXPECT_EQ(parse_arguments(again.argc(), again.argv(), &settings, &option), PARSE_OK);
    EXPECT_FALSE(settings.status_query);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuerySeen, testing::ValuesIn(QUERY_SEEN),
                         case_name<query_seen_case>);

// How a run of parse_command_line that does not return ends.
struct ending {
    // Stays -1 when fork fails or a signal kills the child, so such a run cannot be taken for an
    // exit with status 0.
    int status = -1; // -1 when it did not exit
    std::string out;
    std::string err;
};

// The child's exit status when the parser came back instead of exiting. It has to differ from
// every status in ENDING_CASES and from 98, which the child uses when its redirection fails.
const int RETURNED = 99;

// Runs parse_command_line in a child started as `program` would be: the C
// library names such a process by the last part of argv[0] (`name`), which
// err() and warnx() print, while getopt would print argv[0] itself. With
// `stdout_path`, standard output goes there instead of being captured.
ending parse_in_child(const std::vector<std::string> &args, const char *program, const char *name,
                      const char *stdout_path = nullptr) {
    ending result;
    // Files in memory rather than pipes: the parent reads them after the child has ended, and a
    // pipe could fill up and block the child before then.
    int out = memfd_create("stdout", MFD_CLOEXEC);
    int err = memfd_create("stderr", MFD_CLOEXEC);
    if (out == -1 || err == -1) {
        // ADD_FAILURE is used because a function that returns a value cannot contain a fatal
        // assertion. The caller gets an ending with status -1.
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        return result;
    }
    // Nothing the test process has buffered may come out of the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A given path is opened in the child, so the parent's `out` file stays empty and
        // result.out is "".
        int target = stdout_path == nullptr ? out : open(stdout_path, O_WRONLY);
        if (target == -1 || dup2(target, STDOUT_FILENO) == -1 || dup2(err, STDERR_FILENO) == -1) {
            // A status of its own, so a failed redirection is not mistaken for anything the parser
            // did. _exit skips the exit handlers and buffers copied from the test process.
            _exit(98);
        }
        // The C library set these names when the test binary started and fork copied them, so they
        // have to be replaced by hand. The change stays in the child.
        program_invocation_name = const_cast<char *>(program);
        program_invocation_short_name = const_cast<char *>(name);
        // Here argv[0] is `program`, while messages should use `name`; where the two differ, a
        // diagnostic built from the wrong one is caught.
        arg_vector argv(args, program);
        parse_command_line(argv.argc(), argv.argv());
        _exit(RETURNED);
    }
    int status = 0;
    // WEXITSTATUS means something only after a normal exit, hence the WIFEXITED test before it.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    // Safe to read in one go: waitpid has returned, so the child can write no more.
    result.out = read_back(out);
    result.err = read_back(err);
    close(out);
    close(err);
    return result;
}

// What one run that ends in the parser should leave behind. The members with defaults come last,
// so a row that stops after the diagnostic expects its message alone on standard error and nothing
// on standard output.
struct ending_case {
    const char *label;
    std::vector<std::string> args;
    // Outside -Q: 0 for help and version, 1 for a usage error, 4 for a priority, 5 for a facility
    // and 6 for a refused number. Under -Q each refusal in the table is 4.
    int status;
    std::string diagnostic;   // on standard error after "NAME: ", "" for none
    bool usage_after = false; // the usage text follows on standard error
    std::string out = "";     // standard output
    const char *program = "ravlet";
    const char *name = "ravlet"; // what the C library makes of `program`
};

// The messages from here on have neither the program's name before them nor a newline behind; the
// Endings test adds both.
const char MASK[] = "unrecognized listening mask";
const char DELAY[] = "invalid restart delay";
const char TIMEOUT[] = "invalid stop timeout";
const char READY[] = "invalid ready timeout";
const char BACKOFF[] = "invalid maximum restart delay";
const char NOTIFY_FD[] = "invalid notification descriptor";
const char ROTATION_SIZE[] = "invalid rotation size";
const char ROTATION_KEEP[] = "invalid rotation keep count";
const char PRIORITY[] = "unrecognized syslog priority";
const char FACILITY[] = "unrecognized syslog facility";
// Literals joined by the compiler, so RAVLET_VERSION has to be a string literal. Version output
// carries no name prefix, and a run under another name prints the same line.
const char VERSION_LINE[] = "ravlet " RAVLET_VERSION "\n";
const char FULL_PATH[] = "/usr/local/sbin/ravlet";

// The longest single argument Linux passes to a program (MAX_ARG_STRLEN,
// terminating NUL included): as long as any value can be.
const size_t LONGEST_ARG = 32 * 4096 - 1;

// 32 × 4096 - 1 = 131071 characters. Values of this length show that a number is refused by range
// however many digits it has, and that a long name is compared without trouble.
std::string longest(char c) {
    return std::string(LONGEST_ARG, c);
}

// The letter is a plain char, so the row with the byte 0xff expects that byte back unchanged
// inside the quotes.
std::string bad_letter(char letter) {
    return std::string("invalid option -- '") + letter + "'";
}

// `option` is the whole argument: for --pidfile=x.pid the value after the equals sign is quoted as
// well.
std::string unrecognized(const std::string &option) {
    return "unrecognized option '" + option + "'";
}

// The text for an option that stands last with no value after it, alone or at the end of a cluster
// such as -cfT.
std::string no_argument(char letter) {
    return std::string("option requires an argument -- '") + letter + "'";
}

// These two are followed by the usage text, unlike the refused values under -Q, which print their
// message alone.
const char QUERY_COMMAND[] = "-Q takes no command";
const char QUERY_PIDFILE[] = "-Q needs -P or -p";

// Rows named "would wrap" use numbers that turn valid when cut to a narrower type: 4294967299 is
// 2^32 + 3 and becomes mask 3 in 32 bits, and 18014398509481984G is 2^54 × 2^30 = 2^84, which is 0
// in 64 bits. The range therefore has to be checked before narrowing or multiplying. Other rows
// fix the order: a value is judged when it is read, so -m 9 without a command gives 6 and not 1,
// and of two bad options the earlier one decides.
const ending_case ENDING_CASES[] = {
    // Under -Q every refusal is status 4, "unknown", with its own message.
    {"query with a command", {"-Q", "-P", "s.pid", "cmd"}, 4, QUERY_COMMAND, true},
    {"query without a pidfile", {"-Q"}, 4, QUERY_PIDFILE, true},
    {"query with an unknown letter", {"-Q", "-x", "-P", "s.pid"}, 4, bad_letter('x'), true},
    {"unknown letter before the query", {"-x", "-Q", "-P", "s"}, 4, bad_letter('x'), true},
    {"query with an unknown long option", {"-Q", "--pid"}, 4, unrecognized("--pid"), true},
    {"query missing a value", {"-Q", "-P"}, 4, no_argument('P'), true},
    {"query with a bad mask", {"-Q", "-P", "s", "-m", "9"}, 4, MASK},
    {"query with a bad delay", {"-Q", "-P", "s", "-R", "0"}, 4, DELAY},
    {"query with a bad facility", {"-Q", "-P", "s", "-l", "x"}, 4, FACILITY},
    {"query asks for help", {"-Q", "--help"}, 0, "", false, HELP_TEXT},
    // Usage errors: the usage text on standard error, status 1.
    {"nothing", {}, 1, "", true},
    {"options only", {"-p", "child.pid"}, 1, "", true},
    {"flags only", {"-cf"}, 1, "", true},
    {"double hyphen only", {"-c", "--"}, 1, "", true},
    {"-h as a value, and no command", {"-p", "-h"}, 1, "", true},
    {"unknown letter", {"-x", "cmd"}, 1, bad_letter('x'), true},
    {"unknown letter after good ones", {"-c", "-Z", "cmd"}, 1, bad_letter('Z'), true},
    {"unknown letter inside a cluster", {"-cZf", "cmd"}, 1, bad_letter('Z'), true},
    {"byte that is no letter", {"-\xff", "cmd"}, 1, bad_letter('\xff'), true},
    {"colon", {"-:", "cmd"}, 1, bad_letter(':'), true},
    {"unknown long option", {"--foo", "cmd"}, 1, unrecognized("--foo"), true},
    {"long name of an option", {"--pidfile", "x.pid", "cmd"}, 1, unrecognized("--pidfile"), true},
    {"long option after options",
     {"-c", "-p", "x.pid", "--pidfile", "cmd"},
     1,
     unrecognized("--pidfile"),
     true},
    {"long option with a value",
     {"--pidfile=x.pid", "cmd"},
     1,
     unrecognized("--pidfile=x.pid"),
     true},
    {"long option under another name",
     {"--foo"},
     1,
     unrecognized("--foo"),
     true,
     "",
     "/opt/bin/r",
     "r"},
    {"help misspelt", {"--hlep", "cmd"}, 1, unrecognized("--hlep"), true},
    {"help abbreviated", {"--he", "cmd"}, 1, unrecognized("--he"), true},
    {"help with a value", {"--help=yes", "cmd"}, 1, unrecognized("--help=yes"), true},
    {"version misspelt", {"--versions"}, 1, unrecognized("--versions"), true},
    {"hyphens alone", {"---", "cmd"}, 1, unrecognized("---"), true},
    // A hyphen inside a cluster is still a letter.
    {"hyphen inside a cluster", {"-c-", "cmd"}, 1, bad_letter('-'), true},
    {"missing argument", {"-c", "-p"}, 1, no_argument('p'), true},
    {"missing mask argument", {"-m"}, 1, no_argument('m'), true},
    {"missing argument ending a cluster", {"-cfT"}, 1, no_argument('T'), true},
    {"missing rotation size", {"-o", "o", "-z"}, 1, no_argument('z'), true},
    // Rotation renames the output file: without -o there is none.
    {"-z without -o", {"-z", "64k", "cmd"}, 1, "-z needs -o", true},
    {"-z without -o, -d alone is fine", {"-d", "-z", "64k,3", "cmd"}, 1, "-z needs -o", true},
    // Help and version: standard output, status 0, wherever an option may
    // stand, and the first one wins. A refusal that comes first wins too.
    {"unknown long option before --help",
     {"--pidfile", "--help"},
     1,
     unrecognized("--pidfile"),
     true},
    {"-h", {"-h"}, 0, "", false, HELP_TEXT},
    {"--help", {"--help"}, 0, "", false, HELP_TEXT},
    {"-h with a command", {"-h", "cmd", "x"}, 0, "", false, HELP_TEXT},
    {"-h ending a cluster", {"-cfh", "cmd"}, 0, "", false, HELP_TEXT},
    {"--help after options", {"-c", "-p", "x.pid", "--help", "cmd"}, 0, "", false, HELP_TEXT},
    {"--help before a bad value", {"--help", "-m", "9"}, 0, "", false, HELP_TEXT},
    {"-h before an unknown letter", {"-h", "-x"}, 0, "", false, HELP_TEXT},
    {"--version", {"--version"}, 0, "", false, VERSION_LINE},
    {"--version after options", {"-r", "--version", "cmd"}, 0, "", false, VERSION_LINE},
    {"--version before --help", {"--version", "--help"}, 0, "", false, VERSION_LINE},
    {"--help under another name", {"--help"}, 0, "", false, HELP_TEXT, "/opt/bin/r", "r"},
    {"--version under another name", {"--version"}, 0, "", false, VERSION_LINE, "/opt/bin/r", "r"},
    // Every diagnostic begins with the invocation name, never with argv[0]
    // as given.
    {"full path, unknown letter", {"-x", "cmd"}, 1, bad_letter('x'), true, "", FULL_PATH},
    {"full path, missing argument", {"-p"}, 1, no_argument('p'), true, "", FULL_PATH},
    {"full path, no command", {}, 1, "", true, "", FULL_PATH},
    {"full path, bad mask", {"-m", "9", "cmd"}, 6, MASK, false, "", FULL_PATH},
    {"other name, unknown letter", {"-x", "cmd"}, 1, bad_letter('x'), true, "", "/opt/bin/r", "r"},
    {"relative path, missing argument",
     {"-cR"},
     1,
     no_argument('R'),
     true,
     "",
     "./bin/other-name",
     "other-name"},
    {"other name, bad facility", {"-l", "x", "cmd"}, 5, FACILITY, false, "", "/opt/bin/r", "r"},
    // Refused values: their message alone, and their status.
    {"mask 4", {"-m", "4", "cmd"}, 6, MASK},
    {"mask -1", {"-m", "-1", "cmd"}, 6, MASK},
    {"mask x", {"-m", "x", "cmd"}, 6, MASK},
    {"mask empty", {"-m", "", "cmd"}, 6, MASK},
    {"mask 2^32 would wrap to 0", {"-m", "4294967296", "cmd"}, 6, MASK},
    {"mask 2^32+3 would wrap to 3", {"-m", "4294967299", "cmd"}, 6, MASK},
    {"mask -2^32+1 would wrap to 1", {"-m", "-4294967295", "cmd"}, 6, MASK},
    {"mask -2^32 would wrap to 0", {"-m", "-4294967296", "cmd"}, 6, MASK},
    {"mask past long", {"-m", "99999999999999999999999", "cmd"}, 6, MASK},
    {"mask of the longest digits", {"-m", longest('9'), "cmd"}, 6, MASK},
    {"mask of a byte and a digit",
     {"-m",
      "\xff"
      "1",
      "cmd"},
     6,
     MASK},
    {"delay 0", {"-R", "0", "cmd"}, 6, DELAY},
    {"delay -5", {"-R", "-5", "cmd"}, 6, DELAY},
    {"delay x", {"-R", "x", "cmd"}, 6, DELAY},
    {"delay empty", {"-R", "", "cmd"}, 6, DELAY},
    {"delay 2^31", {"-R", "2147483648", "cmd"}, 6, DELAY},
    {"timeout 0", {"-k", "0", "cmd"}, 6, TIMEOUT},
    {"timeout -1", {"-k", "-1", "cmd"}, 6, TIMEOUT},
    {"timeout 2^31", {"-k", "2147483648", "cmd"}, 6, TIMEOUT},
    {"timeout 3s", {"-k", "3s", "cmd"}, 6, TIMEOUT},
    {"timeout hexadecimal", {"-k", "0x10", "cmd"}, 6, TIMEOUT},
    {"timeout with a sign", {"-k", "+3", "cmd"}, 6, TIMEOUT},
    {"timeout empty", {"-k", "", "cmd"}, 6, TIMEOUT},
    // -N, -B and -U: whole decimal numbers, -U's from 3 on.
    {"ready 0", {"-N", "0", "cmd"}, 6, READY},
    {"ready 2^31", {"-N", "2147483648", "cmd"}, 6, READY},
    {"ready 5s", {"-N", "5s", "cmd"}, 6, READY},
    {"ready hexadecimal", {"-N", "0x10", "cmd"}, 6, READY},
    {"ready with a sign", {"-N", "+5", "cmd"}, 6, READY},
    {"ready empty", {"-N", "", "cmd"}, 6, READY},
    {"backoff 0", {"-r", "-B", "0", "cmd"}, 6, BACKOFF},
    {"backoff -4", {"-r", "-B", "-4", "cmd"}, 6, BACKOFF},
    {"backoff 2^31", {"-r", "-B", "2147483648", "cmd"}, 6, BACKOFF},
    {"backoff 4x", {"-r", "-B", "4x", "cmd"}, 6, BACKOFF},
    {"notification descriptor 0", {"-F", "-U", "0", "cmd"}, 6, NOTIFY_FD},
    {"notification descriptor 2", {"-F", "-U", "2", "cmd"}, 6, NOTIFY_FD},
    {"notification descriptor -1", {"-F", "-U", "-1", "cmd"}, 6, NOTIFY_FD},
    {"notification descriptor 2^31", {"-F", "-U", "2147483648", "cmd"}, 6, NOTIFY_FD},
    {"notification descriptor 3x", {"-F", "-U", "3x", "cmd"}, 6, NOTIFY_FD},
    {"notification descriptor empty", {"-F", "-U", "", "cmd"}, 6, NOTIFY_FD},
    // Rules between options: usage errors.
    {"backoff without a restart", {"-B", "4", "cmd"}, 1, "-B needs -r or -R", true},
    {"notification descriptor without -F", {"-U", "3", "cmd"}, 1, "-U needs -F", true},
    {"delay 0x80000000", {"-R", "0x80000000", "cmd"}, 6, DELAY},
    {"delay 2^32+1 would wrap to 1", {"-R", "4294967297", "cmd"}, 6, DELAY},
    {"delay -2^32+1 would wrap to 1", {"-R", "-4294967295", "cmd"}, 6, DELAY},
    {"delay 0x100000001 would wrap to 1", {"-R", "0x100000001", "cmd"}, 6, DELAY},
    {"delay past long", {"-R", "0x7fffffffffffffffff", "cmd"}, 6, DELAY},
    {"delay below long", {"-R", "-9223372036854775809", "cmd"}, 6, DELAY},
    {"delay of the longest digits",
     {"-R", "1" + std::string(LONGEST_ARG - 1, '0'), "cmd"},
     6,
     DELAY},
    {"rotation size below the least", {"-o", "o", "-z", "4095", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size 3k", {"-o", "o", "-z", "3k", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size 0", {"-o", "o", "-z", "0", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size empty", {"-o", "o", "-z", "", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size only a keep count", {"-o", "o", "-z", ",3", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size K is no suffix", {"-o", "o", "-z", "64K", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size m is no suffix", {"-o", "o", "-z", "1m", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size kB", {"-o", "o", "-z", "64kB", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size with a sign", {"-o", "o", "-z", "+8192", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size negative", {"-o", "o", "-z", "-8192", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size hexadecimal", {"-o", "o", "-z", "0x2000", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size with a space", {"-o", "o", "-z", " 8192", "cmd"}, 6, ROTATION_SIZE},
    {"rotation size 2^64 would wrap to 0",
     {"-o", "o", "-z", "18446744073709551616", "cmd"},
     6,
     ROTATION_SIZE},
    {"rotation size 2^54 G would wrap",
     {"-o", "o", "-z", "18014398509481984G", "cmd"},
     6,
     ROTATION_SIZE},
    {"rotation size of the longest digits",
     {"-o", "o", "-z", "1" + std::string(LONGEST_ARG - 1, '0'), "cmd"},
     6,
     ROTATION_SIZE},
    {"rotation keep 0", {"-o", "o", "-z", "64k,0", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep 1001", {"-o", "o", "-z", "64k,1001", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep 2^32+1 would wrap to 1",
     {"-o", "o", "-z", "64k,4294967297", "cmd"},
     6,
     ROTATION_KEEP},
    {"rotation keep empty", {"-o", "o", "-z", "64k,", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep x", {"-o", "o", "-z", "64k,x", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep 3x", {"-o", "o", "-z", "64k,3x", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep negative", {"-o", "o", "-z", "64k,-3", "cmd"}, 6, ROTATION_KEEP},
    {"rotation keep twice", {"-o", "o", "-z", "64k,3,4", "cmd"}, 6, ROTATION_KEEP},
    // Checked when read, before the missing -o is noticed.
    {"bad rotation size without -o", {"-z", "1"}, 6, ROTATION_SIZE},
    {"priority Info", {"-s", "Info", "cmd"}, 4, PRIORITY},
    {"priority empty", {"-s", "", "cmd"}, 4, PRIORITY},
    {"priority prefix", {"-s", "inf", "cmd"}, 4, PRIORITY},
    // Code 16 would be read as facility mail with severity emerg.
    {"priority none", {"-s", "none", "cmd"}, 4, PRIORITY},
    {"priority bytes", {"-s", "\xfe\xff", "cmd"}, 4, PRIORITY},
    {"priority longest", {"-s", longest('n'), "cmd"}, 4, PRIORITY},
    {"facility Daemon", {"-l", "Daemon", "cmd"}, 5, FACILITY},
    {"facility local8", {"-l", "local8", "cmd"}, 5, FACILITY},
    // Facility 24 is past the last one, 23.
    {"facility mark", {"-l", "mark", "cmd"}, 5, FACILITY},
    {"facility empty", {"-l", "", "cmd"}, 5, FACILITY},
    {"facility with a byte", {"-l", "local0\x80", "cmd"}, 5, FACILITY},
    // Validated when read, before the command is looked for.
    {"mask 9 without a command", {"-m", "9"}, 6, MASK},
    {"delay 0 without a command", {"-R", "0"}, 6, DELAY},
    {"priority without a command", {"-s", "Info"}, 4, PRIORITY},
    {"facility without a command", {"-l", "nope"}, 5, FACILITY},
    // The first bad option ends it; later ones are not examined.
    {"mask before priority", {"-m", "9", "-s", "Info", "cmd"}, 6, MASK},
    {"priority before mask", {"-s", "Info", "-m", "9", "cmd"}, 4, PRIORITY},
    {"facility before delay", {"-l", "x", "-R", "0", "cmd"}, 5, FACILITY},
    {"bad mask after a good one", {"-m", "1", "-m", "7", "cmd"}, 6, MASK},
    {"bad mask after the longest tag", {"-T", longest('\x01'), "-m", "9", "cmd"}, 6, MASK},
    {"bad mask before -h", {"-m", "9", "-h"}, 6, MASK},
    {"bad priority before an unknown letter", {"-s", "none", "-x"}, 4, PRIORITY},
};

// Declared next to the type so that Google Test's lookup finds it; failures then name the row.
void PrintTo(const ending_case &c, std::ostream *os) {
    *os << c.label;
}

class Endings : public testing::TestWithParam<ending_case> {};

// Compares both streams in full, so an extra line, a second message or usage text where none
// belongs fails the row.
TEST_P(Endings, StatusAndOutputs) {
    const ending_case &c = GetParam();
    // Every row runs in a process of its own, since a correct parser exits instead of returning.
    ending got = parse_in_child(c.args, c.program, c.name);
    // An empty diagnostic adds no name prefix either: with no command at all, standard error holds
    // the usage text and nothing before it.
    std::string err = c.diagnostic.empty() ? "" : std::string(c.name) + ": " + c.diagnostic + "\n";
    // The usage text comes after the message. It is the same whatever the program is called, as
    // the rows under other names show.
    if (c.usage_after) {
        err += EXPECTED_USAGE;
    }
    // The hint explains a status of 99, the one parse_in_child uses for a parser that came back.
    EXPECT_EQ(got.status, c.status) << RETURNED << " means it returned";
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Endings, testing::ValuesIn(ENDING_CASES), case_name<ending_case>);

// Output that is lost has to end in a failure, not in status 0 as if the text had been shown.
TEST(ParseCommandLine, HelpOrVersionThatCannotBeWrittenFails) {
    for (const char *option : {"--help", "-h", "--version"}) {
        // /dev/full accepts the open and fails each write with ENOSPC. With buffered output that
        // error may come up only when the buffer is flushed, so the parser has to check the flush
        // before it exits.
        ending got = parse_in_child({option}, "ravlet", "ravlet", "/dev/full");
        EXPECT_EQ(got.status, 1) << option;
        // The expected text takes the system's wording from strerror, and the full comparison also
        // rules out a second message.
        EXPECT_EQ(got.err, "ravlet: write: " + std::string(std::strerror(ENOSPC)) + "\n") << option;
    }
}

// Splits at newlines and leaves them out, so a line's size is its visible width. The text has to
// end in a newline, as the help does; an empty text gives an empty list.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The help is the usage and then the rest, so both keep one synopsis; and
// it fits a terminal of 80 columns, with the newline.
TEST(HelpText, BeginsWithTheUsageAndFitsEightyColumns) {
    std::string help = HELP_TEXT;
    // Just the opening part is compared, with its length taken from the expected usage, so text
    // after the synopsis can change without touching this check.
    EXPECT_EQ(help.substr(0, std::strlen(EXPECTED_USAGE)), EXPECTED_USAGE);
    EXPECT_EQ(help.back(), '\n');
    for (const std::string &line : lines_of(help)) {
        // A size in bytes, which equals the width on screen as long as the help is plain ASCII.
        EXPECT_LE(line.size(), 80u) << line;
        // A tab counts as one character but can take up to eight columns, so with tabs the width
        // check would prove nothing.
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    }
}

// Every option of the synopsis, and -h, --help and --version, has exactly
// one line of its own, and each that sets something names its default.
TEST(HelpText, OneLinePerOptionWithItsDefault) {
    std::vector<std::string> lines = lines_of(HELP_TEXT);
    std::string usage = EXPECTED_USAGE;
    // Starts with the entries that the loops below do not collect from the synopsis; the short and
    // long form of help share a line.
    std::vector<std::string> options = {"-h, --help", "--version"};
    // The first bracket group of the synopsis holds the flags without a value, bundled behind one
    // hyphen.
    size_t flags = usage.find("[-");
    ASSERT_NE(flags, std::string::npos);
    // Starts behind the "[-" and takes one letter at a time up to the closing bracket, so a bundle
    // [-cf] would give "-c" and "-f".
    for (size_t at = flags + 2; usage[at] != ']'; at++) {
        options.push_back(std::string("-") + usage[at]);
    }
    // Searching from flags + 1 steps past the bundle. The remaining groups are options with a
    // value, and an inner bracket such as "[,keep]" is not found here because no hyphen follows
    // it.
    for (size_t at = usage.find("[-", flags + 1); at != std::string::npos;
         at = usage.find("[-", at + 1)) {
        // To the bracket that closes this one: "[-z size[,keep]]".
        size_t end = at + 1;
        // Depth starts at 1 for the bracket already found. In "[-z size[,keep]]" the inner '['
        // raises it to 2, the next ']' brings it back to 1 and the last one to 0, which leaves
        // `end` just past the final bracket.
        for (int depth = 1; depth > 0; end++) {
            depth += usage[end] == '[' ? 1 : usage[end] == ']' ? -1 : 0;
        }
        // Drops the outer brackets: the 16 characters of "[-z size[,keep]]" give a length of 14,
        // which is "-z size[,keep]".
        options.push_back(usage.substr(at + 1, end - at - 2));
    }
    // 2 + 8 + 15 = 25. Without this count a synopsis that was split wrongly could leave options
    // out, and the loop below would pass without having looked at them. It has to be raised when
    // an option is added.
    ASSERT_EQ(options.size(), 25u) << "-h, --version, 8 flags and 15 options with a value";
    for (const std::string &option : options) {
        std::vector<std::string> found;
        for (const std::string &line : lines) {
            // rfind with position 0 tests just the start of the line. The space after the option
            // keeps a longer option that begins the same way from matching, and a mention inside a
            // description does not count.
            if (line.rfind("  " + option + " ", 0) == 0) {
                found.push_back(line);
            }
        }
        // Fatal on purpose, because the checks below read found[0]; two lines for one option fail
        // here as well.
        ASSERT_EQ(found.size(), 1u) << option;
        // These two print something and exit, so they have no default; for them the check below
        // requires that none is named.
        bool prints = option == "-h, --help" || option == "--version";
        EXPECT_EQ(found[0].find("(default: ") != std::string::npos, !prints) << found[0];
        // The description begins in the same column on every line.
        EXPECT_EQ(found[0].find_first_not_of(' ', 2 + option.size()), 24u) << found[0];
    }
}

// Each status the invoker can exit with has its line, and the page is named.
TEST(HelpText, ListsTheExitStatusesAndTheManualPage) {
    std::string help = HELP_TEXT;
    // Taken from exit_status.h by name, so a renumbered status is looked for under its new number.
    // A new status has to be added to this list before the test covers it.
    const int statuses[] = {EXIT_STOPPED,      EXIT_USAGE,          EXIT_PIDFILE_OPEN,
                            EXIT_PIDFILE_HELD, EXIT_BAD_PRIORITY,   EXIT_BAD_FACILITY,
                            EXIT_BAD_NUMBER,   EXIT_OUTPUT_OPEN,    EXIT_USER,
                            EXIT_NOT_READY,    EXIT_CANNOT_EXECUTE, EXIT_NOT_FOUND};
    // The newlines on both sides make it a line of its own, so the same words inside a sentence do
    // not match.
    size_t heading = help.find("\nExit status:\n");
    // Fatal, because the searches below start from this position.
    ASSERT_NE(heading, std::string::npos);
    for (int status : statuses) {
        // The newline, the indent and the space behind the number let a status match only as the
        // first thing on its line: looking for 1 cannot find a line that starts with 12. Starting
        // at the heading also keeps out numbers from the option list.
        std::string line = "\n  " + std::to_string(status) + " ";
        EXPECT_NE(help.find(line, heading), std::string::npos) << "status " << status;
    }
    EXPECT_NE(help.find("man 8 ravlet"), std::string::npos);
}

// The names of -l and -s, with the codes that <syslog.h> gives them.
struct name_code {
    const char *name;
    // For a facility this is the value already shifted left by three bits, as <syslog.h> defines
    // it; for a priority it is the plain level.
    int code;
};

TEST(SyslogNames, FacilitiesAreTheSystemsCodes) {
    // The low three bits of a syslog code hold the priority, so a facility's number is shifted by
    // 3: number 12 becomes 96. Writing 12 << 3 for the unnamed ones gives them the same form as
    // the LOG_ constants beside them.
    const name_code known[] = {
        {"auth", LOG_AUTH},
        {"authpriv", LOG_AUTHPRIV},
        {"cron", LOG_CRON},
        {"daemon", LOG_DAEMON},
        {"ftp", LOG_FTP},
        {"kern", LOG_KERN},
        {"lpr", LOG_LPR},
        {"mail", LOG_MAIL},
        {"news", LOG_NEWS},
        {"syslog", LOG_SYSLOG},
        {"user", LOG_USER},
        {"uucp", LOG_UUCP},
        {"local0", LOG_LOCAL0},
        {"local1", LOG_LOCAL1},
        {"local2", LOG_LOCAL2},
        {"local3", LOG_LOCAL3},
        {"local4", LOG_LOCAL4},
        {"local5", LOG_LOCAL5},
        {"local6", LOG_LOCAL6},
        {"local7", LOG_LOCAL7},
        // Facilities 12 to 14, which this <syslog.h> leaves unnamed and the
        // system loggers name so.
        {"ntp", 12 << 3},
        {"security", 13 << 3},
        {"console", 14 << 3},
    };
    for (const name_code &c : known) {
        // "kern" is expected to give 0, so callers must test for -1 and not for zero.
        EXPECT_EQ(lookup_facility(c.name), c.code) << c.name;
    }
    // A name has to match whole and in lower case: "local" is too short, "authprivx" too long, and
    // "daemon " has a space behind it. "info" and "notice" are priorities, which must not be found
    // among the facilities.
    for (const char *refused : {"mark", "none", "", "Daemon", "DAEMON", "local8", "local",
                                "daemon ", "authprivx", "info", "notice"}) {
        EXPECT_EQ(lookup_facility(refused), -1) << "\"" << refused << "\"";
    }
}

TEST(SyslogNames, PrioritiesAreTheSystemsCodes) {
    // Three levels have two spellings that share a code: emerg and panic, err and error, warning
    // and warn.
    const name_code known[] = {
        {"emerg", LOG_EMERG},     {"panic", LOG_EMERG},  {"alert", LOG_ALERT},
        {"crit", LOG_CRIT},       {"err", LOG_ERR},      {"error", LOG_ERR},
        {"warning", LOG_WARNING}, {"warn", LOG_WARNING}, {"notice", LOG_NOTICE},
        {"info", LOG_INFO},       {"debug", LOG_DEBUG},
    };
    for (const name_code &c : known) {
        // LOG_EMERG is 0, so here too a result of 0 means a name was found.
        EXPECT_EQ(lookup_priority(c.name), c.code) << c.name;
    }
    // "inf" and "e" are beginnings of valid names and "infos" and "warnings" extend them, so
    // neither kind of partial match may succeed. "daemon" is a facility and has no place here.
    for (const char *refused :
         {"none", "mark", "", "Info", "INFO", "inf", "infos", "warnings", "daemon", "e"}) {
        EXPECT_EQ(lookup_priority(refused), -1) << "\"" << refused << "\"";
    }
}

} // namespace
