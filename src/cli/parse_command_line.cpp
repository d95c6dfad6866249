#include "cli/parse_command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "cli/syslog_names.h"
#include "exit_status.h"

// The leading '+' stops glibc from moving the command's own options in
// front of it: everything from the first operand on belongs to the command.
static const char OPTSTRING[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:";

// Converts text as strtol does, refusing it when no digit was consumed or the
// value does not fit in 32 bits. Trailing characters are ignored.
static bool to_int32(const char *text, int base, int *value) {
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, base);
    if (end == text) {
        return false;
    }
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

static bool parse_mask(const char *text, int *mask) {
    int value = 0;
    if (!to_int32(text, 10, &value) || static_cast<unsigned>(value) > 3) {
        return false;
    }
    *mask = value;
    return true;
}

static bool parse_delay(const char *text, int *delay) {
    int value = 0;
    if (!to_int32(text, 0, &value) || value < 1) {
        return false;
    }
    *delay = value;
    return true;
}

parse_result parse_arguments(int argc, char **argv, run_settings *settings) {
    *settings = run_settings{};
    // 0 makes glibc's getopt start over, so the parser can run more than once.
    optind = 0;
    int letter;
    while ((letter = getopt(argc, argv, OPTSTRING)) != -1) {
        switch (letter) {
        case 'c':
            settings->chdir_to_root = true;
            break;
        case 'f':
            settings->redirect_stdio = true;
            break;
        case 'H':
            settings->reopen_on_hup = true;
            break;
        case 'S':
            settings->use_syslog = true;
            break;
        case 'p':
            settings->child_pidfile = optarg;
            break;
        case 'P':
            settings->supervisor_pidfile = optarg;
            break;
        case 'r':
            settings->restart_delay = 1;
            break;
        case 'u':
            settings->user_name = optarg;
            break;
        case 'o':
            settings->output_path = optarg;
            break;
        case 's':
            settings->syslog_priority = lookup_priority(optarg);
            if (settings->syslog_priority == -1) {
                return PARSE_BAD_PRIORITY;
            }
            settings->use_syslog = true;
            break;
        case 'l':
            settings->syslog_facility = lookup_facility(optarg);
            if (settings->syslog_facility == -1) {
                return PARSE_BAD_FACILITY;
            }
            settings->use_syslog = true;
            break;
        case 't':
            settings->title = optarg;
            break;
        case 'm':
            if (!parse_mask(optarg, &settings->output_mask)) {
                return PARSE_BAD_MASK;
            }
            break;
        case 'R':
            if (!parse_delay(optarg, &settings->restart_delay)) {
                return PARSE_BAD_DELAY;
            }
            break;
        case 'T':
            settings->syslog_tag = optarg;
            settings->use_syslog = true;
            break;
        default:
            return PARSE_USAGE;
        }
    }
    if (optind >= argc) {
        return PARSE_USAGE;
    }
    settings->command = argv + optind;
    if (settings->title == nullptr) {
        settings->title = settings->command[0];
    }
    return PARSE_OK;
}

run_settings parse_command_line(int argc, char **argv) {
    run_settings settings;
    switch (parse_arguments(argc, argv, &settings)) {
    case PARSE_OK:
        break;
    case PARSE_USAGE:
        print_usage();
    case PARSE_BAD_MASK:
        errx(EXIT_BAD_NUMBER, "unrecognized listening mask");
    case PARSE_BAD_DELAY:
        errx(EXIT_BAD_NUMBER, "invalid restart delay");
    case PARSE_BAD_PRIORITY:
        errx(EXIT_BAD_PRIORITY, "unrecognized syslog priority");
    case PARSE_BAD_FACILITY:
        errx(EXIT_BAD_FACILITY, "unrecognized syslog facility");
    }
    return settings;
}

void print_usage() {
    std::fputs("usage: ravlet [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
               "              [-u user] [-o output_file] [-t title]\n"
               "              [-l syslog_facility] [-s syslog_priority]\n"
               "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
               "command arguments ...\n",
               stderr);
    std::exit(EXIT_USAGE);
}
