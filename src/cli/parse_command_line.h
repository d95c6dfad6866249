// Turns the argument vector into run_settings. parse_command_line reports
// refusals itself and ends the process; parse_arguments only classifies them,
// so the fuzzer can drive the same code without exiting.
#pragma once

#include "cli/run_settings.h"

enum parse_result {
    PARSE_OK,
    PARSE_HELP,              // -h or --help
    PARSE_VERSION,           // --version
    PARSE_BAD_OPTION,        // a letter that is no option
    PARSE_BAD_LONG_OPTION,   // "--word" that is neither --help nor --version
    PARSE_NO_ARGUMENT,       // an option's argument is missing
    PARSE_NO_COMMAND,        // nothing left for the command
    PARSE_BAD_MASK,          // -m refused
    PARSE_BAD_DELAY,         // -R refused
    PARSE_BAD_TIMEOUT,       // -k refused
    PARSE_BAD_BACKOFF,       // -B refused
    PARSE_BAD_READY,         // -N refused
    PARSE_BAD_NOTIFY_FD,     // -U refused
    PARSE_BACKOFF_ALONE,     // -B without -r or -R
    PARSE_NOTIFY_FD_ALONE,   // -U without -F
    PARSE_BAD_PRIORITY,      // -s refused
    PARSE_BAD_FACILITY,      // -l refused
    PARSE_BAD_ROTATION_SIZE, // -z's size refused
    PARSE_BAD_ROTATION_KEEP, // -z's keep count refused
    PARSE_ROTATION_ALONE,    // -z without -o
    PARSE_QUERY_COMMAND,     // -Q with a command
    PARSE_QUERY_PIDFILE,     // -Q without -P or -p
};

// Fills *settings from argv; stops at the first refusal, or at -h, --help or
// --version wherever an option may stand. *option receives the letter that
// PARSE_BAD_OPTION and PARSE_NO_ARGUMENT are about, for
// PARSE_BAD_LONG_OPTION the index in argv of the refused argument, and is
// left alone otherwise. After a refusal the rest of the options are still
// looked at for -Q alone, so that settings->status_query tells whether the
// refused command line asked for the status. Prints nothing, whatever
// getopt's opterr says.
parse_result parse_arguments(int argc, char **argv, run_settings *settings, int *option);

// Returns only with PARSE_OK. Otherwise prints on standard error, each
// diagnostic after the invocation name, and exits:
//   -h, --help          the help text on standard output, status 0
//   --version           "ravlet VERSION" on standard output, status 0
//   unknown letter x    "invalid option -- 'x'", then the usage text, status 1
//   unknown --word      "unrecognized option '--word'", then the usage, 1
//   no argument for -p  "option requires an argument -- 'p'", then the usage, 1
//   no command          the usage text, status 1
//   -B without -r, -R   "-B needs -r or -R", then the usage, status 1
//   -U without -F       "-U needs -F", then the usage, status 1
//   -z without -o       "-z needs -o", then the usage, status 1
//   -m, -R, -k, -B, -N, -U, -z  their messages, status 6
//   -s, -l              their messages, statuses 4 and 5
//   -Q with a command   "-Q takes no command", then the usage
//   -Q without a pidfile "-Q needs -P or -p", then the usage
// With -Q anywhere among the options every refusal exits with status 4,
// QUERY_UNKNOWN, its message unchanged.
// Output that cannot be written to standard output ends with "write" and the
// system error text, status 1.
run_settings parse_command_line(int argc, char **argv);

// The usage text on standard error, then exit with `status`.
[[noreturn]] void exit_with_usage(int status);
