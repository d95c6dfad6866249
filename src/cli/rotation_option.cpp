#include "cli/rotation_option.h"

#include <cstdint>

// The largest size taken: far beyond any file system, and small enough
// that a file's length plus a run of pieces never overflows.
static const uint64_t SIZE_MAX_TAKEN = UINT64_C(1) << 60;

// Decimal digits from *at on, at least one, up to `most`; *at moves past
// them. False for no digit or a value above `most`.
static bool read_digits(const char **at, uint64_t most, uint64_t *value) {
    const char *p = *at;
    uint64_t parsed = 0;
    if (*p < '0' || *p > '9') {
        return false;
    }
    for (; *p >= '0' && *p <= '9'; p++) {
        parsed = parsed * 10 + static_cast<uint64_t>(*p - '0');
        if (parsed > most) {
            return false;
        }
    }
    *at = p;
    *value = parsed;
    return true;
}

static int suffix_shift(char suffix) {
    switch (suffix) {
    case 'k':
        return 10;
    case 'M':
        return 20;
    case 'G':
        return 30;
    default:
        return 0;
    }
}

rotation_parse parse_rotation(const char *text, size_t *size, int *keep) {
    const char *at = text;
    uint64_t bytes = 0;
    if (!read_digits(&at, SIZE_MAX_TAKEN, &bytes)) {
        return ROTATION_BAD_SIZE;
    }
    int shift = suffix_shift(*at);
    if (shift != 0) {
        if (bytes > SIZE_MAX_TAKEN >> shift) {
            return ROTATION_BAD_SIZE;
        }
        bytes <<= shift;
        ++at;
    }
    if ((*at != '\0' && *at != ',') || bytes < ROTATION_SIZE_MIN) {
        return ROTATION_BAD_SIZE;
    }
    uint64_t count = ROTATION_KEEP_DEFAULT;
    if (*at == ',') {
        ++at;
        if (!read_digits(&at, ROTATION_KEEP_MAX, &count) || *at != '\0' || count < 1) {
            return ROTATION_BAD_KEEP;
        }
    }
    *size = static_cast<size_t>(bytes);
    *keep = static_cast<int>(count);
    return ROTATION_OK;
}
