// The syslog facility and priority names accepted by -l and -s, with the
// numeric codes handed on to the system logger unchanged.
#pragma once

// Code of the first row named `name`, or -1 when no row is.
int lookup_facility(const char *name);
int lookup_priority(const char *name);
