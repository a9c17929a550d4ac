// The monotonic clock of the waits: elapsed time never runs backwards, and a
// start that lies ahead (a caller's mistake) counts as no time at all.
#include "support/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, ElapsedSecondsAreNeverNegative) {
    const time_t now = MonotonicSeconds();
    EXPECT_EQ(ElapsedSecondsSince(now + 100), 0);
    EXPECT_GE(ElapsedSecondsSince(now - 5), 5);
    EXPECT_LT(ElapsedSecondsSince(now - 5), 60);
    const long a = MonotonicMs();
    const long b = MonotonicMs();
    EXPECT_GE(b, a);
    // Both read the same clock: the seconds read after the milliseconds are
    // the same second or the next.
    const long ms = MonotonicMs();
    const time_t s = MonotonicSeconds();
    EXPECT_LE(ms / 1000, (long)s);
    EXPECT_LE((long)s - ms / 1000, 1);
}

}  // namespace
