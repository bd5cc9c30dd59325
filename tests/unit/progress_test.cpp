// Progress: the current and the total play time as whole seconds of text,
// counted from the begin time, and what the two queries refuse.

#include <string>

#include <gtest/gtest.h>

#include "playback_fixture.h"
#include "ts_time.h"

using namespace ts;
using tsplay::Stream;

namespace {

// The difference is cut to 32 bits first and divided by 1000 afterwards. So -1000 becomes
// 4294966296 and gives 4294966, not an error or a negative number.
TEST(WholeSeconds, KeepsTheLow32BitsOfTheDifference)
{
    struct Case
    {
        int64_t difference;
        uint32_t seconds;
    };
    const Case cases[] = {
        {0, 0},
        {999, 0},
        {59999, 59},
        {60000, 60},
        {kPlayTimePeriod - 1, 95443},
        {kPlayTimePeriod, 95443},
        {0xFFFFFFFFll, 4294967},
        {0x100000000ll, 0},  // wraps before the division
        {0x100000000ll + 1000, 1},
        {-1000, 4294966},
        {-1, 4294967},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wholeSeconds(c.difference), c.seconds) << c.difference;
}

class ProgressTest : public tsplay::OpenFilterTest
{
protected:
    // A file of five blocks whose play time runs from 0 to dlEndMs.
    void openSpan(int64_t dlEndMs)
    {
        // The first three groups are five packets each and end in a PCR. The last ten packets make
        // two blocks, of which only the second holds a PCR, the one that sets the end time.
        Stream stream;
        stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(40).filler(4).pcr(80).filler(9).pcr(dlEndMs);
        ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    }
};

TEST_F(ProgressTest, AfterTheOpenTheCurrentTimeIsZeroAndTheTotalTheSpan)
{
    // The odd 500 ms shows that the total is cut, not rounded: 3600500 ms gives 3600.
    ASSERT_NO_FATAL_FAILURE(openSpan(3600500));
    std::string strCurrent = "untouched";
    std::string strTotal = "untouched";
    EXPECT_EQ(m_filter.getCurPlayTime(strCurrent), kOk);
    EXPECT_EQ(m_filter.getTotalTime(strTotal), kOk);
    EXPECT_EQ(strCurrent, "0");
    EXPECT_EQ(strTotal, "3600");
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(ProgressTest, SecondsCountFromTheBeginTime)
{
    ASSERT_NO_FATAL_FAILURE(openSpan(100000));
    struct Case
    {
        int64_t begin, later;  // the current time for one query, the end time for the other
        const char* text;
    };
    const Case cases[] = {
        {0, 59999, "59"},
        {0, 60000, "60"},
        {5000, 65000, "60"},
        {0, 3600500, "3600"},
        {0, kPlayTimePeriod - 1, "95443"},
        // Only on a later file of a filter can the time lie before the begin time.
        {2000, 1000, "4294966"},
    };
    for (const Case& c : cases) {
        // The state is copied, changed and handed back, so everything the open set up apart from
        // the two times is kept.
        CTsSrcFilterTestView::FileState span = testView(m_filter).fileState();
        span.m_dlBeginTime = c.begin;
        span.m_dlEndTime = c.later;
        testView(m_filter).givenFileState(span);
        // The current time is set to the same value as the end time, so both queries work on one
        // difference and must give the same text.
        testView(m_filter).givenCurTime(c.later);
        std::string strCurrent = "x";
        std::string strTotal = "y";
        EXPECT_EQ(m_filter.getCurPlayTime(strCurrent), kOk);
        EXPECT_EQ(m_filter.getTotalTime(strTotal), kOk);
        EXPECT_EQ(strCurrent, c.text) << c.later << " from " << c.begin;
        EXPECT_EQ(strTotal, c.text) << c.later << " from " << c.begin;
    }
}

TEST_F(ProgressTest, TheCurrentTimeFollowsTheBlocksDelivered)
{
    Stream stream;
    // PAT, PMT, two fillers and the PCR fill the first block exactly, and each later group of four
    // fillers and a PCR fills another. Nine reads therefore succeed before the end of the file.
    stream.pat().pmt().filler(2).pcr(0);
    for (int64_t dlMs = 500; dlMs <= 4000; dlMs += 500)
        stream.filler(4).pcr(dlMs);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    std::string strSeconds;
    std::string strSeen;
    while (tsplay::readPaced(m_driver) == kOk) {
        ASSERT_EQ(m_filter.getCurPlayTime(strSeconds), kOk);
        // Queried after each block, so the digits show the time moving with delivery: 0 and 500 ms
        // both add a 0, 1000 and 1500 ms both add a 1.
        strSeen += strSeconds;
    }
    EXPECT_EQ(strSeen, "001122334");  // a block for each PCR, 500 ms apart
}

TEST_F(ProgressTest, APendingJumpRefusesTheCurrentTimeButNotTheTotal)
{
    Stream stream;
    // Each second is one block that opens with a PAT, which gives the jump a place to resume close
    // to any whole second.
    for (int64_t dlMs = 0; dlMs <= 30000; dlMs += 1000)
        stream.pat().pmt().pcr(dlMs).filler(2);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    // The request stays pending until the next read, and the queries below run in that gap.
    ASSERT_EQ(m_filter.jumpByTime("20"), kOk);
    fake::clearLog();
    std::string strCurrent = "untouched";
    std::string strTotal;
    EXPECT_EQ(m_filter.getCurPlayTime(strCurrent), kErrJumpPending);
    EXPECT_EQ(strCurrent, "untouched");
    EXPECT_EQ(m_filter.getTotalTime(strTotal), kOk);
    EXPECT_EQ(strTotal, "30");
    const auto lines = fake::logLines();
    // Two queries ran but only one line is expected: the total is answered without logging while a
    // jump is pending.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].code, kErrJumpPending);
    EXPECT_EQ(lines[0].message, "[CTsSrcFilter::getCurPlayTime] Failed to get current play progress, the file "
                                "memory/playback.ts is jumping now!");

    // Once the read cycle has made the jump, the new position's time.
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_filter.getCurPlayTime(strCurrent), kOk);
    // The jump may land up to 50 ms before its target, so the time can still be just under 20 s.
    // The expected text is therefore taken from the state rather than fixed at 20.
    EXPECT_GE(testView(m_filter).state().curTime, 20000 - 50);
    EXPECT_EQ(strCurrent, std::to_string(testView(m_filter).state().curTime / 1000));
}

TEST_F(ProgressTest, WithoutAFileBothRefuseAndLeaveTheText)
{
    ASSERT_NO_FATAL_FAILURE(openSpan(30000));
    m_filter.releaseSource();
    CTsSrcFilter neverOpened(tsfix::kTestPort, "never");
    // One filter has had its file released and the other never had one; both must refuse alike.
    // They share the test port, so the same messages fit both.
    for (CTsSrcFilter* pFilter : {&m_filter, &neverOpened}) {
        // Setting the path opens nothing; it makes the messages name the file while the queries
        // still find none open.
        pFilter->setFilePath(kPath, 0);
        fake::clearLog();
        std::string strCurrent = "untouched";
        std::string strTotal = "untouched";
        EXPECT_EQ(pFilter->getCurPlayTime(strCurrent), kErrNotOpen);
        EXPECT_EQ(pFilter->getTotalTime(strTotal), kErrNotOpen);
        EXPECT_EQ(strCurrent, "untouched");
        EXPECT_EQ(strTotal, "untouched");
        const auto lines = fake::logLines();
        // The lines come in the order of the two calls, so index 0 belongs to the current time and
        // index 1 to the total.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].message, "[CTsSrcFilter::getCurPlayTime] [PortID: 7] File[memory/playback.ts] han not been "
                                    "open before reading current time.");
        EXPECT_EQ(lines[1].message, "[CTsSrcFilter::getTotalTime] [PortID: 7] File[memory/playback.ts] has not been "
                                    "open before reading total time.");
        for (const fake::LogLine& line : lines) {
            EXPECT_EQ(line.level, 4);
            EXPECT_EQ(line.code, kErrNotOpen);
        }
    }
}

TEST_F(ProgressTest, WithoutTheLockTheCurrentTimeIsRefusedSilently)
{
    ASSERT_NO_FATAL_FAILURE(openSpan(30000));
    // Set after the open, so that the failure hits the query's own lock request and not one made
    // while opening.
    fake::failNth(fake::Call::LockAcquire, 1);
    std::string strCurrent = "untouched";
    EXPECT_EQ(m_filter.getCurPlayTime(strCurrent), kErrLockFailed);
    EXPECT_EQ(strCurrent, "untouched");
    EXPECT_TRUE(fake::logLines().empty());
    // The total takes no lock.
    fake::failNth(fake::Call::LockAcquire, 1);
    // The failure set just above is still waiting when the total is asked for. Success here shows
    // that this query never requested the lock.
    std::string strTotal;
    EXPECT_EQ(m_filter.getTotalTime(strTotal), kOk);
    EXPECT_EQ(strTotal, "30");
}

}  // namespace
