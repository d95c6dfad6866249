#include "cli/parse_command_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "cli/rotation_option.h"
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
static const char OPTSTRING[] = "+:B:cdfFhHQSk:N:p:P:ru:U:o:s:l:t:m:R:T:z:";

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
    // Rotation renames the output file: without one it has nothing to do.
    if (settings->rotate_size != 0 && settings->output_path == nullptr) {
        return PARSE_ROTATION_ALONE;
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

// Reads the options up to the command, or up to the first refusal, -h,
// --help or --version.
static parse_result read_options(int argc, char **argv, run_settings *settings, int *option) {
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
        case 'd':
            settings->stamp_lines = true;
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
        case 'Q':
            settings->status_query = true;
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
        case 'z':
            switch (parse_rotation(optarg, &settings->rotate_size, &settings->rotate_keep)) {
            case ROTATION_OK:
                break;
            case ROTATION_BAD_SIZE:
                return PARSE_BAD_ROTATION_SIZE;
            case ROTATION_BAD_KEEP:
                return PARSE_BAD_ROTATION_KEEP;
            }
            break;
        case ':':
            *option = optopt;
            return PARSE_NO_ARGUMENT;
        default:
            *option = optopt;
            return PARSE_BAD_OPTION;
        }
    }
    return PARSE_OK;
}

// After a refusal: whether -Q stands among the options that follow it, read
// as they would have been. A long option there is stepped over whole. Until
// getopt has read anything in this parse (optind is still 0), its state is
// another parse's, and only a call with optind 0 starts it over: a long
// option then becomes the program name of a vector that begins at it.
static bool query_among_the_rest(int argc, char **argv) {
    int base = 0;
    for (;;) {
        int next = optind == 0 ? 1 : optind;
        const char *arg = base + next < argc ? argv[base + next] : nullptr;
        if (arg != nullptr && arg[0] == '-' && arg[1] == '-' && arg[2] != '\0') {
            if (optind == 0) {
                base += next;
            } else {
                optind = next + 1;
            }
            continue;
        }
        int letter = getopt(argc - base, argv + base, OPTSTRING);
        if (letter == -1 || letter == 'Q') {
            return letter == 'Q';
        }
    }
}

parse_result parse_arguments(int argc, char **argv, run_settings *settings, int *option) {
    *settings = run_settings{};
    // 0 makes glibc's getopt start over, so the parser can run more than once.
    optind = 0;
    parse_result result = read_options(argc, argv, settings, option);
    if (result == PARSE_HELP || result == PARSE_VERSION) {
        return result;
    }
    if (result != PARSE_OK) {
        settings->status_query = settings->status_query || query_among_the_rest(argc, argv);
        return result;
    }
    if (settings->status_query) {
        if (optind < argc) {
            return PARSE_QUERY_COMMAND;
        }
        bool pidfile =
            settings->supervisor_pidfile != nullptr || settings->child_pidfile != nullptr;
        return pidfile ? PARSE_OK : PARSE_QUERY_PIDFILE;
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
[[noreturn]] static void print_and_exit(const char *text, int failed_status) {
    if (std::fputs(text, stdout) == EOF || std::fflush(stdout) == EOF) {
        err(failed_status, "write");
    }
    std::exit(EXIT_SUCCESS);
}

// A status query answers with the codes of an init script's status action:
// whatever it refuses, its status is "unknown".
static int refused(bool query, int status) {
    return query ? static_cast<int>(QUERY_UNKNOWN) : status;
}

run_settings parse_command_line(int argc, char **argv) {
    run_settings settings;
    int option = 0;
    parse_result result = parse_arguments(argc, argv, &settings, &option);
    bool query = settings.status_query;
    int usage = refused(query, EXIT_USAGE);
    switch (result) {
    case PARSE_OK:
        break;
    case PARSE_HELP:
        print_and_exit(HELP_TEXT, usage);
    case PARSE_VERSION:
        print_and_exit("ravlet " RAVLET_VERSION "\n", usage);
    case PARSE_BAD_OPTION:
        warnx("invalid option -- '%c'", option);
        exit_with_usage(usage);
    case PARSE_BAD_LONG_OPTION:
        warnx("unrecognized option '%s'", argv[option]);
        exit_with_usage(usage);
    case PARSE_NO_ARGUMENT:
        warnx("option requires an argument -- '%c'", option);
        exit_with_usage(usage);
    case PARSE_NO_COMMAND:
        exit_with_usage(usage);
    case PARSE_QUERY_COMMAND:
        warnx("-Q takes no command");
        exit_with_usage(QUERY_UNKNOWN);
    case PARSE_QUERY_PIDFILE:
        warnx("-Q needs -P or -p");
        exit_with_usage(QUERY_UNKNOWN);
    case PARSE_BACKOFF_ALONE:
        warnx("-B needs -r or -R");
        exit_with_usage(usage);
    case PARSE_NOTIFY_FD_ALONE:
        warnx("-U needs -F");
        exit_with_usage(usage);
    case PARSE_BAD_MASK:
        errx(refused(query, EXIT_BAD_NUMBER), "unrecognized listening mask");
    case PARSE_BAD_DELAY:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid restart delay");
    case PARSE_BAD_TIMEOUT:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid stop timeout");
    case PARSE_BAD_BACKOFF:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid maximum restart delay");
    case PARSE_BAD_READY:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid ready timeout");
    case PARSE_BAD_NOTIFY_FD:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid notification descriptor");
    case PARSE_BAD_ROTATION_SIZE:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid rotation size");
    case PARSE_BAD_ROTATION_KEEP:
        errx(refused(query, EXIT_BAD_NUMBER), "invalid rotation keep count");
    case PARSE_ROTATION_ALONE:
        warnx("-z needs -o");
        exit_with_usage(usage);
    case PARSE_BAD_PRIORITY:
        errx(refused(query, EXIT_BAD_PRIORITY), "unrecognized syslog priority");
    case PARSE_BAD_FACILITY:
        errx(refused(query, EXIT_BAD_FACILITY), "unrecognized syslog facility");
    }
    return settings;
}

void exit_with_usage(int status) {
    std::fputs(USAGE_TEXT, stderr);
    std::exit(status);
}
