// The parsed command line: filled once by parse_command_line and only read
// afterwards. Strings point into the argument vector; none is copied.
#pragma once

#include <cstddef>
#include <syslog.h>

struct run_settings {
    bool chdir_to_root = false;               // -c
    bool redirect_stdio = false;              // -f
    bool foreground = false;                  // -F
    bool reopen_on_hup = false;               // -H
    bool use_syslog = false;                  // -S, and -l, -s, -T
    bool status_query = false;                // -Q: no command, only the status
    const char *child_pidfile = nullptr;      // -p
    const char *supervisor_pidfile = nullptr; // -P
    int restart_delay = 0;                    // -r, -R; seconds, 0 means no restart
    int stop_timeout = 0;                     // -k; seconds, 0 means a stop waits
    int backoff_max = 0;                      // -B; seconds, 0 means every delay is -R's
    int ready_timeout = 0;                    // -N; seconds, 0 means the exec is the start
    int notification_fd = -1;                 // -U; the host's descriptor, -1 for none
    const char *user_name = nullptr;          // -u
    const char *output_path = nullptr;        // -o
    size_t rotate_size = 0;                   // -z; bytes, 0 means no rotation
    int rotate_keep = 10;                     // -z; rotated files kept
    bool stamp_lines = false;                 // -d
    int syslog_priority = LOG_NOTICE;         // -s
    int syslog_facility = LOG_DAEMON;         // -l
    const char *title = nullptr;              // -t, else the command's first word
    const char *syslog_tag = "ravlet";        // -T
    int output_mask = 3;                      // -m: 1 stdout, 2 stderr
    char *const *command = nullptr;           // program name first, null-terminated
};
