// The supervisor's own messages: its warnings and the line that ends each
// run. They go to its standard error as warn(3) prints them and, once it
// has detached with syslog relaying on, to syslog as well, where with -f
// they would otherwise be lost. Neither path allocates or waits on the
// logger: a message the logger has no room for is dropped.
#pragma once

#include "relay/syslog_sink.h"

// From now on every message also goes to `sink`, with its facility and tag;
// null turns that off. Called after detaching, when syslog relaying is on.
void diagnostics_use_syslog(syslog_sink *sink);

// From now on standard error is written without ever blocking: a reader
// that stops reading loses the supervisor's lines instead of holding it.
// Called once the supervisor is on its own. Returns -1 when standard error
// cannot be written without blocking at all (stream_sink_open): its lines
// are then dropped, and only syslog, when on, still gets them.
int diagnostics_open_stderr();

// As warn(3): "ravlet: MSG: strerror(errno)" on standard error; to syslog
// at LOG_WARNING as "MSG: strerror(errno)". errno is kept.
[[gnu::format(printf, 1, 2)]] void diag_warn(const char *format, ...);

// As warnx(3), routed the same way.
[[gnu::format(printf, 1, 2)]] void diag_warnx(const char *format, ...);

// A run-end line: "ravlet: MSG" on standard error; to syslog at LOG_NOTICE.
[[gnu::format(printf, 1, 2)]] void diag_notice(const char *format, ...);

// The same to syslog alone, for an end that standard error has heard of
// already in other words.
[[gnu::format(printf, 1, 2)]] void diag_notice_logged(const char *format, ...);
