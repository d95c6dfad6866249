#include "cli/parse_command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "cli/syslog_names.h"
#include "cli/usage_text.h"
#include "exit_status.h"

#ifndef RAVLET_VERSION
#error "RAVLET_VERSION must come from the build: the project's version"
#endif

// The leading '+' stops glibc from moving the command's own options in
// front of it: everything from the first operand on belongs to the command.
// The ':' after it keeps getopt quiet: it would begin its messages with the
// full path of the binary, while ours begin with the invocation name.
static const char OPTSTRING[] = "+:B:cfFhHSk:N:p:P:ru:U:o:s:l:t:m:R:T:";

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

// A number written out whole, in decimal: nothing before or after it, from
// `lowest` to the largest 32-bit value.
static bool parse_whole(const char *text, long lowest, int *value) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || parsed < lowest || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

static bool parse_seconds(const char *text, int *seconds) {
    return parse_whole(text, 1, seconds);
}

// 0, 1 and 2 are the streams the supervisor relays and writes to: a host's
// notification descriptor is never one of them.
static bool parse_notification_fd(const char *text, int *fd) {
    return parse_whole(text, 3, fd);
}

// Rules between options, once all have been read: a later option may give
// what an earlier one needs.
static parse_result check_combinations(const run_settings *settings) {
    if (settings->backoff_max != 0 && settings->restart_delay == 0) {
        return PARSE_BACKOFF_ALONE;
    }
    if (settings->notification_fd != -1 && !settings->foreground) {
        return PARSE_NOTIFY_FD_ALONE;
    }
    return PARSE_OK;
}

// getopt knows no long options: it would read "--help" as the letters
// "-help" and refuse the '-'. So whole arguments are looked at before
// getopt reads them. At each call optind is the argument getopt is in or is
// about to start, and one it is in is no long option (it would have been
// seen at its start), so this sees only arguments where an option may
// stand, never an option's value or anything from the command on. Any
// other "--word" is refused here whole, so that the message names it
// instead of its second hyphen.
static parse_result long_option_at(int argc, char **argv, int *option) {
    int next = optind == 0 ? 1 : optind;
    if (next >= argc) {
        return PARSE_OK;
    }
    const char *arg = argv[next];
    if (std::strcmp(arg, "--help") == 0) {
        return PARSE_HELP;
    }
    if (std::strcmp(arg, "--version") == 0) {
        return PARSE_VERSION;
    }
    if (arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
        *option = next;
        return PARSE_BAD_LONG_OPTION;
    }
    return PARSE_OK;
}

parse_result parse_arguments(int argc, char **argv, run_settings *settings, int *option) {
    *settings = run_settings{};
    // 0 makes glibc's getopt start over, so the parser can run more than once.
    optind = 0;
    for (;;) {
        parse_result long_option = long_option_at(argc, argv, option);
        if (long_option != PARSE_OK) {
            return long_option;
        }
        int letter = getopt(argc, argv, OPTSTRING);
        if (letter == -1) {
            break;
        }
        switch (letter) {
        case 'B':
            if (!parse_seconds(optarg, &settings->backoff_max)) {
                return PARSE_BAD_BACKOFF;
            }
            break;
        case 'c':
            settings->chdir_to_root = true;
            break;
        case 'f':
            settings->redirect_stdio = true;
            break;
        case 'F':
            settings->foreground = true;
            break;
        case 'h':
            return PARSE_HELP;
        case 'k':
            if (!parse_seconds(optarg, &settings->stop_timeout)) {
                return PARSE_BAD_TIMEOUT;
            }
            break;
        case 'H':
            settings->reopen_on_hup = true;
            break;
        case 'N':
            if (!parse_seconds(optarg, &settings->ready_timeout)) {
                return PARSE_BAD_READY;
            }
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
        case 'U':
            if (!parse_notification_fd(optarg, &settings->notification_fd)) {
                return PARSE_BAD_NOTIFY_FD;
            }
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
        case ':':
            *option = optopt;
            return PARSE_NO_ARGUMENT;
        default:
            *option = optopt;
            return PARSE_BAD_OPTION;
        }
    }
    if (optind >= argc) {
        return PARSE_NO_COMMAND;
    }
    settings->command = argv + optind;
    if (settings->title == nullptr) {
        settings->title = settings->command[0];
    }
    return check_combinations(settings);
}

// For output that was asked for: a pipe closed early or a full disk must not
// pass for success.
[[noreturn]] static void print_and_exit(const char *text) {
    if (std::fputs(text, stdout) == EOF || std::fflush(stdout) == EOF) {
        err(EXIT_USAGE, "write");
    }
    std::exit(EXIT_SUCCESS);
}

run_settings parse_command_line(int argc, char **argv) {
    run_settings settings;
    int option = 0;
    switch (parse_arguments(argc, argv, &settings, &option)) {
    case PARSE_OK:
        break;
    case PARSE_HELP:
        print_and_exit(HELP_TEXT);
    case PARSE_VERSION:
        print_and_exit("ravlet " RAVLET_VERSION "\n");
    case PARSE_BAD_OPTION:
        warnx("invalid option -- '%c'", option);
        print_usage();
    case PARSE_BAD_LONG_OPTION:
        warnx("unrecognized option '%s'", argv[option]);
        print_usage();
    case PARSE_NO_ARGUMENT:
        warnx("option requires an argument -- '%c'", option);
        print_usage();
    case PARSE_NO_COMMAND:
        print_usage();
    case PARSE_BACKOFF_ALONE:
        warnx("-B needs -r or -R");
        print_usage();
    case PARSE_NOTIFY_FD_ALONE:
        warnx("-U needs -F");
        print_usage();
    case PARSE_BAD_MASK:
        errx(EXIT_BAD_NUMBER, "unrecognized listening mask");
    case PARSE_BAD_DELAY:
        errx(EXIT_BAD_NUMBER, "invalid restart delay");
    case PARSE_BAD_TIMEOUT:
        errx(EXIT_BAD_NUMBER, "invalid stop timeout");
    case PARSE_BAD_BACKOFF:
        errx(EXIT_BAD_NUMBER, "invalid maximum restart delay");
    case PARSE_BAD_READY:
        errx(EXIT_BAD_NUMBER, "invalid ready timeout");
    case PARSE_BAD_NOTIFY_FD:
        errx(EXIT_BAD_NUMBER, "invalid notification descriptor");
    case PARSE_BAD_PRIORITY:
        errx(EXIT_BAD_PRIORITY, "unrecognized syslog priority");
    case PARSE_BAD_FACILITY:
        errx(EXIT_BAD_FACILITY, "unrecognized syslog facility");
    }
    return settings;
}

void print_usage() {
    std::fputs(USAGE_TEXT, stderr);
    std::exit(EXIT_USAGE);
}
