// The status query -Q: whether a ravlet runs for a pidfile, told in one
// line on standard output and with the codes of an init script's status
// action. It only looks: it never takes a lock and never creates a file, so
// a start that runs at the same moment is never refused because of it.
#pragma once

#include "cli/run_settings.h"

// Looks at the supervisor pidfile, or without -P at the child pidfile, and
// prints one of these lines, returning its status (exit_status.h):
//   "running: supervisor S, command C, up T"   QUERY_RUNNING: a live ravlet
//                                             holds the pidfile's lock
//   "running: supervisor S, no command, up T"  QUERY_RUNNING, between runs
//   "not running, but the pidfile exists"      QUERY_DEAD_PIDFILE
//   "not running"                              QUERY_NOT_RUNNING: no pidfile
//   "unknown: REASON"                          QUERY_UNKNOWN
// T is the supervisor's time since it started, as "3 min 12 s".
int status_query(const run_settings *settings);
