// The argument of -z, "size[,keep]": how large the output file may grow
// before it is rotated, and how many rotated files are kept.
#pragma once

#include <cstddef>

// The smallest size taken: a file must hold at least a whole piece.
constexpr size_t ROTATION_SIZE_MIN = 4096;
constexpr int ROTATION_KEEP_MAX = 1000;
constexpr int ROTATION_KEEP_DEFAULT = 10;

enum rotation_parse {
    ROTATION_OK,
    ROTATION_BAD_SIZE, // not decimal digits with an optional k, M or G, or below the minimum
    ROTATION_BAD_KEEP, // a comma not followed by decimal digits from 1 to ROTATION_KEEP_MAX
};

// Reads `text`: decimal digits, then optionally k, M or G (powers of 1024),
// then optionally a comma and the keep count. Nothing else may follow.
// Sets *size and *keep (ROTATION_KEEP_DEFAULT when there is no count) only
// with ROTATION_OK.
rotation_parse parse_rotation(const char *text, size_t *size, int *keep);
