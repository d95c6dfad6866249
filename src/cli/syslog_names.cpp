#include "cli/syslog_names.h"

#include <cstring>

struct syslog_name {
    const char *name;
    int code;
};

// Facility codes are the facility number times 8, as openlog expects them.
// Only facilities 0 to 23 exist: "mark" (24, the logger's own timestamps) is
// no facility a program may log under.
static const syslog_name facility_names[] = {
    {"auth", 32},    {"authpriv", 80},  {"console", 112}, {"cron", 72},    {"daemon", 24},
    {"ftp", 88},     {"kern", 0},       {"lpr", 48},      {"mail", 16},    {"news", 56},
    {"ntp", 96},     {"security", 104}, {"syslog", 40},   {"user", 8},     {"uucp", 64},
    {"local0", 128}, {"local1", 136},   {"local2", 144},  {"local3", 152}, {"local4", 160},
    {"local5", 168}, {"local6", 176},   {"local7", 184},  {nullptr, -1},
};

// Severities 0 to 7 only. "none" is a filter word of the logger's
// configuration, not a severity: its code 16 would be read as facility mail
// with severity emerg, and broadcast to every terminal.
static const syslog_name priority_names[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7}, {"emerg", 0}, {"err", 3},     {"error", 3},
    {"info", 6},  {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

static int lookup(const syslog_name *table, const char *name) {
    const syslog_name *row = table;
    while (row->name != nullptr && std::strcmp(row->name, name) != 0) {
        row++;
    }
    return row->code;
}

int lookup_facility(const char *name) {
    return lookup(facility_names, name);
}

int lookup_priority(const char *name) {
    return lookup(priority_names, name);
}
