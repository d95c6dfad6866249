// The backoff of -B: doubling after short runs up to its limit, the -R
// delay again after a long run, and no overflow at the largest values.
#include <climits>
#include <gtest/gtest.h>

#include "cases.h"
#include "supervisor/backoff.h"

namespace {

const long S = 1000L * 1000 * 1000;

struct backoff_case {
    const char *name;
    long base, max, last, run;
    long delay;
};

const backoff_case CASES[] = {
    {"first_delay_is_the_base", 1 * S, 4 * S, 0, 0, 1 * S},
    {"doubles_after_a_short_run", 1 * S, 4 * S, 1 * S, 5 * S, 2 * S},
    {"doubles_to_the_limit", 1 * S, 4 * S, 2 * S, 5 * S, 4 * S},
    {"stays_at_the_limit", 1 * S, 4 * S, 4 * S, 5 * S, 4 * S},
    {"a_limit_that_is_no_power_of_two_is_met", 3 * S, 10 * S, 6 * S, 0, 10 * S},
    {"just_short_of_a_minute_is_short", 1 * S, 64 * S, 8 * S, BACKOFF_RESET_NS - 1, 16 * S},
    {"a_minute_resets", 1 * S, 64 * S, 32 * S, BACKOFF_RESET_NS, 1 * S},
    {"a_long_run_resets", 2 * S, 64 * S, 64 * S, 3600 * S, 2 * S},
    {"a_limit_below_the_base_changes_nothing", 10 * S, 4 * S, 10 * S, 0, 10 * S},
    {"the_largest_delays_do_not_overflow", 1 * S, INT_MAX *S, (INT_MAX - 1) * S, 0, INT_MAX *S},
    {"the_largest_base_stays", INT_MAX *S, INT_MAX *S, INT_MAX *S, 0, INT_MAX *S},
};

class Backoff : public testing::TestWithParam<backoff_case> {};

TEST_P(Backoff, GivesTheNextDelay) {
    const backoff_case &c = GetParam();
    EXPECT_EQ(backoff_delay_ns(c.base, c.max, c.last, c.run), c.delay);
}

INSTANTIATE_TEST_SUITE_P(Cases, Backoff, testing::ValuesIn(CASES), case_name());

// -R 1 -B 4: 1, 2, 4, 4, ... for a crash loop; after a long run 1 again.
TEST(Backoff, ACrashLoopBacksOffAndALongRunStartsOver) {
    long last = 0;
    const long expected[] = {1, 2, 4, 4, 4};
    for (long want : expected) {
        last = backoff_delay_ns(S, 4 * S, last, S / 2);
        EXPECT_EQ(last, want * S);
    }
    last = backoff_delay_ns(S, 4 * S, last, 61 * S);
    EXPECT_EQ(last, S);
    EXPECT_EQ(backoff_delay_ns(S, 4 * S, last, 0), 2 * S);
}

} // namespace
