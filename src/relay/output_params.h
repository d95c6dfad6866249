// What the relay's sinks need to know. The supervisor fills it at start-up;
// the relay replaces output_fd when it reopens the file.
#pragma once

struct output_params {
    int use_syslog = 0;                // send each piece to syslog
    int syslog_priority = 0;           // the facility was fixed by openlog
    int keep_stdio = 0;                // standard streams were not redirected (no -f)
    int output_fd = -1;                // the one holder of the output file's descriptor
    const char *output_path = nullptr; // for reopening on SIGHUP
};
