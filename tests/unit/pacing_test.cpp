// Pacing: when a block is due at each speed and in each direction, the anchor
// that the first call sets and that an open clears, the clock-error bounds,
// re-anchoring, and the filter's lock around all of it (never across the sleep).

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback_fixture.h"
#include "ts_time.h"

using namespace ts;

namespace {

constexpr int64_t kAnchor = fake::kClockStart;
const std::string kPacingPath = "memory/pacing.ts";
// The filter of these cases has no file, so the pacing alone decides a call:
// one that it lets through is refused at the read, with this code.
constexpr uint32_t kDue = kErrNotOpen;

class PacingTest : public tsfix::PlatformTest
{
protected:
    // gtest constructs the fixture, m_filter included, before it calls SetUp, so the platform is
    // reset after the filter's constructor has run.
    void SetUp() override
    {
        PlatformTest::SetUp();
        m_filter.setFilePath(kPacingPath, 0);
    }

    // Anchored at kAnchor: forwards from the begin time, backwards from the backward origin.
    void anchor(uint32_t ulSpeed, int32_t bForward, int64_t dlOrigin, int64_t dlCurTime)
    {
        // givenPacing and givenPlayTime each set two values, but a direction uses only one of the
        // two origins. The other is read from the state first and written back unchanged.
        const CTsSrcFilterState was = testView(m_filter).state();
        testView(m_filter).givenSpeed(ulSpeed, bForward == 1);
        testView(m_filter).givenPacing(kAnchor, bForward == 1 ? was.backwardPacingOrigin : dlOrigin);
        testView(m_filter).givenPlayTime(bForward == 1 ? dlOrigin : was.beginTime, dlCurTime);
    }

    // One read call of the host, which the pacing holds or lets through.
    uint32_t readCall()
    {
        CDataPacket packet(m_buffer.data(), uint32_t(m_buffer.size()));
        return m_filter.readDataPacket(&packet);
    }

    // The host's speed change, which re-anchors the pacing at the play time
    // reached, without the key-position move it asks for: there is no file.
    void changeSpeed(uint32_t ulSpeed, bool bForward)
    {
        ASSERT_EQ(m_filter.setReadSpeed(speedCodeOf(ulSpeed, bForward)), kOk);
        PlayModeState mode = testView(m_filter).playMode();
        mode.keyPositionDue = false;
        testView(m_filter).givenPlayMode(mode);
    }

    // The lines the pacing logged.
    static std::vector<fake::LogLine> pacingLines()
    {
        std::vector<fake::LogLine> lines;
        for (const fake::LogLine& line : fake::logLines())
            if (line.function == "CTsSrcFilter::timeControl")
                lines.push_back(line);
        return lines;
    }

    // The host's calls until the block is due: the time they slept in all. Each
    // sleeps at most kMaxPacingSleepMs and returns kPacingWait.
    int64_t sleepUntilDue()
    {
        int64_t dlSlept = 0;
        for (int32_t lCall = 0; lCall < 100000; ++lCall) {
            const size_t sleepsBefore = fake::sleeps().size();
            const uint32_t ulResult = readCall();
            if (ulResult != kPacingWait) {
                EXPECT_EQ(ulResult, kDue);
                EXPECT_EQ(fake::sleeps().size(), sleepsBefore) << "a call that delivers does not sleep";
                return dlSlept;
            }
            EXPECT_EQ(fake::sleeps().size(), sleepsBefore + 1) << "one sleep per waiting call";
            EXPECT_LE(int64_t(fake::sleeps().back()), kMaxPacingSleepMs);
            dlSlept += fake::sleeps().back();
        }
        ADD_FAILURE() << "the block never became due";
        return dlSlept;
    }

    CTsSrcFilter m_filter{tsfix::kTestPort, "pacing"};
    tsw::Bytes m_buffer = tsw::Bytes(kBlockSize);
};

// ---- the time arithmetic on its own ----

TEST(TimeArithmetic, PlayTimeRunsOnAcrossTheWrapOfThePcrBase)
{
    // The play time is absolute - origin, plus one period when that is negative, so it stays from
    // 0 to kPlayTimePeriod - 1. For 1000 from kPlayTimePeriod - 1 this gives 1 ms up to the wrap
    // and 1000 after it, 1001.
    struct Case
    {
        int64_t absolute, origin, play;
    };
    const Case cases[] = {
        {0, 0, 0},
        {kPlayTimePeriod - 1, 0, kPlayTimePeriod - 1},
        // The last 62 ticks of the PCR base give the period itself: the clock is at 0 again.
        {kPlayTimePeriod, 0, 0},
        {kPlayTimePeriod, 1000, kPlayTimePeriod - 1000},
        {5000, 5000, 0},
        {kPlayTimePeriod - 1, 1000, kPlayTimePeriod - 1001},
        // The base wrapped: it is below the origin, and the clock runs on past it.
        {999, 1000, kPlayTimePeriod - 1},
        {1000, kPlayTimePeriod - 1, 1001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(playTimeFromOrigin(c.absolute, c.origin), c.play) << c.absolute << " from " << c.origin;
}

TEST(TimeArithmetic, DueTruncatesTowardZeroAtEverySpeed)
{
    // The due time is distance * 1000 / speed with the fraction dropped: 1000 at 16x is 62.5 and
    // gives 62, and -1000 gives -62, not -63. A distance below 16 ms at 16x therefore costs no
    // wait at all.
    struct Case
    {
        int64_t distance;
        uint32_t speed;
        int64_t due;
    };
    const Case cases[] = {
        {0, 1000, 0},
        {1000, 1000, 1000},
        {1000, 2000, 500},
        {1000, 250, 4000},
        {1000, 16000, 62},
        {15, 16000, 0},
        {-15, 16000, 0},
        {-1000, 16000, -62},
        {kPlayTimePeriod - 1, 250, (kPlayTimePeriod - 1) * 4},  // the longest wait there is
    };
    for (const Case& c : cases)
        EXPECT_EQ(dueAfterAnchor(c.distance, c.speed), c.due) << c.distance << " at " << c.speed;
}

// ---- when a block is due ----

struct DueCase
{
    // In each row the wait is the due time of the distance less callAt, and 0 when that is
    // negative. Backward_Quarter has a distance of 60000 - 58000 = 2000, due after 8000 ms; called
    // at 7000, it waits 1000.
    const char* name;
    uint32_t speed;
    int32_t forward;
    int64_t origin;  // begin time forwards, backward origin backwards
    int64_t curTime;
    int64_t callAt;  // ms after the anchor
    uint32_t result;
    int64_t wait;  // ms the host's calls sleep in all before the block goes out
};

// The fixture supplies the filter and its helpers, WithParamInterface the table row.
class PacingDue : public PacingTest, public ::testing::WithParamInterface<DueCase>
{
};

TEST_P(PacingDue, SleepsExactlyTheRemainderOrDeliversAtOnce)
{
    const DueCase& c = GetParam();
    anchor(c.speed, c.forward, c.origin, c.curTime);
    fake::setNow(kAnchor + c.callAt);

    EXPECT_EQ(readCall(), c.result);
    const int64_t dlFirstSleep = fake::sleeps().empty() ? 0 : fake::sleeps().front();
    EXPECT_EQ(dlFirstSleep, std::min(c.wait, kMaxPacingSleepMs));
    if (c.result == kPacingWait) {
        EXPECT_EQ(dlFirstSleep + sleepUntilDue(), c.wait) << "the block goes out exactly when it is due";
    }
    EXPECT_EQ(fake::now(), kAnchor + c.callAt + c.wait);
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, kAnchor) << "waiting never moves the anchor";
    EXPECT_TRUE(fake::logLinesContaining("CTsSrcFilter::timeControl").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacingDue,
    ::testing::Values(DueCase{"Normal_1000msEarly", 1000, 1, 0, 5000, 4000, kPacingWait, 1000},
                      DueCase{"Normal_OnTime", 1000, 1, 0, 5000, 5000, kDue, 0},
                      DueCase{"Normal_Late", 1000, 1, 0, 5000, 9000, kDue, 0},
                      DueCase{"Double_1msEarly", 2000, 1, 0, 5000, 2499, kPacingWait, 1},
                      DueCase{"Double_OnTime", 2000, 1, 0, 5000, 2500, kDue, 0},
                      DueCase{"Quarter_1000msEarly", 250, 1, 0, 5000, 19000, kPacingWait, 1000},
                      DueCase{"Quarter_OnTime", 250, 1, 0, 5000, 20000, kDue, 0},
                      DueCase{"Sixteen_15msTruncatesToNothing", 16000, 1, 0, 15, 0, kDue, 0},
                      DueCase{"Sixteen_16msIsDueAfter1", 16000, 1, 0, 16, 0, kPacingWait, 1},
                      DueCase{"BeginTimeCountsAsOrigin", 1000, 1, 7000, 12000, 4000, kPacingWait, 1000},
                      DueCase{"Forward_200000BeforeTheBeginIsNoError", 1000, 1, 300000, 100000, 0, kDue, 0},
                      DueCase{"Backward_1msEarly", 1000, 0, 60000, 58000, 1999, kPacingWait, 1},
                      DueCase{"Backward_OnTime", 1000, 0, 60000, 58000, 2000, kDue, 0},
                      DueCase{"Backward_Quarter", 250, 0, 60000, 58000, 7000, kPacingWait, 1000},
                      DueCase{"Backward_200000AfterTheOriginIsNoError", 1000, 0, 60000, 260000, 0, kDue, 0}),
    [](const ::testing::TestParamInfo<DueCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST_F(PacingTest, SpeedZeroNeverWaitsNorAnchors)
{
    for (const int32_t bForward : {1, 0}) {
        // A still mode with a frame under way goes on to the read; everything
        // else here would be a clock error or a first call.
        PlayModeState frameUnderWay;
        frameUnderWay.forward = bForward == 1;
        frameUnderWay.outputOneFrame = true;
        testView(m_filter).givenPlayMode(frameUnderWay);
        testView(m_filter).givenPacing(0, 0);
        testView(m_filter).givenPlayTime(500000, 250000);
        EXPECT_EQ(readCall(), kDue);
        EXPECT_EQ(testView(m_filter).state().pacingAnchor, 0) << "a still mode keeps the clock unanchored";
        testView(m_filter).givenPacing(kAnchor + 1, 0);
        EXPECT_EQ(readCall(), kDue);
        EXPECT_EQ(testView(m_filter).state().pacingAnchor, kAnchor + 1);
        EXPECT_EQ(testView(m_filter).state().backwardPacingOrigin, 0);
    }
    EXPECT_TRUE(fake::sleeps().empty());
    EXPECT_TRUE(pacingLines().empty());
}

TEST_F(PacingTest, FirstCallAnchorsAtNowInEitherDirection)
{
    for (const int32_t bForward : {1, 0}) {
        testView(m_filter).givenSpeed(1000, bForward == 1);
        testView(m_filter).givenPacing(0, 90000);
        testView(m_filter).givenPlayTime(0, 40000);
        fake::advance(1234);

        EXPECT_EQ(readCall(), kDue) << "forward " << bForward;
        EXPECT_EQ(testView(m_filter).state().pacingAnchor, fake::now());
        // Backwards the distance counts from the position reached, so the
        // stale origin does not hold the next blocks back.
        EXPECT_EQ(testView(m_filter).state().backwardPacingOrigin, bForward == 1 ? 90000 : 40000);
    }
    EXPECT_TRUE(fake::sleeps().empty());

    // From the anchor on, the next PCR is due at its distance.
    testView(m_filter).givenCurTime(39000);
    EXPECT_EQ(sleepUntilDue(), 1000);
}

struct ClockErrorCase
{
    // The origin is the begin time forwards and the backward origin backwards, as in DueCase.
    const char* name;
    int32_t forward;
    int64_t origin;
    int64_t curTime;
    int64_t callAt;
};

class PacingClockError : public PacingTest, public ::testing::WithParamInterface<ClockErrorCase>
{
};

TEST_P(PacingClockError, RefusesWithTheLineAndChangesNothing)
{
    const ClockErrorCase& c = GetParam();
    anchor(1000, c.forward, c.origin, c.curTime);
    const int64_t dlOtherOrigin = 4321;
    const CTsSrcFilterState anchored = testView(m_filter).state();
    if (c.forward == 1)
        testView(m_filter).givenPacing(anchored.pacingAnchor, dlOtherOrigin);
    else
        testView(m_filter).givenPlayTime(dlOtherOrigin, anchored.curTime);
    fake::setNow(kAnchor + c.callAt);

    for (int32_t lCall = 0; lCall < 2; ++lCall)  // the error repeats until something replaces the values
        EXPECT_EQ(readCall(), kErrSearchOrClockFailed);

    EXPECT_TRUE(fake::sleeps().empty());
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, kAnchor);
    EXPECT_EQ(testView(m_filter).state().curTime, c.curTime);
    EXPECT_EQ(c.forward == 1 ? testView(m_filter).state().beginTime : testView(m_filter).state().backwardPacingOrigin,
              c.origin);
    EXPECT_EQ(c.forward == 1 ? testView(m_filter).state().backwardPacingOrigin : testView(m_filter).state().beginTime,
              dlOtherOrigin);

    EXPECT_EQ(fake::logLinesContaining("time control failed.").size(), 2u);
    const std::vector<fake::LogLine> lines = pacingLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].code, kErrSearchOrClockFailed);
    EXPECT_EQ(lines[0].function, "CTsSrcFilter::timeControl");
    const std::string strNow = std::to_string(kAnchor + c.callAt);
    if (c.forward == 1) {
        EXPECT_EQ(lines[0].message,
                  "[CTsSrcFilter::timeControl] [PortID: 7] The system time is error[m_dlBeginReadTime:" +
                      std::to_string(kAnchor) + " > dlTempCurSysTime:" + strNow + "] or PCR time in file[" +
                      kPacingPath + "] is error[m_dlBeginTime: " + std::to_string(c.origin) +
                      " > m_dlCurTime:" + std::to_string(c.curTime) + "].");
    } else {
        for (const std::string& strValue : {std::string(tsfix::kTestPortPrefix), std::to_string(kAnchor), strNow,
                                            kPacingPath, std::to_string(c.origin), std::to_string(c.curTime)})
            EXPECT_NE(lines[0].message.find(strValue), std::string::npos) << lines[0].message << " lacks " << strValue;
        EXPECT_NE(lines[0].message.find("backward"), std::string::npos) << lines[0].message;
    }
}

// Each row breaks one rule only. The distance rows are 200001 ms out with the clock 10 ms past the
// anchor; the clock rows have an allowed distance, with the clock 1 ms before the anchor.
INSTANTIATE_TEST_SUITE_P(Cases, PacingClockError,
                         ::testing::Values(ClockErrorCase{"Forward_200001BeforeTheBegin", 1, 300001, 100000, 10},
                                           ClockErrorCase{"Forward_Clock1msBeforeTheAnchor", 1, 0, 5000, -1},
                                           ClockErrorCase{"Backward_200001AfterTheOrigin", 0, 60000, 260001, 10},
                                           ClockErrorCase{"Backward_Clock1msBeforeTheAnchor", 0, 60000, 58000, -1}),
                         [](const ::testing::TestParamInfo<ClockErrorCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// ---- re-anchoring ----

TEST_F(PacingTest, ResetMakesThePositionReachedDueNow)
{
    struct Case
    {
        uint32_t speed;
        int64_t distance;
        int64_t anchorBefore;  // ms before now
    };
    for (const Case& c :
         {Case{4000, 10000, 2500}, Case{1000, 10000, 10000}, Case{250, 10000, 40000}, Case{16000, 15, 0}}) {
        anchor(c.speed, 1, 2000, 2000 + c.distance);
        fake::advance(100000);
        ASSERT_NO_FATAL_FAILURE(changeSpeed(c.speed, true));
        EXPECT_EQ(testView(m_filter).state().pacingAnchor, fake::now() - c.anchorBefore) << c.speed;
        EXPECT_EQ(readCall(), kDue) << c.speed;
        // The next PCR, 1000 ms on, is due 1000 ms on at the speed.
        testView(m_filter).givenCurTime(testView(m_filter).state().curTime + 1000);
        EXPECT_EQ(sleepUntilDue(), dueAfterAnchor(c.distance + 1000, c.speed) - c.anchorBefore) << c.speed;
    }
}

TEST_F(PacingTest, ResetBackwardsCountsFromThePositionReached)
{
    anchor(2000, 0, 90000, 30000);
    fake::advance(500);
    ASSERT_NO_FATAL_FAILURE(changeSpeed(2000, false));
    EXPECT_EQ(testView(m_filter).state().backwardPacingOrigin, 30000);
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, fake::now());
    EXPECT_EQ(readCall(), kDue);
    testView(m_filter).givenCurTime(29000);
    EXPECT_EQ(sleepUntilDue(), 500);
}

// ---- the lock ----

TEST_F(PacingTest, WithoutTheLockNothingIsReadOrChanged)
{
    anchor(1000, 1, 0, 5000);
    fake::failNth(fake::Call::LockAcquire, tsplay::kPacingLock);
    EXPECT_EQ(readCall(), kErrLockFailed);
    EXPECT_EQ(tsfix::logCount(kErrLockFailed, "[CTsSrcFilter::readControl] [PortID: 7] time control failed."), 1u);
    // The speed change re-anchors under the lock, or not at all.
    fake::failNth(fake::Call::LockAcquire, 1);
    EXPECT_EQ(m_filter.setReadSpeed(kSpeedNormal), kErrLockFailed);
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, kAnchor);
    EXPECT_TRUE(fake::sleeps().empty());
    EXPECT_TRUE(pacingLines().empty());
    EXPECT_EQ(readCall(), kPacingWait) << "the next call finds the lock again";
}

TEST_F(PacingTest, TheLockIsFreeWhileThePacingSleeps)
{
    fake::setRealSleep(true);
    // A try counts only when the lock was tested while the sleep was still on.
    bool bTestedDuringSleep = false;
    for (int32_t lTry = 0; lTry < 3 && !bTestedDuringSleep; ++lTry) {
        anchor(1000, 1, 0, 250);
        fake::setNow(kAnchor);
        const size_t sleepsBefore = fake::sleeps().size();
        std::atomic<bool> bDone{false};
        uint32_t ulResult = kErrGeneric;
        std::thread reader([&] {
            ulResult = readCall();
            bDone = true;
        });
        // The sleep is recorded as it begins, after the lock was let go.
        while (fake::sleeps().size() == sleepsBefore && !bDone)
            std::this_thread::yield();
        const bool bLockFree = testView(m_filter).lockIsFree();
        bTestedDuringSleep = !bDone;
        reader.join();
        EXPECT_EQ(ulResult, kPacingWait);
        if (bTestedDuringSleep) {
            EXPECT_TRUE(bLockFree) << "the lock was held across the pacing sleep";
        }
    }
    EXPECT_TRUE(bTestedDuringSleep) << "the sleep never outlasted the test of the lock";
}

// ---- pacing through the read cycle ----

class PacingReadTest : public tsplay::OpenFilterTest
{
};

// A stream of 40 ms PCR steps from 0 to dlLastMs, starting with a PAT.
tsplay::Stream steadyStream(int64_t dlLastMs)
{
    // The last PCR falls on dlLastMs only when that is a multiple of 40, as it is in both callers.
    tsplay::Stream stream;
    stream.pat().pmt().pcr(0).filler(2);
    for (int64_t dlMs = 40; dlMs <= dlLastMs; dlMs += 40)
        stream.filler(4).pcr(dlMs);
    return stream;
}

TEST_F(PacingReadTest, OpenClearsAnAnchorThatAReadBeforeItSet)
{
    const tsplay::Stream stream = steadyStream(2000);
    m_filter.setFilePath(kPath, 0);
    ASSERT_EQ(m_driver.read(), kErrNotOpen);
    ASSERT_NE(testView(m_filter).state().pacingAnchor, 0) << "a read call anchors even without a file";

    // An anchor that survived the open would be a minute old, every block would count as late, and
    // the stream would run through without waits.
    fake::advance(60000);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, 0);

    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    // The first PCR is at play time 0, so its delivery marks the time from which the later ones
    // are counted.
    const int64_t dlFirstDelivery = fake::now();
    while (testView(m_filter).state().curTime < 1000)
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    // A block is read once the PCR before it is due, 40 ms before its own.
    EXPECT_EQ(fake::now() - dlFirstDelivery, testView(m_filter).state().curTime - 40);
}

TEST_F(PacingReadTest, PlayTakesThePlayTimeDividedByTheSpeed)
{
    ASSERT_NO_FATAL_FAILURE(open(steadyStream(4000).bytes()));
    // The file stays open across the speeds, and each run goes back to the start with a jump.
    for (const uint32_t ulSpeed : {1000u, 2000u, 250u, 4000u}) {
        ASSERT_EQ(m_filter.jumpByTime("0"), kOk);
        // The speed is set after the jump and without a reset. At position 0 the distance is 0, so
        // the anchor fits any speed.
        testView(m_filter).givenSpeed(ulSpeed, testView(m_filter).state().play.forward);
        const size_t sleepsBefore = fake::sleeps().size();
        fake::clearLog();
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
        const int64_t dlStart = fake::now();
        uint32_t ulResult = kOk;
        while ((ulResult = tsplay::readPaced(m_driver)) == kOk) {
        }
        // The loop ends on any result but kOk, so this tells the end of the file from a failed
        // read.
        ASSERT_EQ(ulResult, kEndOfFile);
        // The end is read once the last PCR, at 4000 ms, is due.
        EXPECT_EQ(fake::now() - dlStart, dueAfterAnchor(4000, ulSpeed)) << ulSpeed;
        // readPaced repeats the waiting calls out of sight. Each of them sleeps once and logs
        // once, so the two counts since the jump must agree.
        EXPECT_EQ(fake::logLinesContaining("time control failed.").size(), fake::sleeps().size() - sleepsBefore)
            << "one line for every wait";
    }
}

}  // namespace
