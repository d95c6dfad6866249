// The names rotated output files get: the file's own name, a dot, and the
// UTC time of the rotation as name.YYYYMMDDTHHMMSS.uuuuuuZ, so that ls
// lists them in age order; and the test that picks them out of a listing.
#pragma once

#include <cstddef>

// ".YYYYMMDDTHHMMSS.uuuuuuZ"
constexpr size_t ROTATED_SUFFIX_LEN = 24;

// Writes `base` followed by the suffix of `wall_us` (microseconds since the
// epoch, UTC) into `out` (room bytes, NUL included). Returns false, with
// nothing usable in `out`, when it does not fit or the time is before the
// epoch or past year 9999.
bool rotated_name_format(const char *base, long wall_us, char *out, size_t room);

// Whether `entry` is exactly `base` and a suffix of that form (digits
// where digits stand, and a time that the suffix can have been made from).
// When it is, *wall_us gets the time the suffix stands for.
bool rotated_name_match(const char *base, const char *entry, long *wall_us);
