// The read cycle: blocks cut after their first PCR, the file position behind
// them, the end of the file, the buffer and argument checks, the re-anchor on a
// jump of the play time, frame tracking, the step callback, and what a failed
// lock or seek leaves for the next call.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "playback_fixture.h"

using namespace ts;
using tsfix::filePointer;
using tsfix::slice;
using tsplay::Stream;

namespace {

class ReadCycleTest : public tsplay::OpenFilterTest
{
protected:
    // Still, with the step callback due once delivery passes dlStepEndPos.
    void givenStepCallbackDue(int64_t dlStepEndPos)
    {
        PlayModeState stepping = testView(m_filter).playMode();
        stepping.speed = 0;
        stepping.stepNotifyDue = true;
        testView(m_filter).givenPlayMode(stepping);
        CTsSrcFilterTestView::FileState file = testView(m_filter).fileState();
        file.m_dlStepEndPos = dlStepEndPos;
        testView(m_filter).givenFileState(file);
    }
};

// ---- trimming ----

struct TrimCase
{
    const char* name;
    int32_t pcrPacket;  // 1..5, 0 none
    uint32_t delivered;
};

class Trimming : public ReadCycleTest, public ::testing::WithParamInterface<TrimCase>
{
};

TEST_P(Trimming, TheBlockEndsWithItsFirstPcrPacket)
{
    const TrimCase& c = GetParam();
    // The first block ends with its PCR, so the second is read from 940.
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0);
    for (int32_t lPacket = 1; lPacket <= kBlockPackets; ++lPacket) {
        if (lPacket == c.pcrPacket)
            stream.pcr(40);
        else
            stream.filler();
    }
    stream.pcr(80).filler(10).pcr(120);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_EQ(m_driver.lastLength(), uint32_t(kBlockSize));
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize, c.delivered));
    EXPECT_EQ(testView(m_filter).state().curPos, kBlockSize + c.delivered);
    EXPECT_EQ(filePointer(m_filter), testView(m_filter).state().curPos);
    EXPECT_EQ(testView(m_filter).state().curTime, c.pcrPacket == 0 ? 0 : 40);

    // The next read begins with the first packet not delivered.
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize + c.delivered, m_driver.lastLength()));
}

INSTANTIATE_TEST_SUITE_P(Table, Trimming,
                         ::testing::Values(TrimCase{"PcrInPacket1TakesPacket2Along", 1, 376},
                                           TrimCase{"PcrInPacket2", 2, 376}, TrimCase{"PcrInPacket3", 3, 564},
                                           TrimCase{"PcrInPacket4", 4, 752}, TrimCase{"PcrInPacket5", 5, 940},
                                           TrimCase{"NoPcr", 0, 940}),
                         [](const ::testing::TestParamInfo<TrimCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// ---- the end of the file ----

TEST_F(ReadCycleTest, AShortLastBlockGoesOutWholeThenTheEndPausesTheFilter)
{
    // Whole blocks each ending at a PCR, then a PCR packet and 112 bytes that
    // make no packet: a last block of 300 bytes.
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0);
    for (int64_t dlMs = 40; dlMs <= 440; dlMs += 40)
        stream.filler(4).pcr(dlMs);
    stream.pcr(480).tail(112);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    while (testView(m_filter).state().curPos < stream.size() - 300)
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_EQ(testView(m_filter).state().curPos, stream.size() - 300);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, stream.size() - 300, 300));
    EXPECT_EQ(testView(m_filter).state().curPos, stream.size());
    EXPECT_EQ(testView(m_filter).state().curTime, 480);

    fake::clearLog();
    EXPECT_EQ(tsplay::readPaced(m_driver), kEndOfFile);
    EXPECT_EQ(m_driver.lastLength(), uint32_t(kBlockSize)) << "nothing recorded as delivered";
    EXPECT_EQ(m_filter.isReadEnd(), 1);
    EXPECT_EQ(testView(m_filter).playMode().speed, 0u);
    EXPECT_TRUE(fake::logLinesContaining("CTsSrcFilter::readDataPacket").empty());
    EXPECT_TRUE(fake::logLinesContaining("CTsSrcFilter::readPacket").empty());

    const size_t sleepsBefore = fake::sleeps().size();
    EXPECT_EQ(m_driver.read(), kPaused);
    EXPECT_EQ(fake::sleeps().size(), sleepsBefore + 1);
    EXPECT_EQ(fake::sleeps().back(), 30u);
    const auto pauseLines = fake::logLinesContaining("The status of filter is pause.");
    ASSERT_EQ(pauseLines.size(), 1u);
    EXPECT_EQ(pauseLines[0].message, "[CTsSrcFilter::readControl] [PortID: 7] The status of filter is pause.");
    EXPECT_EQ(pauseLines[0].level, 1);
    EXPECT_EQ(pauseLines[0].code, kPaused);
    EXPECT_EQ(m_filter.isReadEnd(), 1);
}

// ---- what the call refuses ----

TEST_F(ReadCycleTest, ABufferBelowOneBlockIsRefusedUntouched)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(5).pcr(40);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    m_driver.offerCapacity(kBlockSize - 1);
    EXPECT_EQ(m_driver.read(), kErrNoMemory);
    EXPECT_EQ(m_driver.lastLength(), uint32_t(kBlockSize - 1));
    EXPECT_EQ(testView(m_filter).state().curPos, 0);
    EXPECT_EQ(filePointer(m_filter), 0);
    EXPECT_EQ(tsfix::logCount(kErrNoMemory,
                              "[CTsSrcFilter::readPacket] [PortID: 7] The size of memory[939 bytes] input is smaller "
                              "than that[940 bytes] once read from file[memory/playback.ts]"),
              1u);
    EXPECT_EQ(tsfix::logCount(kErrNoMemory, "[CTsSrcFilter::readDataPacket] [PortID: 7] read Packet failed in "
                                            "memory/playback.ts file."),
              1u);

    m_driver.offerCapacity(kBlockSize);
    EXPECT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 0, kBlockSize));
}

TEST_F(ReadCycleTest, ANullPacketOrDataIsRefusedBeforeAnythingElse)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(5).pcr(4000);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    ASSERT_EQ(m_filter.jumpByTime("2"), kOk);
    const int32_t lReadsBefore = fake::callCount(fake::Call::Read);
    CDataPacket noData(nullptr, kBlockSize);
    for (CDataPacket* pPacket : {static_cast<CDataPacket*>(nullptr), &noData}) {
        EXPECT_EQ(m_filter.readDataPacket(pPacket), kErrInvalidParam);
        EXPECT_EQ(testView(m_filter).state().pendingJumpTime, 2000) << "the pending jump waits for a real call";
        EXPECT_EQ(testView(m_filter).state().pacingAnchor, 0) << "the pacing was not consulted";
        EXPECT_EQ(testView(m_filter).state().curPos, 0);
    }
    const auto lines = fake::logLinesContaining("CTsSrcFilter::readDataPacket");
    ASSERT_EQ(lines.size(), 2u);
    for (const fake::LogLine& line : lines) {
        EXPECT_EQ(line.level, 4);
        EXPECT_EQ(line.code, kErrInvalidParam);
        EXPECT_NE(line.message.find(tsfix::kTestPortPrefix), std::string::npos);
    }
    EXPECT_EQ(lines.size(), fake::logLines().size());
    EXPECT_EQ(fake::callCount(fake::Call::Read), lReadsBefore);
}

TEST_F(ReadCycleTest, WithoutAFileNothingIsRead)
{
    m_filter.setFilePath(kPath, 0);
    EXPECT_EQ(m_driver.read(), kErrNotOpen);
    EXPECT_EQ(tsfix::logCount(kErrNotOpen, "[CTsSrcFilter::readPacket] [PortID: 7] File[memory/playback.ts] has not "
                                           "been opened."),
              1u);
    EXPECT_EQ(tsfix::logCount(kErrNotOpen, "read Packet failed in memory/playback.ts file."), 1u);
}

// ---- re-anchoring on a jump of the play time ----

struct GapCase
{
    const char* name;
    std::vector<int64_t> pcrTimes;  // the PCR that ends each block
    std::vector<int64_t> waits;     // of the reads that were waited for, in order
};

class ReanchorGap : public ReadCycleTest, public ::testing::WithParamInterface<GapCase>
{
};

TEST_P(ReanchorGap, MoreThan3000msIsNotWaitedFor)
{
    const GapCase& c = GetParam();
    Stream stream;
    stream.pat().pmt().filler(2).pcr(c.pcrTimes.front());
    for (size_t i = 1; i < c.pcrTimes.size(); ++i)
        stream.filler(4).pcr(c.pcrTimes[i]);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    uint32_t ulResult = kOk;
    std::vector<int64_t> waits;
    do {
        const int64_t dlBefore = fake::now();
        ulResult = tsplay::readPaced(m_driver);
        if (fake::now() > dlBefore)
            waits.push_back(fake::now() - dlBefore);
    } while (ulResult == kOk);
    EXPECT_EQ(ulResult, kEndOfFile);
    EXPECT_EQ(waits, c.waits);
    for (uint32_t ulSleep : fake::sleeps())
        EXPECT_LE(int64_t(ulSleep), kMaxPacingSleepMs) << "a long wait is spread over several calls";
}

INSTANTIATE_TEST_SUITE_P(Gaps, ReanchorGap,
                         ::testing::Values(GapCase{"Forward3000IsWaitedFor", {0, 3000, 3040}, {3000, 40}},
                                           GapCase{"Forward3001IsNot", {0, 3001, 3041}, {40}},
                                           GapCase{"Back3001IsNot", {0, 10000, 6999, 7039}, {40}},
                                           // Without a re-anchor the clock is still 3000 ms ahead of the stream.
                                           GapCase{"Back3000LeavesTheAnchor", {0, 10000, 7000, 7040}, {}}),
                         [](const ::testing::TestParamInfo<GapCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// ---- frame tracking ----

struct FrameCase
{
    const char* name;
    uint32_t speed;
    int32_t forward;
    int32_t seekKeyPosAfter;
};

class OneFrame : public ReadCycleTest, public ::testing::WithParamInterface<FrameCase>
{
};

TEST_P(OneFrame, EndsAtTheFirstVideoPcrOfAnotherValue)
{
    const FrameCase& c = GetParam();
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(0).filler(4).pcr(40).filler(4).pcr(80);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    PlayModeState frame = testView(m_filter).playMode();
    frame.speed = c.speed;
    frame.forward = c.forward == 1;
    frame.outputOneFrame = true;
    testView(m_filter).givenPlayMode(frame);

    std::vector<int32_t> oneFrame;
    for (int32_t lBlock = 0; lBlock < 3; ++lBlock) {
        ASSERT_EQ(tsplay::readPacketAlone(m_filter).result, kOk);
        oneFrame.push_back(testView(m_filter).playMode().outputOneFrame);
    }
    EXPECT_EQ(oneFrame, (std::vector<int32_t>{1, 1, 0})) << "the block that completes the frame is the third";
    EXPECT_EQ(testView(m_filter).playMode().oneFrameTime, -1);
    EXPECT_EQ(testView(m_filter).playMode().keyPositionDue, c.seekKeyPosAfter);
    EXPECT_EQ(testView(m_filter).state().lastFrameTime, 40);
}

INSTANTIATE_TEST_SUITE_P(Modes, OneFrame,
                         ::testing::Values(FrameCase{"Still", 0, 1, 0}, FrameCase{"Forward4x", 4000, 1, 0},
                                           FrameCase{"Forward8xMovesOn", 8000, 1, 1},
                                           FrameCase{"Forward16xMovesOn", 16000, 1, 1},
                                           FrameCase{"BackwardMovesOn", 1000, 0, 1}),
                         [](const ::testing::TestParamInfo<FrameCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST_F(ReadCycleTest, AStepEndsAtAVideoPcrOrWithoutOneAtAnyPcr)
{
    // One block is played, then a step: where the video PID has carried a PCR,
    // the PCR of another PID does not end the step; where it has carried none,
    // the next PCR of any PID does.
    struct Case
    {
        const char* name;
        uint16_t framePcrPid;  // PID of the PCRs at 0 and 40 ms
        std::vector<uint32_t> stepResults;
    };
    const Case cases[] = {
        {"PCR on the video PID", tsplay::kVideoPid, {kOk, kOk, kPaused}},
        {"PCR on a PID of its own", 0x0200, {kOk, kPaused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        stream.pat().pmt().filler(2).pcr(0, c.framePcrPid).filler(4).pcr(20, 0x0300).filler(4).pcr(40, c.framePcrPid);
        stream.filler(4);
        ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
        ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedNormal), kOk);
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);  // up to the PCR at 0
        ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedStepForward), kOk);
        std::vector<uint32_t> results;
        while (results.size() < 5 && (results.empty() || results.back() == kOk))
            results.push_back(m_driver.read());
        EXPECT_EQ(results, c.stepResults);
        m_filter.releaseSource();
    }
}

// ---- the step callback ----

std::vector<uint32_t> g_stepCallbacks;

int32_t recordStep(uint32_t ulPortID)
{
    g_stepCallbacks.push_back(ulPortID);
    return 0;
}

TEST_F(ReadCycleTest, TheStepCallbackComesOnceTheStepEndIsPassed)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(40).filler(4).pcr(80).filler(4).pcr(120);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    g_stepCallbacks.clear();
    m_filter.setStepCallback(recordStep);
    givenStepCallbackDue(kBlockSize);

    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(testView(m_filter).state().curPos, kBlockSize);
    EXPECT_TRUE(g_stepCallbacks.empty()) << "at the step end, not past it";
    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(g_stepCallbacks, std::vector<uint32_t>{tsfix::kTestPort});
    EXPECT_EQ(testView(m_filter).playMode().stepNotifyDue, 0);
    EXPECT_EQ(m_driver.read(), kPaused);
    EXPECT_EQ(g_stepCallbacks.size(), 1u);
}

TEST_F(ReadCycleTest, WithoutACallbackTheStepDeliversOnUnpaced)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0);
    for (int64_t dlMs = 1000; dlMs <= 5000; dlMs += 1000)
        stream.filler(4).pcr(dlMs);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    m_filter.setStepCallback(nullptr);  // takes back the driver's own
    givenStepCallbackDue(0);

    for (int32_t lBlock = 0; lBlock < 5; ++lBlock)
        ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(testView(m_filter).playMode().stepNotifyDue, 1);
    EXPECT_TRUE(fake::sleeps().empty());
}

// ---- failures that leave the next call to deliver the same bytes ----

TEST_F(ReadCycleTest, ABlockWithoutTheLockIsReadAgainByTheNextCall)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(2).pcr(40).filler(10).pcr(80);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    ASSERT_EQ(tsplay::readPacketAlone(m_filter).result, kOk);

    fake::failNth(fake::Call::LockAcquire, 1);
    EXPECT_EQ(tsplay::readPacketAlone(m_filter).result, kErrLockFailed);
    EXPECT_EQ(testView(m_filter).state().curPos, kBlockSize);
    EXPECT_EQ(filePointer(m_filter), kBlockSize);
    EXPECT_EQ(testView(m_filter).state().curTime, 0);

    const tsplay::PacketRead afterTheFault = tsplay::readPacketAlone(m_filter);
    ASSERT_EQ(afterTheFault.result, kOk);
    EXPECT_EQ(afterTheFault.bytes, slice(m_bytes, kBlockSize, 3 * kPacketSize));
    EXPECT_EQ(testView(m_filter).state().curTime, 40);
}

struct FaultCase
{
    const char* name;
    std::vector<std::pair<fake::Call, int32_t>> faults;  // each fails its n-th call from the faulted read on
    std::vector<uint32_t> results;                       // of the faulted read and the ones after it
};

class FaultedPlay : public ReadCycleTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(FaultedPlay, DeliversEveryByteOnceAll)
{
    const FaultCase& c = GetParam();
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0);
    for (int64_t dlMs = 40; dlMs <= 800; dlMs += 40)
        stream.filler(size_t(dlMs / 40 % 4)).pcr(dlMs);  // a PCR in every block, anywhere in it
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    constexpr size_t kFaultedRead = 4;
    tsw::Bytes played;
    std::vector<uint32_t> results;
    while (results.size() < 1000 && (results.empty() || results.back() != kEndOfFile)) {
        if (results.size() == kFaultedRead)
            for (const auto& fault : c.faults)
                fake::failNth(fault.first, fault.second);
        const tsplay::PacketRead packetRead = tsplay::readPacketAlone(m_filter);
        results.push_back(packetRead.result);
        if (results.back() == kOk) {
            EXPECT_EQ(testView(m_filter).state().curPos, filePointer(m_filter)) << "after read " << results.size();
            tsw::append(played, packetRead.bytes);
        }
    }
    EXPECT_EQ(played, m_bytes);
    ASSERT_GT(results.size(), kFaultedRead + c.results.size());
    EXPECT_EQ(
        std::vector<uint32_t>(results.begin() + kFaultedRead, results.begin() + long(kFaultedRead + c.results.size())),
        c.results);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultedPlay,
    ::testing::Values(
        FaultCase{"LockFails", {{fake::Call::LockAcquire, 1}}, {kErrLockFailed, kOk}},
        FaultCase{"LockAndTheRewindFail", {{fake::Call::LockAcquire, 1}, {fake::Call::Seek, 1}}, {kErrSeekFailed, kOk}},
        FaultCase{"SeekAfterTrimmingFails", {{fake::Call::Seek, 1}}, {kErrSeekFailed, kOk}},
        // The next call's seek back to the block fails as well; the one after makes it.
        FaultCase{"SeekAfterTrimmingAndTheRestoreFail",
                  {{fake::Call::Seek, 1}, {fake::Call::Seek, 2}},
                  {kErrSeekFailed, kErrSeekFailed, kOk}},
        FaultCase{"ReadFails", {{fake::Call::Read, 1}}, {kErrReadFailed, kOk}}),
    [](const ::testing::TestParamInfo<FaultCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST_F(ReadCycleTest, ABlockNotDeliveredLeavesNoTraceInTheTimeOrTheStep)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(40).filler(4).pcr(4000).filler(4).pcr(4040);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedStepForward), kOk);
    ASSERT_EQ(m_driver.read(), kOk);
    ASSERT_EQ(m_driver.read(), kPaused);

    // The step's block is read, but its file position cannot be set.
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedStepForward), kOk);
    fake::failNth(fake::Call::Seek, 1);
    EXPECT_EQ(m_driver.read(), kErrSeekFailed);
    EXPECT_EQ(testView(m_filter).state().curTime, 0) << "the time of a block not delivered";
    EXPECT_EQ(testView(m_filter).playMode().stepRequested, 1) << "a step ended by a block not delivered";

    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize, kBlockSize));
    EXPECT_EQ(testView(m_filter).state().curTime, 40);
    EXPECT_EQ(m_driver.read(), kPaused);

    // The same at speed: a block of a new time that fails to go out does not
    // move the clock, so the retry re-anchors across the gap as the first try did.
    testView(m_filter).givenSpeed(1000, testView(m_filter).state().play.forward);
    testView(m_filter).resetBeginReadTime();
    const size_t sleepsBefore = fake::sleeps().size();
    fake::failNth(fake::Call::Seek, 1);
    EXPECT_EQ(m_driver.read(), kErrSeekFailed);
    EXPECT_EQ(testView(m_filter).state().curTime, 40);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(testView(m_filter).state().curTime, 4000);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(testView(m_filter).state().curTime, 4040);
    EXPECT_EQ(fake::sleeps().size(), sleepsBefore) << "the 3960 ms gap is not waited for";
}

}  // namespace
