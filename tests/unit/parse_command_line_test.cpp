// The option table: what each option does to run_settings, the order in
// which options act, where the command begins, and every refusal with its
// message and exit status.
#include <cctype>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "cli/parse_command_line.h"
#include "cli/syslog_names.h"
#include "expected_usage.h"

namespace {

// A mutable argument vector that outlives the settings pointing into it.
struct arg_vector {
    std::vector<std::string> strings;
    std::vector<char *> pointers;

    explicit arg_vector(const std::vector<std::string> &args) : strings(args) {
        strings.insert(strings.begin(), "ravlet");
        for (std::string &s : strings) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const {
        return static_cast<int>(strings.size());
    }
    char **argv() {
        return pointers.data();
    }
};

std::string shown(const char *text) {
    return text == nullptr ? "<none>" : "\"" + std::string(text) + "\"";
}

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
    std::string out;
    out += "chdir_to_root=" + std::to_string(s.chdir_to_root);
    out += " redirect_stdio=" + std::to_string(s.redirect_stdio);
    out += " reopen_on_hup=" + std::to_string(s.reopen_on_hup);
    out += " use_syslog=" + std::to_string(s.use_syslog);
    out += " child_pidfile=" + shown(s.child_pidfile);
    out += " supervisor_pidfile=" + shown(s.supervisor_pidfile);
    out += " restart_delay=" + std::to_string(s.restart_delay);
    out += " user_name=" + shown(s.user_name);
    out += " output_path=" + shown(s.output_path);
    out += " syslog_priority=" + std::to_string(s.syslog_priority);
    out += " syslog_facility=" + std::to_string(s.syslog_facility);
    out += " title=" + shown(s.title);
    out += " syslog_tag=" + shown(s.syslog_tag);
    out += " output_mask=" + std::to_string(s.output_mask);
    return out;
}

// Test names from the case labels, numbered so that labels may repeat.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &param) {
    std::string name;
    for (const char *p = param.param.label; *p != '\0'; p++) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name + "_" + std::to_string(param.index);
}

struct option_case {
    const char *label;
    std::vector<std::string> args;
    // Applied to the defaults of an invocation whose command is `cmd`.
    std::function<void(run_settings &)> change;
    std::vector<std::string> command = {"cmd"};
};

run_settings defaults_for(const std::vector<std::string> &command) {
    run_settings s;
    s.chdir_to_root = false;
    s.redirect_stdio = false;
    s.reopen_on_hup = false;
    s.use_syslog = false;
    s.child_pidfile = nullptr;
    s.supervisor_pidfile = nullptr;
    s.restart_delay = 0;
    s.user_name = nullptr;
    s.output_path = nullptr;
    s.syslog_priority = 5;
    s.syslog_facility = 24;
    s.syslog_tag = "ravlet";
    s.output_mask = 3;
    s.title = command.empty() ? nullptr : command[0].c_str();
    return s;
}

const option_case OPTION_CASES[] = {
    {"no options", {"cmd"}, [](run_settings &) {}},
    {"-c", {"-c", "cmd"}, [](run_settings &s) { s.chdir_to_root = true; }},
    {"-f", {"-f", "cmd"}, [](run_settings &s) { s.redirect_stdio = true; }},
    {"-H", {"-H", "cmd"}, [](run_settings &s) { s.reopen_on_hup = true; }},
    {"-S", {"-S", "cmd"}, [](run_settings &s) { s.use_syslog = true; }},
    {"-r", {"-r", "cmd"}, [](run_settings &s) { s.restart_delay = 1; }},
    {"flags bundled",
     {"-cfHrS", "cmd"},
     [](run_settings &s) {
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
         s.syslog_tag = "tag";
         s.use_syslog = true;
     }},
    {"-s info",
     {"-s", "info", "cmd"},
     [](run_settings &s) {
         s.syslog_priority = 6;
         s.use_syslog = true;
     }},
    {"-s none",
     {"-s", "none", "cmd"},
     [](run_settings &s) {
         s.syslog_priority = 16;
         s.use_syslog = true;
     }},
    {"-l local3",
     {"-l", "local3", "cmd"},
     [](run_settings &s) {
         s.syslog_facility = 152;
         s.use_syslog = true;
     }},
    {"-l mark",
     {"-l", "mark", "cmd"},
     [](run_settings &s) {
         s.syslog_facility = 192;
         s.use_syslog = true;
     }},
    {"-l kern is code 0",
     {"-l", "kern", "cmd"},
     [](run_settings &s) {
         s.syslog_facility = 0;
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
         s.syslog_tag = "two";
         s.use_syslog = true;
     }},
    {"second -m wins", {"-m", "1", "-m", "2", "cmd"}, [](run_settings &s) { s.output_mask = 2; }},
    {"second -s wins",
     {"-s", "err", "-s", "debug", "cmd"},
     [](run_settings &s) {
         s.syslog_priority = 7;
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
         s.chdir_to_root = true;
         s.title = "-f";
     },
     {"-f", "x"}},
    {"-- after the command belongs to it",
     {"cmd", "--", "-c"},
     [](run_settings &) {},
     {"cmd", "--", "-c"}},
    {"title defaults to the first word as written",
     {"-r", "/usr/local/bin/worker", "-v"},
     [](run_settings &s) {
         s.restart_delay = 1;
         s.title = "/usr/local/bin/worker";
     },
     {"/usr/local/bin/worker", "-v"}},
};

void PrintTo(const option_case &c, std::ostream *os) {
    *os << c.label;
}

class OptionTable : public testing::TestWithParam<option_case> {};

TEST_P(OptionTable, SetsExactlyItsFields) {
    const option_case &c = GetParam();
    arg_vector args(c.args);
    run_settings got = parse_command_line(args.argc(), args.argv());
    run_settings expected = defaults_for(c.command);
    c.change(expected);
    EXPECT_EQ(describe(got), describe(expected));
    EXPECT_EQ(command_of(got), c.command);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionTable, testing::ValuesIn(OPTION_CASES),
                         case_name<option_case>);

TEST(ParseCommandLine, StringsPointIntoTheArgumentVector) {
    arg_vector args({"-p", "c", "-P", "s", "-u", "u", "-o", "o", "-T", "t", "cmd", "x"});
    run_settings got = parse_command_line(args.argc(), args.argv());
    char **argv = args.argv();
    EXPECT_EQ(got.child_pidfile, argv[2]);
    EXPECT_EQ(got.supervisor_pidfile, argv[4]);
    EXPECT_EQ(got.user_name, argv[6]);
    EXPECT_EQ(got.output_path, argv[8]);
    EXPECT_EQ(got.syslog_tag, argv[10]);
    EXPECT_EQ(got.command, argv + 11);
    EXPECT_EQ(got.title, argv[11]);
    EXPECT_EQ(got.command[2], nullptr);
}

TEST(ParseCommandLine, ParsesAgainFromTheStart) {
    // A second parse in the same process must not continue where the first
    // left getopt.
    arg_vector first({"-c", "-R", "4", "one"});
    parse_command_line(first.argc(), first.argv());
    arg_vector second({"-f", "two", "-c"});
    run_settings got = parse_command_line(second.argc(), second.argv());
    EXPECT_TRUE(got.redirect_stdio);
    EXPECT_FALSE(got.chdir_to_root);
    EXPECT_EQ(got.restart_delay, 0);
    EXPECT_EQ(command_of(got), (std::vector<std::string>{"two", "-c"}));
}

struct refusal_case {
    const char *label;
    std::vector<std::string> args;
    const char *message;
    int status;
};

const char MASK[] = "unrecognized listening mask";
const char DELAY[] = "invalid restart delay";
const char PRIORITY[] = "unrecognized syslog priority";
const char FACILITY[] = "unrecognized syslog facility";

const refusal_case REFUSAL_CASES[] = {
    {"mask 4", {"-m", "4", "cmd"}, MASK, 6},
    {"mask -1", {"-m", "-1", "cmd"}, MASK, 6},
    {"mask x", {"-m", "x", "cmd"}, MASK, 6},
    {"mask empty", {"-m", "", "cmd"}, MASK, 6},
    {"mask 2^32 would wrap to 0", {"-m", "4294967296", "cmd"}, MASK, 6},
    {"mask 2^32+3 would wrap to 3", {"-m", "4294967299", "cmd"}, MASK, 6},
    {"mask -2^32+1 would wrap to 1", {"-m", "-4294967295", "cmd"}, MASK, 6},
    {"mask past long", {"-m", "99999999999999999999999", "cmd"}, MASK, 6},
    {"delay 0", {"-R", "0", "cmd"}, DELAY, 6},
    {"delay -5", {"-R", "-5", "cmd"}, DELAY, 6},
    {"delay x", {"-R", "x", "cmd"}, DELAY, 6},
    {"delay empty", {"-R", "", "cmd"}, DELAY, 6},
    {"delay 2^31", {"-R", "2147483648", "cmd"}, DELAY, 6},
    {"delay 0x80000000", {"-R", "0x80000000", "cmd"}, DELAY, 6},
    {"delay 2^32+1 would wrap to 1", {"-R", "4294967297", "cmd"}, DELAY, 6},
    {"delay -2^32+1 would wrap to 1", {"-R", "-4294967295", "cmd"}, DELAY, 6},
    {"delay past long", {"-R", "0x7fffffffffffffffff", "cmd"}, DELAY, 6},
    {"priority Info", {"-s", "Info", "cmd"}, PRIORITY, 4},
    {"priority empty", {"-s", "", "cmd"}, PRIORITY, 4},
    {"priority prefix", {"-s", "inf", "cmd"}, PRIORITY, 4},
    {"facility Daemon", {"-l", "Daemon", "cmd"}, FACILITY, 5},
    {"facility local8", {"-l", "local8", "cmd"}, FACILITY, 5},
    // Validated when read, before the command is looked for.
    {"mask 9 without a command", {"-m", "9"}, MASK, 6},
    {"delay 0 without a command", {"-R", "0"}, DELAY, 6},
    {"priority without a command", {"-s", "Info"}, PRIORITY, 4},
    {"facility without a command", {"-l", "nope"}, FACILITY, 5},
    // The first bad option ends it; later ones are not examined.
    {"mask before priority", {"-m", "9", "-s", "Info", "cmd"}, MASK, 6},
    {"priority before mask", {"-s", "Info", "-m", "9", "cmd"}, PRIORITY, 4},
    {"facility before delay", {"-l", "x", "-R", "0", "cmd"}, FACILITY, 5},
    {"bad mask after a good one", {"-m", "1", "-m", "7", "cmd"}, MASK, 6},
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.label;
}

class Refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusals, EndWithTheirMessageAndStatus) {
    const refusal_case &c = GetParam();
    arg_vector args(c.args);
    std::string expected = std::string(program_invocation_short_name) + ": " + c.message + "\n";
    EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), testing::ExitedWithCode(c.status),
                testing::Eq(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, testing::ValuesIn(REFUSAL_CASES),
                         case_name<refusal_case>);

struct usage_case {
    const char *label;
    std::vector<std::string> args;
    bool parser_speaks; // getopt writes its own line before the usage text
};

const usage_case USAGE_CASES[] = {
    {"nothing", {}, false},
    {"options only", {"-p", "child.pid"}, false},
    {"flags only", {"-cf"}, false},
    {"double hyphen only", {"-c", "--"}, false},
    {"unknown letter", {"-x", "cmd"}, true},
    {"unknown letter after good ones", {"-c", "-Z", "cmd"}, true},
    {"missing argument", {"-c", "-p"}, true},
    {"missing mask argument", {"-m"}, true},
};

void PrintTo(const usage_case &c, std::ostream *os) {
    *os << c.label;
}

// getopt's own line (its wording is glibc's), then the usage text whole.
class diagnostic_then_usage : public testing::MatcherInterface<const std::string &> {
  public:
    bool MatchAndExplain(const std::string &text, testing::MatchResultListener *) const override {
        std::string usage(EXPECTED_USAGE);
        if (text.size() <= usage.size() || text.compare(0, 8, "ravlet: ") != 0) {
            return false;
        }
        size_t split = text.size() - usage.size();
        return text.compare(split, usage.size(), usage) == 0 && text[split - 1] == '\n' &&
               text.find('\n') == split - 1;
    }
    void DescribeTo(std::ostream *os) const override {
        *os << "one \"ravlet: \" line, then the usage text";
    }
};

class Usage : public testing::TestWithParam<usage_case> {};

TEST_P(Usage, PrintsTheUsageTextAndExitsOne) {
    const usage_case &c = GetParam();
    arg_vector args(c.args);
    if (c.parser_speaks) {
        EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), testing::ExitedWithCode(1),
                    testing::MakeMatcher(new diagnostic_then_usage));
    } else {
        EXPECT_EXIT(parse_command_line(args.argc(), args.argv()), testing::ExitedWithCode(1),
                    testing::Eq(std::string(EXPECTED_USAGE)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Usage, testing::ValuesIn(USAGE_CASES), case_name<usage_case>);

TEST(PrintUsage, WritesTheTextByteForByteAndExitsOne) {
    EXPECT_EXIT(print_usage(), testing::ExitedWithCode(1),
                testing::Eq(std::string(EXPECTED_USAGE)));
}

struct name_code {
    const char *name;
    int code;
};

TEST(LookupFacility, EveryNameAndMisses) {
    const name_code cases[] = {
        {"auth", 32},      {"authpriv", 80}, {"console", 112},  {"cron", 72},    {"daemon", 24},
        {"ftp", 88},       {"kern", 0},      {"lpr", 48},       {"mail", 16},    {"mark", 192},
        {"news", 56},      {"ntp", 96},      {"security", 104}, {"syslog", 40},  {"user", 8},
        {"uucp", 64},      {"local0", 128},  {"local1", 136},   {"local2", 144}, {"local3", 152},
        {"local4", 160},   {"local5", 168},  {"local6", 176},   {"local7", 184}, {"", -1},
        {"Daemon", -1},    {"DAEMON", -1},   {"local8", -1},    {"local", -1},   {"daemon ", -1},
        {"authprivx", -1}, {"info", -1},
    };
    for (const name_code &c : cases) {
        EXPECT_EQ(lookup_facility(c.name), c.code) << "\"" << c.name << "\"";
    }
}

TEST(LookupPriority, EveryNameAndMisses) {
    const name_code cases[] = {
        {"alert", 1}, {"crit", 2},    {"debug", 7},     {"emerg", 0},   {"err", 3},
        {"error", 3}, {"info", 6},    {"none", 16},     {"notice", 5},  {"panic", 0},
        {"warn", 4},  {"warning", 4}, {"", -1},         {"Info", -1},   {"INFO", -1},
        {"inf", -1},  {"infos", -1},  {"warnings", -1}, {"daemon", -1}, {"e", -1},
    };
    for (const name_code &c : cases) {
        EXPECT_EQ(lookup_priority(c.name), c.code) << "\"" << c.name << "\"";
    }
}

} // namespace
