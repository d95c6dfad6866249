// The rotated files' names: name.YYYYMMDDTHHMMSS.uuuuuuZ in UTC, read back
// to the time they were made from, sorted by name in age order, and the
// match that the keep count's listing relies on taking exactly that form.
#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "relay/rotated_name.h"

namespace {

std::string name_of(const char *base, long us) {
    char out[NAME_MAX + 1];
    if (!rotated_name_format(base, us, out, sizeof out)) {
        return "<refused>";
    }
    return out;
}

struct format_case {
    const char *name;
    long us;
    const char *expected;
};

const format_case FORMAT_CASES[] = {
    {"epoch", 0, "out.log.19700101T000000.000000Z"},
    {"christmas", 1798232266123456L, "out.log.20261225T205746.123456Z"},
    {"leap_day", 1709164800000001L, "out.log.20240229T000000.000001Z"},
    {"last_microsecond", 253402300799999999L, "out.log.99991231T235959.999999Z"},
    {"past_year_9999", 253402300800000000L, "<refused>"},
    {"before_the_epoch", -1, "<refused>"},
};

class RotatedNameFormat : public testing::TestWithParam<format_case> {};

TEST_P(RotatedNameFormat, IsTheUtcTimeToTheMicrosecond) {
    const format_case &c = GetParam();
    std::string name = name_of("out.log", c.us);
    EXPECT_EQ(name, c.expected);
    long back = -1;
    if (name != "<refused>") {
        ASSERT_TRUE(rotated_name_match("out.log", name.c_str(), &back)) << name;
        EXPECT_EQ(back, c.us);
    }
}

INSTANTIATE_TEST_SUITE_P(Times, RotatedNameFormat, testing::ValuesIn(FORMAT_CASES), case_name());

TEST(RotatedName, RefusedWhenItDoesNotFit) {
    char out[32];
    EXPECT_TRUE(rotated_name_format("out.log", 0, out, 32)); // 7 + 24 + NUL
    EXPECT_FALSE(rotated_name_format("out.log", 0, out, 31));
}

// Random times: each name reads back to its time, and sorting the names
// sorts the times, so that ls and the keep count see the same ages.
TEST(RotatedName, NamesSortInAgeOrderAndReadBack) {
    std::mt19937_64 random(24);
    std::uniform_int_distribution<long> any(0, 253402300799999999L);
    std::vector<long> times;
    for (int i = 0; i < 2000; i++) {
        times.push_back(any(random));
    }
    // Neighbours a microsecond, a second and a day apart.
    times.insert(times.end(), {1798232266999999L, 1798232267000000L, 1798232266000000L,
                               1798232266000000L + 86400000000L});
    std::vector<std::string> names;
    for (long us : times) {
        names.push_back(name_of("app.log", us));
        long back = -1;
        ASSERT_TRUE(rotated_name_match("app.log", names.back().c_str(), &back)) << names.back();
        EXPECT_EQ(back, us) << names.back();
    }
    std::sort(times.begin(), times.end());
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < times.size(); i++) {
        EXPECT_EQ(names[i], name_of("app.log", times[i]));
    }
}

struct match_case {
    const char *name;
    const char *entry;
};

// Entries of the directory that are not this file's rotated files.
const match_case NOT_ROTATED[] = {
    {"the_file_itself", "out.log"},
    {"numbered", "out.log.1"},
    {"compressed", "out.log.20261225T205746.123456Z.gz"},
    {"another_base", "err.log.20261225T205746.123456Z"},
    {"base_with_more", "out.log2.20261225T205746.123456Z"},
    {"base_is_longer", "out.20261225T205746.123456Z"},
    {"no_z", "out.log.20261225T205746.1234567"},
    {"lower_t", "out.log.20261225t205746.123456Z"},
    {"comma", "out.log.20261225T205746,123456Z"},
    {"letter_in_date", "out.log.2026122xT205746.123456Z"},
    {"month_13", "out.log.20261325T205746.123456Z"},
    {"day_0", "out.log.20261200T205746.123456Z"},
    {"april_31", "out.log.20260431T205746.123456Z"},
    {"february_29_of_2026", "out.log.20260229T205746.123456Z"},
    {"hour_24", "out.log.20261225T245746.123456Z"},
    {"second_60", "out.log.20261225T205760.123456Z"},
    {"before_1970", "out.log.19691231T235959.999999Z"},
    {"five_microsecond_digits", "out.log.20261225T205746.12345Z"},
    {"sign", "out.log.+0261225T205746.123456Z"},
};

class NotRotated : public testing::TestWithParam<match_case> {};

TEST_P(NotRotated, DoesNotMatch) {
    long us = -7;
    EXPECT_FALSE(rotated_name_match("out.log", GetParam().entry, &us));
    EXPECT_EQ(us, -7);
}

INSTANTIATE_TEST_SUITE_P(Entries, NotRotated, testing::ValuesIn(NOT_ROTATED), case_name());

} // namespace
