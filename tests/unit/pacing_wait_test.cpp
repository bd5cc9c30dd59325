// A long pacing wait spread over read calls: the block after the gap still goes
// out when it is due, and a control given during the wait takes effect at the
// next call instead of after the whole wait.

#include <gtest/gtest.h>

#include "playback_fixture.h"

using namespace ts;
using tsplay::Stream;

namespace {

// PCRs at 0 and 2900 ms, just under the gap that re-anchors the pacing: at a
// quarter speed the block after the 2900 ms PCR is due 11.6 s after the anchor.
constexpr int64_t kGapMs = 2900;
constexpr int64_t kQuarterSpeedDueMs = kGapMs * 4;

class PacingWait : public tsplay::OpenFilterTest
{
protected:
    void SetUp() override
    {
        OpenFilterTest::SetUp();
        Stream stream;
        stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(kGapMs).filler(4).pcr(kGapMs + 40);
        ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
        ASSERT_EQ(m_filter.setReadSpeed(kSpeedForwardQuarter), kOk);
        m_dlAnchor = fake::now();
        // The blocks ending at the PCRs 0 and 2900 go out at once.
        for (int32_t lBlock = 0; lBlock < 2; ++lBlock)
            ASSERT_EQ(m_driver.read(), kOk) << "block " << lBlock << logText();
    }

    int64_t m_dlAnchor = 0;
};

TEST_F(PacingWait, TheBlockAfterTheGapGoesOutWhenDueAfterShortSleeps)
{
    int32_t lWaits = 0;
    uint32_t ulResult = kPacingWait;
    while ((ulResult = m_driver.read()) == kPacingWait && lWaits < 1000) {
        ++lWaits;
        EXPECT_LE(int64_t(fake::sleeps().back()), kMaxPacingSleepMs);
    }
    EXPECT_EQ(ulResult, kOk);
    EXPECT_EQ(fake::now(), m_dlAnchor + kQuarterSpeedDueMs) << "the block goes out exactly when it is due";
    EXPECT_EQ(lWaits, (kQuarterSpeedDueMs + kMaxPacingSleepMs - 1) / kMaxPacingSleepMs);
}

TEST_F(PacingWait, APauseDuringTheWaitTakesEffectAtTheNextCall)
{
    ASSERT_EQ(m_driver.read(), kPacingWait);
    const int64_t dlPauseAt = fake::now();
    EXPECT_LE(dlPauseAt - m_dlAnchor, kMaxPacingSleepMs) << "one call waited more than its bound";

    ASSERT_EQ(m_filter.setReadSpeed(kSpeedPause), kOk);
    EXPECT_EQ(m_driver.read(), kPaused);
    EXPECT_EQ(fake::now(), dlPauseAt + int64_t(kPauseSleepMs));

    // Playing on re-anchors at the position reached: the next block is due at once.
    ASSERT_EQ(m_filter.setReadSpeed(kSpeedForwardQuarter), kOk);
    EXPECT_EQ(m_driver.read(), kOk);
}

}  // namespace
