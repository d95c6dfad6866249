// What ravlet says about its own use: the short usage that a refused
// command line gets on standard error, and the help that -h and --help
// print on standard output, which begins with the same synopsis. Both stay
// within 80 columns.
#pragma once

// Builds both fixed texts at compile time from one macro. The synopsis has to be a macro because
// only adjacent string literals are joined; a constexpr array could not be continued by the
// literals of HELP_TEXT. It carries no semicolon for the same reason, since one expansion is
// followed by more text. Each expansion ends in a newline, so the usage is complete as it stands
// and the help goes on with an empty line. Defaults and statuses in the help are plain text: a
// change to run_settings, ROTATION_KEEP_DEFAULT or exit_status has to be repeated there by hand.
#define RAVLET_SYNOPSIS                                                                            \
    "usage: ravlet [-cdfFHQrS] [-p child_pidfile] [-P supervisor_pidfile]\n"                       \
    "              [-u user] [-o output_file] [-t title]\n"                                        \
    "              [-l syslog_facility] [-s syslog_priority]\n"                                    \
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"                     \
    "              [-B max_delay_secs] [-k stop_timeout_secs]\n"                                   \
    "              [-N ready_timeout_secs] [-U notification_fd] [-z size[,keep]]\n"                \
    "              command arguments ...\n"

// An array, not a pointer, so sizeof gives the length at compile time; that counts the terminating
// null, which a write by length must leave out. Being inline, it is one object however many source
// files include the header. Letters in the synopsis's first bracket take no argument, those with a
// bracket of their own take one: -r is of the first kind, -R of the second. -h, --help and
// --version stand only in the help's list. Continuation lines are indented by 14 columns, the
// width of "usage: ravlet ", which keeps the brackets aligned.
inline constexpr char USAGE_TEXT[] = RAVLET_SYNOPSIS;

// One line per option, in the order of the manual page, with its default.
inline constexpr char HELP_TEXT[] = RAVLET_SYNOPSIS
    "\n"
    "Runs the command detached from the terminal. With -F or any of -S -l -s -T\n"
    "-p -P -r -R -B -k -N -o -d it stays behind as the command's supervisor;\n"
    "otherwise it becomes the command.\n"
    "\n"
    "  -B max_delay_secs     double the restart delay up to this (default: none)\n"
    "  -c                    run in / (default: the current directory)\n"
    "  -d                    stamp each line with the time it was read (default: no)\n"
    "  -F                    stay in the foreground (default: detach)\n"
    "  -f                    /dev/null on the standard streams (default: keep them)\n"
    "  -H                    reopen the output file on SIGHUP (default: no)\n"
    "  -h, --help            print this help and exit\n"
    "  -k stop_timeout_secs  SIGKILL everything this long into a stop (default: none)\n"
    "  -l syslog_facility    syslog facility, implies -S (default: daemon)\n"
    "  -m output_mask        streams relayed: 1 stdout, 2 stderr, 3 both (default: 3)\n"
    "  -N ready_timeout_secs wait this long for the command's READY=1 (default: no)\n"
    "  -o output_file        append the output to this file (default: none)\n"
    "  -P supervisor_pidfile write and hold the supervisor's pid (default: none)\n"
    "  -p child_pidfile      write and hold the command's pid (default: none)\n"
    "  -Q                    print the status of -P or -p, no command (default: no)\n"
    "  -R restart_delay_secs restart this many seconds after an end (default: none)\n"
    "  -r                    restart after one second, as -R 1 (default: none)\n"
    "  -S                    relay the output to syslog (default: no)\n"
    "  -s syslog_priority    syslog priority, implies -S (default: notice)\n"
    "  -T syslog_tag         syslog tag, implies -S (default: ravlet)\n"
    "  -t title              supervisor's title (default: the command's first word)\n"
    "  -U notification_fd    with -F, write a newline here once ready (default: none)\n"
    "  -u user               run the command as this user (default: the invoker)\n"
    "  -z size[,keep]        rotate the output file at size (default: no, keep: 10)\n"
    "  --version             print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the command runs (with -N: is ready), and every pidfile holds its pid\n"
    "  1    usage error; detaching, a pipe or a fork failed; the start died\n"
    "  2    a pidfile cannot be opened or written, or is another user's\n"
    "  3    a pidfile is held by a running process\n"
    "  4    unrecognized syslog priority\n"
    "  5    unrecognized syslog facility\n"
    "  6    an invalid value of -m, -R, -B, -k, -N, -U or -z\n"
    "  7    the output file cannot be opened or is refused\n"
    "  8    the user is unknown, or the switch to it was refused\n"
    "  9    -N: the command was not ready in time, reported an error or ended\n"
    "  126  the command cannot be executed\n"
    "  127  the command was not found\n"
    "The supervisor exits 0 after SIGTERM, else with the command's status.\n"
    "-Q exits 0 running, 1 not running but the pidfile exists, 3 not running,\n"
    "4 unknown.\n"
    "\n"
    "The manual page has the details: man 8 ravlet\n";
