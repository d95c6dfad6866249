// A strict reader of the stamp -d puts before a line: RFC 3339 local time
// as YYYY-MM-DDTHH:MM:SS.uuuuuu+HH:MM and one space, 33 bytes, every field
// in range, read back into the instant and offset it stands for.
#pragma once

#include <ctime>
#include <string>

constexpr size_t STAMP_LEN = 33;

struct parsed_stamp {
    bool ok = false;
    long utc_us = 0;   // the instant, in µs since the epoch
    long offset_s = 0; // east of UTC
    std::string local; // the local time down to the second
};

inline bool stamp_digits(const std::string &text, size_t at, size_t count, long *value) {
    *value = 0;
    for (size_t i = at; i < at + count; i++) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

// The stamp at the start of `text`; what follows it is not looked at.
inline parsed_stamp parse_stamp(const std::string &text) {
    parsed_stamp p;
    long year, month, day, hour, minute, second, micro, off_h, off_m;
    if (text.size() < STAMP_LEN || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        (text[26] != '+' && text[26] != '-') || text[29] != ':' || text[32] != ' ') {
        return p;
    }
    if (!stamp_digits(text, 0, 4, &year) || !stamp_digits(text, 5, 2, &month) ||
        !stamp_digits(text, 8, 2, &day) || !stamp_digits(text, 11, 2, &hour) ||
        !stamp_digits(text, 14, 2, &minute) || !stamp_digits(text, 17, 2, &second) ||
        !stamp_digits(text, 20, 6, &micro) || !stamp_digits(text, 27, 2, &off_h) ||
        !stamp_digits(text, 30, 2, &off_m)) {
        return p;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        off_h > 23 || off_m > 59) {
        return p;
    }
    struct tm tm {};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    p.offset_s = (text[26] == '-' ? -1 : 1) * (off_h * 3600 + off_m * 60);
    p.utc_us = (static_cast<long>(timegm(&tm)) - p.offset_s) * 1000000L + micro;
    p.local = text.substr(0, 19);
    p.ok = true;
    return p;
}
