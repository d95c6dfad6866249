#include "relay/line_stamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

static const long NS_PER_S = 1000000000L;

// Digits written by hand: snprintf per stamp would cost more than the copy.
static void put_digits(char *at, long value, int count) {
    for (int i = count - 1; i >= 0; i--) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The offset to the minute, as RFC 3339 writes it: zones with seconds in
// their offset (old local mean times) lose them, toward zero.
static size_t format_offset(long gmtoff, char *out) {
    char sign = gmtoff < 0 ? '-' : '+';
    long minutes = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
    out[0] = sign;
    put_digits(out + 1, minutes / 60 % 100, 2);
    out[3] = ':';
    put_digits(out + 4, minutes % 60, 2);
    out[6] = ' ';
    return 7;
}

// A second the system cannot break down (a time_t out of its range)
// reads as the epoch in UTC.
static void fill_cache(line_stamp_cache *cache, long second) {
    cache->valid = true;
    cache->second = second;
    time_t t = static_cast<time_t>(second);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        std::memcpy(cache->head, "1970-01-01T00:00:00.", 20);
        cache->head_len = 20;
        cache->offset_len = format_offset(0, cache->offset);
        return;
    }
    int len = std::snprintf(cache->head, sizeof cache->head, "%04d-%02d-%02dT%02d:%02d:%02d.",
                            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                            local.tm_min, local.tm_sec);
    cache->head_len = len > 0 && static_cast<size_t>(len) < sizeof cache->head
                          ? static_cast<size_t>(len)
                          : sizeof cache->head - 1;
    cache->offset_len = format_offset(local.tm_gmtoff, cache->offset);
}

size_t line_stamp_format(line_stamp_cache *cache, long wall_ns, char *out) {
    long second = wall_ns / NS_PER_S;
    long ns = wall_ns % NS_PER_S;
    if (ns < 0) {
        --second;
        ns += NS_PER_S;
    }
    if (!cache->valid || cache->second != second) {
        fill_cache(cache, second);
    }
    size_t len = cache->head_len;
    std::memcpy(out, cache->head, len);
    put_digits(out + len, ns / 1000, 6);
    len += 6;
    std::memcpy(out + len, cache->offset, cache->offset_len);
    return len + cache->offset_len;
}
