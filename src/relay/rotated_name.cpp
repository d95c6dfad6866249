/*
 * Builds the names of rotated output files and reads the time back out of them. Formatting splits
 * a microsecond count into UTC fields and writes them zero-padded at fixed offsets after the base
 * name; matching checks length and separators, reads the digits and computes the same count again.
 * The two must agree on every offset and width, and on ROTATED_SUFFIX_LEN, or names already on
 * disk stop matching.
 */
#include "relay/rotated_name.h"

#include <cstring>
#include <ctime>

static const long US_PER_S = 1000000L;
// 10000-01-01T00:00:00Z: four digits of year are all the suffix has.
static const long LAST_SECOND = 253402300799L;

static void put_digits(char *at, long value, int count) {
    // Filled from the right, so a short value gets leading zeros: 7 in two places gives 07.
    for (int i = count - 1; i >= 0; i--) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool rotated_name_format(const char *base, long wall_us, char *out, size_t room) {
    size_t base_len = std::strlen(base);
    // A negative time would leave negative remainders, which put_digits cannot turn into digits.
    // The extra 1 is the NUL.
    if (wall_us < 0 || wall_us / US_PER_S > LAST_SECOND ||
        base_len + ROTATED_SUFFIX_LEN + 1 > room) {
        return false;
    }
    time_t second = static_cast<time_t>(wall_us / US_PER_S);
    struct tm utc {};
    if (gmtime_r(&second, &utc) == nullptr) {
        return false;
    }
    char *at = out;
    std::memcpy(at, base, base_len);
    at += base_len;
    *at++ = '.';
    put_digits(at, utc.tm_year + 1900, 4);
    put_digits(at + 4, utc.tm_mon + 1, 2);
    put_digits(at + 6, utc.tm_mday, 2);
    at[8] = 'T';
    put_digits(at + 9, utc.tm_hour, 2);
    put_digits(at + 11, utc.tm_min, 2);
    put_digits(at + 13, utc.tm_sec, 2);
    at[15] = '.';
    put_digits(at + 16, wall_us % US_PER_S, 6);
    at[22] = 'Z';
    at[23] = '\0';
    return true;
}

// Reads `count` digits at `at`; -1 when one is not a digit.
static long read_digits(const char *at, int count) {
    long value = 0;
    for (int i = 0; i < count; i++) {
        if (at[i] < '0' || at[i] > '9') {
            return -1;
        }
        value = value * 10 + (at[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the date (proleptic Gregorian), for a date that
// has been checked; as timegm would, without its time zone state.
static long days_from_epoch(long year, long month, long day) {
    year -= month <= 2 ? 1 : 0;
    long era = year / 400;
    long of_era = year - era * 400;
    // Years run from March here, which puts the leap day last: January 1970 is month 10 of 1969,
    // and its first day is (153 * 10 + 2) / 5 + 1 - 1 = 306.
    long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long day_of_era = of_era * 365 + of_era / 4 - of_era / 100 + day_of_year;
    // For 1970-01-01, era 4 and day 135080 of it: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

static bool leap(long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool rotated_name_match(const char *base, const char *entry, long *wall_us) {
    size_t base_len = std::strlen(base);
    // The exact length keeps every fixed offset below inside the entry.
    if (std::strncmp(entry, base, base_len) != 0 ||
        std::strlen(entry) != base_len + ROTATED_SUFFIX_LEN) {
        return false;
    }
    const char *at = entry + base_len;
    if (at[0] != '.' || at[9] != 'T' || at[16] != '.' || at[23] != 'Z') {
        return false;
    }
    long year = read_digits(at + 1, 4);
    long month = read_digits(at + 5, 2);
    long day = read_digits(at + 7, 2);
    long hour = read_digits(at + 10, 2);
    long minute = read_digits(at + 12, 2);
    long second = read_digits(at + 14, 2);
    long micro = read_digits(at + 17, 6);
    static const int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The lower bounds also catch the -1 of read_digits, and month must pass before it indexes
    // MONTH_DAYS.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || micro < 0) {
        return false;
    }
    long month_days = MONTH_DAYS[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > month_days) {
        return false;
    }
    long seconds = days_from_epoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *wall_us = seconds * US_PER_S + micro;
    return true;
}
