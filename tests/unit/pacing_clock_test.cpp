// The pacing clock as a plain value: anchoring, waits and clock errors of one
// read call's test, and the re-anchor of a speed change or a jump.

#include <gtest/gtest.h>

#include <cstdint>

#include "ts_pacing_clock.h"

using namespace ts;
using Verdict = PacingClock::Verdict;

namespace {

// Checks PacingClock with plain numbers, without a filter, a sleep or a lock. A table row holds
// the clock's two fields, the arguments of one check, and the verdict and wait expected of it. A
// second test follows the fields themselves through a first check and through reanchor. Times are
// in milliseconds, and speed 1000 is 1x.
struct CheckCase
{
    const char* name;
    PacingClock clock;
    int64_t now, curTime, beginTime;
    uint32_t speed;
    bool forward;
    Verdict verdict;
    int64_t wait;
};

TEST(PacingClockTest, ACheckIsDueWaitsOrFindsAClockError)
{
    // The wait is anchor + distance * 1000 / speed - now. The distance is curTime - beginTime
    // forwards and the clock's second field - curTime backwards, so the 1/4x row gives 10000 +
    // 20000 - 29999 = 1.
    const CheckCase cases[] = {
        {"forward 1x, 1000 ms early", {10000, 0}, 14000, 5000, 0, 1000, true, Verdict::kWait, 1000},
        {"forward 1x, due", {10000, 0}, 15000, 5000, 0, 1000, true, Verdict::kDue, 0},
        {"forward 2x, due at half the distance", {10000, 0}, 12500, 5000, 0, 2000, true, Verdict::kDue, 0},
        {"forward 1/4x, four times the distance", {10000, 0}, 29999, 5000, 0, 250, true, Verdict::kWait, 1},
        {"forward 16x truncates to 0", {10000, 0}, 10000, 15, 0, 16000, true, Verdict::kDue, 0},
        {"forward 200000 ms before the origin", {10000, 0}, 10000, 0, 200000, 1000, true, Verdict::kDue, 0},
        {"forward 200001 ms before it", {10000, 0}, 10000, 0, 200001, 1000, true, Verdict::kClockError, 0},
        {"backward 1x", {10000, 60000}, 10500, 58000, 0, 1000, false, Verdict::kWait, 1500},
        {"backward 200001 ms after the origin", {10000, 0}, 10000, 200001, 0, 1000, false, Verdict::kClockError, 0},
        {"the clock 1 ms before the anchor", {10000, 0}, 9999, 0, 0, 1000, true, Verdict::kClockError, 0},
    };
    for (const CheckCase& c : cases) {
        // A check can write the anchor, so it runs on a copy and the row keeps the value to
        // compare with.
        PacingClock clock = c.clock;
        const PacingClock::Check check = clock.check(c.now, c.curTime, c.beginTime, c.speed, c.forward);
        EXPECT_EQ(check.verdict, c.verdict) << c.name;
        EXPECT_EQ(check.dlWait, c.wait) << c.name;
        EXPECT_EQ(clock.m_dlBeginReadTime, c.clock.m_dlBeginReadTime) << c.name << ": a check keeps the anchor";
    }
}

TEST(PacingClockTest, TheFirstCheckAnchorsAndReanchorMakesThePositionDue)
{
    PacingClock backward;
    EXPECT_EQ(backward.check(500, 7000, 0, 1000, false).verdict, Verdict::kDue);
    EXPECT_EQ(backward.m_dlBeginReadTime, 500);
    EXPECT_EQ(backward.m_dlBackBeginTime, 7000);

    PacingClock forward;
    // At 4x a distance of 10000 takes 2500 ms, so the anchor goes that far before now.
    forward.reanchor(20000, 10000, 0, 4000, true);
    EXPECT_EQ(forward.m_dlBeginReadTime, 20000 - 2500);
    EXPECT_EQ(forward.check(20000, 10000, 0, 4000, true).verdict, Verdict::kDue);
    // Backwards the position itself becomes the origin: its distance is 0 and the anchor is now.
    forward.reanchor(30000, 9000, 0, 1000, false);
    EXPECT_EQ(forward.m_dlBackBeginTime, 9000);
    EXPECT_EQ(forward.m_dlBeginReadTime, 30000);
    EXPECT_EQ(forward.check(30000, 9000, 0, 1000, false).verdict, Verdict::kDue);
}

}  // namespace
