// The stopwatch arithmetic.

#include <gtest/gtest.h>

#include "core/StopWatch.h"

using namespace partdet;

TEST(StopWatch, LastIsTheLatestIntervalAndTotalAddsInFloat) {
    StopWatch w;
    // Fixed counter values (nanosecond ticks) instead of the clock.
    const double ticks[][2] = {{1.0e9, 1.5e9}, {2.0e9, 2.25e9}, {3.0e9, 3.1e9}};
    float expectedTotal = 0.0f;
    for (const auto& t : ticks) {
        w.startAt(t[0]);
        w.stopAt(t[1]);
        const float interval = static_cast<float>((t[1] - t[0]) / 1e9);
        expectedTotal = expectedTotal + interval;
        EXPECT_EQ(w.last, interval);  // the latest interval only
    }
    EXPECT_EQ(w.total, expectedTotal);
    EXPECT_EQ(w.stops, 3);

    // The clock-driven path keeps the same bookkeeping.
    StopWatch c;
    c.start();
    c.stop();
    c.start();
    c.stop();
    EXPECT_EQ(c.stops, 2);
    EXPECT_GE(c.last, 0.0f);
    EXPECT_GE(c.total, c.last);
    EXPECT_GE(c.stopTicks, c.startTicks);
    c.reset();
    EXPECT_EQ(c.total, 0.0f);
    EXPECT_EQ(c.last, 0.0f);
    EXPECT_EQ(c.stops, 0);
}
