// The stamp a line of the output file or of standard output begins with
// under -d: the time its first byte was read, as RFC 3339 local time with
// microseconds and the offset from UTC, then a space:
// "2026-12-25T21:57:46.123456+01:00 ". The part down to the second, with
// the offset, is worked out once per second, so that a stamp costs a copy
// and six digits, not a localtime_r.
#pragma once

#include <cstddef>

// The stamp's length in years 0 to 9999; later ones take more digits.
constexpr size_t LINE_STAMP_LEN = 33;
// Room for any stamp.
constexpr size_t LINE_STAMP_MAX = 64;

struct line_stamp_cache {
    bool valid = false;
    long second = 0;    // the wall clock's second the parts below are for
    char head[40] = {}; // "2026-12-25T21:57:46."
    size_t head_len = 0;
    char offset[8] = {}; // "+01:00 "
    size_t offset_len = 0;
};

// Writes the stamp of `wall_ns` (CLOCK_REALTIME, ns since the epoch) into
// `out` (LINE_STAMP_MAX bytes) and returns its length. The local time is
// that of the time zone the process has (TZ, else /etc/localtime), at that
// very second: a change of offset shows in the first stamp after it.
size_t line_stamp_format(line_stamp_cache *cache, long wall_ns, char *out);
