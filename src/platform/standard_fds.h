// Standard input, output and error, made sure to be open before anything
// else is: a closed one would be taken by the first file opened (a
// pidfile, the output file, the log socket), which would then receive
// what is meant for that stream.
#pragma once

// Opens `null_path` (normally /dev/null) read-write on each of descriptors
// 0, 1 and 2 that is closed; those already open are left alone, and
// nothing is opened when all three are. Returns 0, or -1 with errno set
// when one is closed and `null_path` cannot be opened; the descriptors
// filled before the failure stay filled.
int fill_standard_fds(const char *null_path);
