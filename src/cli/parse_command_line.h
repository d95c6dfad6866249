// Turns the argument vector into run_settings. parse_command_line reports
// refusals itself and ends the process; parse_arguments only classifies them,
// so the fuzzer can drive the same code without exiting.
#pragma once

#include "cli/run_settings.h"

enum parse_result {
    PARSE_OK,
    PARSE_USAGE,        // unknown option, missing argument or no command
    PARSE_BAD_MASK,     // -m refused
    PARSE_BAD_DELAY,    // -R refused
    PARSE_BAD_PRIORITY, // -s refused
    PARSE_BAD_FACILITY, // -l refused
};

// Fills *settings from argv; stops at the first refusal. getopt's own
// diagnostics for unknown options are printed unless opterr is cleared.
parse_result parse_arguments(int argc, char **argv, run_settings *settings);

// Never returns on a refusal: prints the diagnostic and exits.
run_settings parse_command_line(int argc, char **argv);

[[noreturn]] void print_usage();
