// The read cycle: blocks cut after their first PCR, the file position behind
// them, the end of the file, the buffer and argument checks, the re-anchor on a
// jump of the play time, frame tracking, the step callback, and what a failed
// lock or seek leaves for the next call.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivered_runs.h"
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

    // Reads on until the filter stops at the end of the file; what was
    // delivered since the driver began keeping data.
    const std::vector<uint8_t>& readOnToTheEnd()
    {
        EXPECT_EQ(tshost::readToTheEnd(m_driver, 1000).code, kEndOfFile);
        return m_driver.delivered().data;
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
    m_driver.keepData(true);

    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_EQ(m_driver.lastLength(), uint32_t(kBlockSize));
    const int64_t dlFirstOut = fake::now();
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize, c.delivered));
    EXPECT_EQ(filePointer(m_filter), kBlockSize + c.delivered);

    // The next read begins with the first packet not delivered, once the
    // second block's PCR is due; every later block follows on from it.
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize + c.delivered, m_driver.lastLength()));
    EXPECT_EQ(fake::now() - dlFirstOut, c.pcrPacket == 0 ? 0 : 40) << "the play time the second block left";
    EXPECT_EQ(readOnToTheEnd(), m_bytes);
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
    m_driver.keepData(true);

    // Delivery starts at the PAT at 0, at once.
    const int64_t dlFirstOut = fake::now();
    while (int64_t(m_driver.delivered().bytes) < stream.size() - 300)
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_EQ(int64_t(m_driver.delivered().bytes), stream.size() - 300);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, stream.size() - 300, 300));
    EXPECT_EQ(m_driver.delivered().data, m_bytes);

    fake::clearLog();
    EXPECT_EQ(tsplay::readPaced(m_driver), kEndOfFile);
    EXPECT_EQ(fake::now() - dlFirstOut, 480) << "the end is told once the last block's PCR is due";
    EXPECT_EQ(m_driver.lastLength(), uint32_t(kBlockSize)) << "nothing recorded as delivered";
    EXPECT_EQ(m_filter.isReadEnd(), 1);
    EXPECT_TRUE(fake::logLinesContaining("CTsSrcFilter::readDataPacket").empty());
    EXPECT_TRUE(fake::logLinesContaining("CTsSrcFilter::readPacket").empty());

    // The end paused the filter.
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
    m_driver.keepData(true);

    m_driver.offerCapacity(kBlockSize - 1);
    EXPECT_EQ(m_driver.read(), kErrNoMemory);
    EXPECT_EQ(m_driver.lastLength(), uint32_t(kBlockSize - 1));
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
    EXPECT_EQ(readOnToTheEnd(), m_bytes) << "the refused call moved nothing";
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
        // The jump re-anchors and places the next real read: nothing it
        // delivers would show an anchor or a position a refused call left.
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
    EXPECT_EQ(playTime(), jumpUnderWay()) << "the pending jump waits for a real call";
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
    uint32_t afterTheFrame;  // the next read's result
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

    // The frame's blocks go out, the third completing it; what the read
    // after them does shows how the frame ended.
    std::vector<int32_t> oneFrame;
    for (int32_t lBlock = 0; lBlock < 3; ++lBlock) {
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk) << "block " << lBlock;
        EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, lBlock * kBlockSize, kBlockSize)) << "block " << lBlock;
        // Playing on at 4x, the frame's end changes nothing a read does.
        if (c.afterTheFrame == kOk)
            oneFrame.push_back(testView(m_filter).playMode().outputOneFrame);
    }
    if (c.afterTheFrame == kOk) {
        EXPECT_EQ(oneFrame, (std::vector<int32_t>{1, 1, 0})) << "the block that completes the frame is the third";
    }
    // The marks the next frame is measured from; no frame follows here to show them.
    EXPECT_EQ(testView(m_filter).playMode().oneFrameTime, -1);
    EXPECT_EQ(testView(m_filter).state().lastFrameTime, 40);
    EXPECT_EQ(tsplay::readPaced(m_driver), c.afterTheFrame);
}

// Still, the frame's end pauses; in the key-frame modes the next read moves to
// the next key position, and this file has no PAT after its first.
INSTANTIATE_TEST_SUITE_P(Modes, OneFrame,
                         ::testing::Values(FrameCase{"Still", 0, 1, kPaused}, FrameCase{"Forward4x", 4000, 1, kOk},
                                           FrameCase{"Forward8xMovesOn", 8000, 1, kEndOfFile},
                                           FrameCase{"Forward16xMovesOn", 16000, 1, kEndOfFile},
                                           FrameCase{"BackwardMovesOn", 1000, 0, kBeginOfFile}),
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
    EXPECT_EQ(m_driver.delivered().bytes, uint64_t(kBlockSize)) << "delivered from the PAT at 0";
    EXPECT_TRUE(g_stepCallbacks.empty()) << "at the step end, not past it";
    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(g_stepCallbacks, std::vector<uint32_t>{tsfix::kTestPort});
    EXPECT_EQ(m_driver.read(), kPaused) << "the callback made, the step is over";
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

    // Every block goes out at once: the step stays due, and nothing pauses.
    for (int32_t lBlock = 0; lBlock < 6; ++lBlock)
        ASSERT_EQ(m_driver.read(), kOk) << "block " << lBlock;
    EXPECT_EQ(m_driver.delivered().bytes, uint64_t(m_bytes.size()));
    EXPECT_TRUE(fake::sleeps().empty());
}

// ---- failures that leave the next call to deliver the same bytes ----

TEST_F(ReadCycleTest, ABlockWithoutTheLockIsReadAgainByTheNextCall)
{
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0).filler(2).pcr(40).filler(10).pcr(80);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    ASSERT_EQ(tsplay::readDue(m_driver), kOk);

    fake::failNth(fake::Call::LockAcquire, tsplay::kPlayTimeCommitLock);
    EXPECT_EQ(tsplay::readDue(m_driver), kErrLockFailed);
    EXPECT_EQ(tsfix::logCount(kErrLockFailed, "[CTsSrcFilter::readDataPacket] [PortID: 7] read Packet failed in "
                                              "memory/playback.ts file."),
              1u);
    // 0 and 40 ms are the same second: only the snapshot tells them apart.
    EXPECT_EQ(testView(m_filter).state().curTime, 0);

    ASSERT_EQ(tsplay::readDue(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize, 3 * kPacketSize));
    EXPECT_EQ(testView(m_filter).state().curTime, 40);

    // Reading on through the host's calls, every byte after that block follows.
    const int64_t dlReadOn = kBlockSize + 3 * kPacketSize;
    m_driver.keepData(true);
    EXPECT_EQ(readOnToTheEnd(), slice(m_bytes, dlReadOn, int64_t(m_bytes.size()) - dlReadOn));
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
        results.push_back(tsplay::readDue(m_driver));
        if (results.back() == kOk)
            tsw::append(played, m_driver.lastBlock());
    }
    // Each block is cut at its PCR and the file pointer set from the read
    // position: a position out of step would skip or repeat bytes.
    EXPECT_EQ(played, m_bytes);
    ASSERT_GT(results.size(), kFaultedRead + c.results.size());
    EXPECT_EQ(
        std::vector<uint32_t>(results.begin() + kFaultedRead, results.begin() + long(kFaultedRead + c.results.size())),
        c.results);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultedPlay,
    ::testing::Values(
        FaultCase{"LockFails", {{fake::Call::LockAcquire, tsplay::kPlayTimeCommitLock}}, {kErrLockFailed, kOk}},
        FaultCase{"LockAndTheRewindFail",
                  {{fake::Call::LockAcquire, tsplay::kPlayTimeCommitLock}, {fake::Call::Seek, 1}},
                  {kErrSeekFailed, kOk}},
        FaultCase{"SeekAfterTrimmingFails", {{fake::Call::Seek, 1}}, {kErrSeekFailed, kOk}},
        // The next call's seek back to the block fails as well; the one after makes it.
        FaultCase{"SeekAfterTrimmingAndTheRestoreFail",
                  {{fake::Call::Seek, 1}, {fake::Call::Seek, 2}},
                  {kErrSeekFailed, kErrSeekFailed, kOk}},
        FaultCase{"ReadFails", {{fake::Call::Read, 1}}, {kErrReadFailed, kOk}}),
    [](const ::testing::TestParamInfo<FaultCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST_F(ReadCycleTest, AFailedSeekAnywhereInDamagedPlayDeliversWhatPlayWithoutItDoes)
{
    // Five bytes that are no packet mid-file: the block that holds them is
    // dropped and the synchronizer seeks to the next sync triple. A seek that
    // fails there leaves the file pointer after the region it searched.
    Stream stream;
    stream.pat().pmt().filler(2).pcr(0);
    for (int64_t dlMs = 40; dlMs <= 800; dlMs += 40) {
        stream.filler(3).pcr(dlMs);
        if (dlMs == 400)
            stream.tail(5);
    }
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    // Plays the file from its start, on a clean platform, with the first seek
    // from one read call on failing; -1 none.
    const auto play = [this](int32_t lFaultedCall) {
        m_filter.releaseSource();
        fake::reset();
        fake::addMemoryFile(kPath, m_bytes);
        EXPECT_EQ(m_driver.open(kPath), kOk);
        EXPECT_EQ(m_filter.setReadSpeed(ts::kSpeedNormal), kOk) << "the end of the last run paused the filter";
        tsw::Bytes played;
        uint32_t ulResult = kOk;
        for (int32_t lCall = 0; lCall < 1000 && ulResult != kEndOfFile; ++lCall) {
            if (lCall == lFaultedCall)
                fake::failNth(fake::Call::Seek, 1);
            ulResult = tsplay::readDue(m_driver);
            if (ulResult == kOk)
                tsw::append(played, m_driver.lastBlock());
        }
        return played;
    };
    const tsw::Bytes clean = play(-1);
    ASSERT_LT(clean.size(), m_bytes.size()) << "the damaged block is dropped";
    size_t syncSeeksFailed = 0;
    for (int32_t lCall = 0; lCall < 30; ++lCall) {
        EXPECT_EQ(play(lCall), clean) << "the seek of call " << lCall << " failed";
        syncSeeksFailed += tsfix::logCount(kErrSeekFailed, "[CTsSrcFilter::syncRead]");
    }
    EXPECT_EQ(syncSeeksFailed, 1u) << "one run failed the synchronizer's seek to the triple";
}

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
    // 0 and 40 ms are the same second, and a step is not paced: only the snapshot tells them apart.
    EXPECT_EQ(testView(m_filter).state().curTime, 0) << "the time of a block not delivered";

    // The step, not ended by the block not delivered, delivers it.
    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, kBlockSize, kBlockSize));
    EXPECT_EQ(testView(m_filter).state().curTime, 40);
    EXPECT_EQ(m_driver.read(), kPaused);

    // The same at speed: a block of a new time that fails to go out does not
    // move the clock, so the retry re-anchors across the gap as the first try did.
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedNormal), kOk);
    const size_t sleepsBefore = fake::sleeps().size();
    fake::failNth(fake::Call::Seek, 1);
    EXPECT_EQ(m_driver.read(), kErrSeekFailed);
    EXPECT_EQ(playTime(), "0");
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(tsplay::pcrMsOf(m_driver.lastBlock()), 4000);
    EXPECT_EQ(playTime(), "4");
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(tsplay::pcrMsOf(m_driver.lastBlock()), 4040);
    EXPECT_EQ(fake::sleeps().size(), sleepsBefore) << "the 3960 ms gap is not waited for";
}

}  // namespace
