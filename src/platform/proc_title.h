// The process title shown by ps and /proc/PID/cmdline. Linux shows the
// memory of the original argument vector, so proc_title_init moves the
// arguments and the environment elsewhere and frees that area for the title.
#pragma once

// Call first thing in main. Returns the moved argument vector (same layout,
// null-terminated), or argv itself when it could not be moved; from then on
// parse only the returned vector. Keeps err()/warn()'s program name valid.
char **proc_title_init(int argc, char **argv);

// Formats the title into the original argument area, truncated to its size.
// Without a successful proc_title_init it does nothing.
void setproctitle(const char *format, ...) __attribute__((format(printf, 1, 2)));
