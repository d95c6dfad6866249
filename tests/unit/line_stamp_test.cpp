// The stamp before each line under -d: its exact form, read back by a
// strict parser into the instant and offset it stands for, in zones of
// whole and half hours and across an offset change; and that the cache
// per second never hands out another second's text.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "cases.h"
#include "relay/line_stamp.h"
#include "stamp_parser.h"

namespace {

const long NS = 1000000000L;

// The zone of the test process, set for one test and put back after.
class InZone {
  public:
    explicit InZone(const char *zone) {
        const char *old = std::getenv("TZ");
        had = old != nullptr;
        saved = had ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone() {
        if (had) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had = false;
    std::string saved;
};

// The stamp as written, and nothing else: exactly its 33 bytes.
parsed_stamp parse_exact(const std::string &text) {
    return text.size() == STAMP_LEN ? parse_stamp(text) : parsed_stamp{};
}

std::string stamp_of(line_stamp_cache *cache, long wall_ns) {
    char out[LINE_STAMP_MAX];
    size_t len = line_stamp_format(cache, wall_ns, out);
    return std::string(out, len);
}

struct stamp_case {
    const char *name;
    const char *zone;
    long wall_ns;
    const char *expected;
};

const stamp_case STAMP_CASES[] = {
    {"epoch_utc", "UTC", 0, "1970-01-01T00:00:00.000000+00:00 "},
    {"christmas_berlin", "Europe/Berlin", 1798232266123456000L,
     "2026-12-25T21:57:46.123456+01:00 "},
    {"summer_berlin", "Europe/Berlin", 1782000000000000000L, "2026-06-21T02:00:00.000000+02:00 "},
    // Half-hour offsets, east and west.
    {"kolkata", "Asia/Kolkata", 1798232266123456000L, "2026-12-26T02:27:46.123456+05:30 "},
    {"st_johns_winter", "America/St_Johns", 1798232266000001000L,
     "2026-12-25T17:27:46.000001-03:30 "},
    {"st_johns_summer", "America/St_Johns", 1782000000999999000L,
     "2026-06-20T21:30:00.999999-02:30 "},
    // Microseconds are cut, never rounded up into the next second.
    {"cut_not_rounded", "UTC", 1798232266999999999L, "2026-12-25T20:57:46.999999+00:00 "},
    {"before_the_epoch", "UTC", -1, "1969-12-31T23:59:59.999999+00:00 "},
    {"year_2200", "UTC", 7258118400L * NS, "2200-01-01T00:00:00.000000+00:00 "},
};

class Stamp : public testing::TestWithParam<stamp_case> {};

TEST_P(Stamp, IsTheLocalTimeWithMicrosecondsAndOffset) {
    const stamp_case &c = GetParam();
    InZone zone(c.zone);
    line_stamp_cache cache;
    std::string stamp = stamp_of(&cache, c.wall_ns);
    EXPECT_EQ(stamp, c.expected);
    parsed_stamp p = parse_exact(stamp);
    ASSERT_TRUE(p.ok) << stamp;
    long wall_us = c.wall_ns >= 0 ? c.wall_ns / 1000 : (c.wall_ns - 999) / 1000;
    EXPECT_EQ(p.utc_us, wall_us) << stamp;
    EXPECT_EQ(stamp.size(), LINE_STAMP_LEN);
}

INSTANTIATE_TEST_SUITE_P(Zones, Stamp, testing::ValuesIn(STAMP_CASES), case_name());

// One cache across many readings, as the relay keeps it: every stamp is
// the one a fresh cache would give, whether the clock went on within a
// second, into the next, back (a step), or across a change of offset.
TEST(StampCache, NeverHandsOutAnotherSecondsText) {
    InZone zone("Europe/Berlin");
    // 2026-03-29 01:00:00 UTC: clocks go from 02:00 to 03:00.
    const long change = 1774746000L * NS;
    const long readings[] = {
        change - 2 * NS + 5000,
        change - 2 * NS + 999999000,
        change - NS,
        change - 1000,
        change,
        change + 1000,
        change + 7 * NS,
        change - 3600 * NS,
        change + 3600 * NS,
        change + 3600 * NS + 1,
        0,
        change - 1000,
    };
    line_stamp_cache kept;
    for (long wall : readings) {
        line_stamp_cache fresh;
        std::string stamp = stamp_of(&kept, wall);
        EXPECT_EQ(stamp, stamp_of(&fresh, wall)) << wall;
        parsed_stamp p = parse_exact(stamp);
        ASSERT_TRUE(p.ok) << stamp;
        EXPECT_EQ(p.utc_us, wall / 1000) << stamp;
        EXPECT_EQ(p.offset_s, wall < change ? 3600 : 7200) << stamp;
    }
    EXPECT_EQ(stamp_of(&kept, change - 1000), "2026-03-29T01:59:59.999999+01:00 ");
    EXPECT_EQ(stamp_of(&kept, change), "2026-03-29T03:00:00.000000+02:00 ");
}

// The strict parser refuses what is not exactly a stamp, so that the
// end-to-end checks built on it can fail.
TEST(StampParser, RefusesNearMisses) {
    EXPECT_TRUE(parse_exact("2026-12-25T21:57:46.123456+01:00 ").ok);
    for (const char *bad : {
             "2026-12-25T21:57:46.123456+01:00",   // no space
             "2026-12-25 21:57:46.123456+01:00 ",  // no T
             "2026-12-25T21:57:46.12345+01:00  ",  // five digits
             "2026-12-25T21:57:46.123456+0100  ",  // offset without colon
             "2026-12-25T21:57:46.123456Z       ", // Z
             "2026-13-25T21:57:46.123456+01:00 ",  // month 13
             "2026-12-25T24:57:46.123456+01:00 ",  // hour 24
             "2026-12-25T21:57:46.12345a+01:00 ",  // a letter
         }) {
        EXPECT_FALSE(parse_exact(bad).ok) << bad;
    }
}

} // namespace
