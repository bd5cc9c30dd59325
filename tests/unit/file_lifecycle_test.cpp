// Opening and closing a recording: begin position, begin and end times, the
// state a failed open leaves, and bad input of every kind.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"

using namespace ts;
using tsfix::bytesOf;
using tsfix::filePointer;
using tsfix::logCount;
using tsfix::patPacket;
using tsfix::payloadPacket;
using tsfix::pcrPacket;

namespace {

// The key under which the test platform serves bytes from memory. The cases that need a missing
// file or a directory use a TempDir instead.
const std::string kPath = "memory/open.ts";
// PCR bases count at 90 kHz, so 90 ticks make a millisecond and 50,000 ms make 4,500,000 ticks.
// Starting well above zero shows whether times are counted from the first PCR or taken as
// absolute.
constexpr uint64_t kOriginTicks = 90ull * 50000;  // the first PCR: 50 s
constexpr int64_t kOriginMs = 50000;

tsw::Packet plain()
{
    return payloadPacket(0x0100);
}

// PCR at this many ms after the origin.
tsw::Packet pcrAt(int64_t dlMs)
{
    // For 2000 ms this gives 4,500,000 + 180,000 = 4,680,000 ticks.
    return pcrPacket(kOriginTicks + uint64_t(dlMs) * 90);
}

// Puts the PCR into the adaptation field of the PAT's own packet, so that one offset is both the
// begin position and the position of the first PCR.
tsw::Packet patWithPcr(uint64_t base)
{
    tsw::SectionLayout layout;
    layout.firstAdaptation = tsw::AdaptationField{};
    layout.firstAdaptation->pcr = tsw::Pcr{base, 0};
    uint8_t counter = 0;
    // The counter is thrown away because only the first packet of the section is kept.
    return tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter, layout).front();
}

std::vector<tsw::Packet> plains(size_t count)
{
    // All copies are identical, continuity counter included, so these runs serve to set offsets
    // and not to model a continuous stream.
    return std::vector<tsw::Packet>(count, plain());
}

// Lays the runs end to end, so a packet's offset is its index times 188: after plains(2) the next
// packet starts at 376.
tsw::Bytes packets(std::initializer_list<std::vector<tsw::Packet>> runs)
{
    tsw::Bytes out;
    for (const auto& run : runs)
        tsw::append(out, run);
    return out;
}

// The first PAT at 376, the first PCR at 564, the last PCR 2 s later in the last block.
tsw::Bytes wellFormedFile()
{
    // The last PCR is packet 2 + 2 + 10 = 14, at byte 2632 of 3196. Several tests rely on these
    // offsets and on the span of 2000 ms, so a change here has to be carried into their expected
    // values.
    return packets({plains(2), {patPacket(), pcrAt(0)}, plains(10), {pcrAt(2000)}, plains(2)});
}

// Each 188-byte packet behind a 4-byte header with a 30-bit arrival time stamp.
tsw::Bytes asM2ts(const tsw::Bytes& ts)
{
    // Sync bytes end up 192 bytes apart, at 4, 196 and so on, which leaves no 188-byte grid to
    // find. The input must be whole packets, because every copy below takes a full 188 bytes.
    tsw::Bytes out;
    for (size_t i = 0; i * tsw::kPacketSize < ts.size(); ++i) {
        // The mask keeps the two top bits of the header zero. The stamp goes out high byte first:
        // packet 1 has 2700, written as 00 00 0A 8C.
        const uint32_t ulStamp = uint32_t(i * 2700) & 0x3FFFFFFF;
        out.insert(out.end(),
                   {uint8_t(ulStamp >> 24), uint8_t(ulStamp >> 16), uint8_t(ulStamp >> 8), uint8_t(ulStamp)});
        out.insert(out.end(), ts.begin() + long(i * tsw::kPacketSize), ts.begin() + long((i + 1) * tsw::kPacketSize));
    }
    return out;
}

class FileLifecycleTest : public tsfix::PlatformTest
{
protected:
    // Only prepares the open: the bytes are put under the path and the filter is told the path,
    // but openDestSource is left to the test, which may first arrange a failure.
    void serve(const tsw::Bytes& bytes, const std::string& strPath = kPath)
    {
        fake::addMemoryFile(strPath, bytes);
        m_filter.setFilePath(strPath, 0);
    }

    // An anchored clock and both ends reached, for a release to clear.
    void givenAnchorAndBothEnds(int64_t dlAnchor)
    {
        // The backward origin is passed back as it stands, so only the anchor changes.
        testView(m_filter).givenPacing(dlAnchor, testView(m_filter).state().backwardPacingOrigin);
        testView(m_filter).givenEnds(true, true);
    }

    // Googletest builds the fixture before it calls SetUp, so the platform reset there comes after
    // this constructor and a test's log and call counts start without anything the constructor
    // left.
    CTsSrcFilter m_filter{tsfix::kTestPort, "lifecycle"};
};

// What a close resets shows only inside: a closed filter's calls report no
// times or positions.
void expectClosed(CTsSrcFilter& filter, bool bPathKept)
{
    // A handle of -1 means no file. The path is the one thing that differs between closed filters:
    // it survives an open that never got a handle, and is dropped once a file had been opened.
    EXPECT_EQ(testView(filter).state().fileHandle, -1);
    EXPECT_EQ(testView(filter).state().workBuffer, nullptr);
    EXPECT_EQ(testView(filter).state().filePath.empty(), !bPathKept);
    EXPECT_EQ(testView(filter).state().beginTime, 0);
    EXPECT_EQ(testView(filter).state().curTime, 0);
    EXPECT_EQ(testView(filter).state().endTime, 0);
    EXPECT_EQ(testView(filter).state().curPos, 0);
    // Counts handles on the whole platform, not just this filter's, so a handle that the filter
    // forgot without closing shows up here. It also means that no other filter may hold a file
    // open at this point.
    EXPECT_EQ(fake::openHandles(), 0);
}

std::string withPort(const std::string& strFunction, const std::string& strRest)
{
    // Builds the start that most of the filter's log lines share, for example
    // "[CTsSrcFilter::closeFile] [PortID: 7] Failed to close file".
    return "[" + strFunction + "] " + tsfix::kTestPortPrefix + " " + strRest;
}

// What the first two read calls deliver after the open: the second block
// starts where the read position after the first stands.
tsw::Bytes firstTwoBlocks(CTsSrcFilter& filter)
{
    tsw::Bytes delivered;
    for (int32_t lBlock = 0; lBlock < 2; ++lBlock) {
        tsw::Bytes block(kBlockSize);
        CDataPacket packet(block.data(), uint32_t(block.size()));
        EXPECT_EQ(filter.readDataPacket(&packet), kOk) << "block " << lBlock;
        // A block can be shorter than the buffer offered, so only the length that the packet
        // reports is kept. In wellFormedFile the first call stops after the first PCR packet and
        // delivers two packets.
        tsw::append(delivered, tsw::Bytes(block.begin(), block.begin() + packet.getDataLen()));
    }
    return delivered;
}

// getCurPlayTime and getTotalTime, in whole seconds.
std::string playTime(CTsSrcFilter& filter)
{
    std::string strSeconds;
    EXPECT_EQ(filter.getCurPlayTime(strSeconds), kOk);
    return strSeconds;
}
std::string totalTime(CTsSrcFilter& filter)
{
    std::string strSeconds;
    EXPECT_EQ(filter.getTotalTime(strSeconds), kOk);
    return strSeconds;
}

// The span in ms, as the filter tells it when it refuses a jump past its end; -1 when it does not.
int64_t spanOfRefusedJump(CTsSrcFilter& filter)
{
    // The exact span is read from the refusal's log line because getTotalTime gives whole seconds
    // only: a span of 3500 ms would show there as 3. The jump target lies far beyond every file
    // built here.
    static const std::string kEndTime = "-- endtime ";
    EXPECT_EQ(filter.jumpByTime("100000000"), kErrJumpOutOfRange);
    const auto refusals = fake::logLinesContaining(kEndTime);
    if (refusals.empty())
        return -1;
    // The newest refusal is used, so an earlier one in the same test cannot give a stale answer.
    // The number starts right after the marker, and stoll stops at the first character that is not
    // part of it.
    const std::string& strLine = refusals.back().message;
    return std::stoll(strLine.substr(strLine.find(kEndTime) + kEndTime.size()));
}

// ---- successful opens ----

TEST_F(FileLifecycleTest, OpenFindsTheBeginAndEndOfTheFile)
{
    // Times are in ms after the first PCR that counts, positions are byte offsets of packet
    // starts. beginPos and pcrPos differ unless the PAT's packet carries the PCR itself.
    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        int64_t beginPos;  // the first PAT
        int64_t pcrPos;    // the first PCR from there on
        int64_t endTime;
        int64_t endPos;
    };
    // In the third case the stray PCR at 60000 comes before the PAT at 188. Were it taken as the
    // origin, the end would be 2000 - 60000 = -58000 ms instead of 2000.
    const Case cases[] = {
        {"PAT at 376, PCR at 564", wellFormedFile(), 376, 564, 2000, 14 * kPacketSize},
        {"the PAT carries the PCR",
         packets({plains(2), {patWithPcr(kOriginTicks)}, plains(10), {pcrAt(2000)}, plains(2)}), 376, 376, 2000,
         13 * kPacketSize},
        {"a PCR before the first PAT is ignored",
         packets({{pcrAt(60000), patPacket(), plain(), pcrAt(0)}, plains(10), {pcrAt(2000)}, plains(2)}), 188, 564,
         2000, 14 * kPacketSize},
        {"of two PCRs in the last block the later is the end",
         packets({{patPacket(), pcrAt(0)}, plains(10), {pcrAt(1500), plain(), pcrAt(2000)}, plains(2)}), 0, 188, 2000,
         14 * kPacketSize},
        // The walk over the end resynchronises as forward reading does: the
        // cut last packet and the garbage before the PAT hide nothing.
        {"the only PCR, behind a cut last packet",
         tsw::concat({tsw::garbage(2000), packets({{patPacket(), pcrAt(0)}, plains(8)}), tsw::Bytes(100, 0x00)}), 2000,
         2000 + kPacketSize, 0, 2000 + kPacketSize},
        {"the last PCR in the last packet",
         packets({{patPacket(), pcrAt(0)}, plains(10), {pcrAt(1500)}, plains(4), {pcrAt(2000)}}), 0, 188, 2000,
         17 * kPacketSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below expect each log line exactly once and one open handle, so every case
        // needs an empty platform and a filter of its own. The file is added after the reset,
        // which clears it.
        fake::reset();
        CTsSrcFilter filter(tsfix::kTestPort, "lifecycle");
        fake::addMemoryFile(kPath, c.bytes);
        filter.setFilePath(kPath, 0);
        ASSERT_EQ(filter.openDestSource(), kOk);
        EXPECT_NE(testView(filter).state().fileHandle, -1);
        EXPECT_NE(testView(filter).state().workBuffer, nullptr);
        // The begin position bounds backward play; no forward read shows it.
        EXPECT_EQ(testView(filter).state().beginPos, c.beginPos);
        // The open's searches have moved the file pointer about; it must be back on the PAT when
        // the open returns.
        EXPECT_EQ(filePointer(filter), c.beginPos);
        // The clock's origin shows in no time, each counted from it.
        EXPECT_EQ(testView(filter).state().pcrBase, kOriginMs);
        EXPECT_EQ(playTime(filter), "0");
        EXPECT_EQ(totalTime(filter), std::to_string(c.endTime / 1000));
        EXPECT_EQ(spanOfRefusedJump(filter), c.endTime);
        EXPECT_EQ(logCount(kOk, withPort("CTsSrcFilter::getFileLength",
                                         "the length of the file[" + kPath + "] is " + std::to_string(c.bytes.size()))),
                  1u);
        // The "begin pos" in this line is the offset of the first PCR, not the begin position
        // checked above: 564 against 376 in the first case.
        EXPECT_EQ(logCount(kOk, withPort("CTsSrcFilter::readBeginTime", "the begin time of the file[" + kPath +
                                                                            "] is 0, and the begin pos is " +
                                                                            std::to_string(c.pcrPos) + "!")),
                  1u);
        EXPECT_EQ(logCount(kOk, withPort("CTsSrcFilter::readEndTime",
                                         "the end time of the file[" + kPath + "] is " + std::to_string(c.endTime) +
                                             ", and the end pos is " + std::to_string(c.endPos) + "!")),
                  1u);
        const auto success =
            fake::logLinesContaining(withPort("CTsSrcFilter::openDestSource", "Succeed to open file[" + kPath + "]."));
        ASSERT_EQ(success.size(), 1u);
        EXPECT_EQ(success[0].level, 1);
        EXPECT_EQ(fake::openHandles(), 1);
        // Comes after the refused jump on purpose or not, it also shows that the refusal left the
        // read position alone.
        const tsw::Bytes delivered = firstTwoBlocks(filter);
        EXPECT_EQ(delivered, tsfix::slice(c.bytes, c.beginPos, int64_t(delivered.size()))) << "from the first PAT on";
    }
}

TEST_F(FileLifecycleTest, ReleaseForgetsEverythingLearnedFromTheFile)
{
    serve(wellFormedFile());
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // Starting from what the open really left, only four fields are changed, each to a value that
    // differs from its cleared one. Without that, a release that skipped them could still pass.
    CTsSrcFilterTestView::FileState learned = testView(m_filter).fileState();
    learned.m_ulPmtPid = 0x1000;
    learned.m_ulVideoPid = 0x0100;
    learned.m_dlLastFrameTime = 480;
    learned.m_dlStepEndPos = 9400;
    testView(m_filter).givenFileState(learned);
    givenAnchorAndBothEnds(123);
    m_filter.releaseSource();
    expectClosed(m_filter, false);
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, 0);
    EXPECT_EQ(m_filter.isReadEnd(), 0);
    EXPECT_EQ(m_filter.isReadBegin(), 0);
    EXPECT_EQ(testView(m_filter).state().pmtPid, 0u);
    EXPECT_EQ(testView(m_filter).state().videoPid, 0u);
    EXPECT_EQ(testView(m_filter).state().pcrBase, 0);
    // Cleared to -1, not to 0 like the times around it.
    EXPECT_EQ(testView(m_filter).state().lastFrameTime, -1);
    EXPECT_EQ(testView(m_filter).state().stepEndPos, 0);
    EXPECT_EQ(logCount(kOk, withPort("CTsSrcFilter::releaseSource", "have released ts source filter.")), 1u);
}

TEST_F(FileLifecycleTest, SecondFileIsTimedFromItsOwnFirstPcr)
{
    // The second file's clock starts one second below the first file's origin.
    const auto fileFrom = [](uint64_t firstTicks) {
        // The two PCRs are 3500 ms apart, a span with a part of a second, so the whole seconds of
        // getTotalTime (3) and the ms of the refused jump (3500) can be told apart.
        return packets(
            {{patPacket(), pcrPacket(firstTicks)}, plains(10), {pcrPacket(firstTicks + 90 * 3500)}, plains(2)});
    };
    serve(fileFrom(kOriginTicks));
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    m_filter.releaseSource();

    // The origin is now 49,000 ms. If the first file's 50,000 were still in use, this file would
    // begin at -1000 ms instead of 0.
    serve(fileFrom(kOriginTicks - 90 * 1000), "memory/second.ts");
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // The clock's origin shows in no time, each counted from it.
    EXPECT_EQ(testView(m_filter).state().pcrBase, kOriginMs - 1000);
    EXPECT_EQ(logCount(kOk, "the begin time of the file[memory/second.ts] is 0,"), 1u);
    EXPECT_EQ(playTime(m_filter), "0");
    EXPECT_EQ(totalTime(m_filter), "3");
    EXPECT_EQ(spanOfRefusedJump(m_filter), 3500);
    // Zero is the lower edge of the range and has to be accepted in a file opened after another.
    EXPECT_EQ(m_filter.jumpByTime("0"), kOk);
}

// ---- refused and failed opens ----

TEST_F(FileLifecycleTest, MissingFileKeepsThePathAndASecondOpenTriesAgain)
{
    tsw::TempDir dir;
    const std::string strPath = dir.file("later.ts");
    m_filter.setFilePath(strPath, 0);
    EXPECT_EQ(m_filter.openDestSource(), kErrOpenFailed);
    expectClosed(m_filter, true);
    // The open gives up before it asks for the work buffer, so there is nothing to free on this
    // path.
    EXPECT_EQ(fake::callCount(fake::Call::Malloc), 0);
    EXPECT_EQ(logCount(kErrOpenFailed, withPort("CTsSrcFilter::openDestSource",
                                                "Failed to open file[" + strPath + "], system error is 2")),
              1u);

    // The path kept, the second open finds the file without being told it again.
    dir.write("later.ts", wellFormedFile());
    EXPECT_EQ(m_filter.openDestSource(), kOk);
    // The begin position bounds backward play; no forward read shows it.
    EXPECT_EQ(testView(m_filter).state().beginPos, 376);
    // The first read covers the PAT and the first PCR packet, bytes 376 to 752, and the second a
    // whole block, hence two packets plus a block.
    EXPECT_EQ(firstTwoBlocks(m_filter), tsfix::slice(wellFormedFile(), 376, 2 * kPacketSize + kBlockSize));
}

TEST_F(FileLifecycleTest, DirectoryIsNoFile)
{
    tsw::TempDir dir;
    m_filter.setFilePath(dir.path(), 0);
    EXPECT_EQ(m_filter.openDestSource(), kErrOpenFailed);
    expectClosed(m_filter, true);
    // Error 21 is EISDIR on Linux. As with a missing file, the path stays set.
    EXPECT_EQ(logCount(kErrOpenFailed, "Failed to open file[" + dir.path() + "], system error is 21"), 1u);
}

TEST_F(FileLifecycleTest, SecondOpenIsRefusedAndTheFirstStaysIntact)
{
    serve(wellFormedFile());
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // Handle and buffer are noted before the second open, so that equal values afterwards show
    // that neither was replaced.
    const int32_t hFile = testView(m_filter).state().fileHandle;
    const uint8_t* pReadBuf = testView(m_filter).state().workBuffer;
    EXPECT_EQ(m_filter.openDestSource(), kErrAlreadyOpen);
    EXPECT_EQ(testView(m_filter).state().fileHandle, hFile);
    EXPECT_EQ(testView(m_filter).state().workBuffer, pReadBuf);
    EXPECT_EQ(testView(m_filter).state().filePath, kPath);
    EXPECT_EQ(filePointer(m_filter), 376);
    // Still one call: the refusal comes before the platform is asked to open anything.
    EXPECT_EQ(fake::callCount(fake::Call::Open), 1);
    EXPECT_EQ(fake::openHandles(), 1);
    EXPECT_EQ(
        logCount(kErrAlreadyOpen, withPort("CTsSrcFilter::openDestSource", "the file[" + kPath + "] has been opened.")),
        1u);
    EXPECT_EQ(spanOfRefusedJump(m_filter), 2000);
    EXPECT_EQ(firstTwoBlocks(m_filter), tsfix::slice(wellFormedFile(), 376, 2 * kPacketSize + kBlockSize))
        << "from the first PAT";
}

TEST_F(FileLifecycleTest, ReleaseWithoutAFileZeroesTheFileStateAndFlags)
{
    m_filter.setFilePath(kPath, 0);
    // Nothing was opened, so the state is filled by hand with different non-zero values; the
    // current time and the anchor have setters of their own.
    CTsSrcFilterTestView::FileState stale = testView(m_filter).fileState();
    stale.m_dlBeginTime = 1;
    stale.m_dlEndTime = 3;
    stale.m_dlCurPos = 5;
    testView(m_filter).givenFileState(stale);
    testView(m_filter).givenCurTime(2);
    givenAnchorAndBothEnds(4);
    m_filter.releaseSource();
    EXPECT_EQ(testView(m_filter).state().beginTime, 0);
    EXPECT_EQ(testView(m_filter).state().curTime, 0);
    EXPECT_EQ(testView(m_filter).state().endTime, 0);
    EXPECT_EQ(testView(m_filter).state().pacingAnchor, 0);
    EXPECT_EQ(m_filter.isReadEnd(), 0);
    EXPECT_EQ(m_filter.isReadBegin(), 0);
    EXPECT_EQ(testView(m_filter).state().curPos, 0);
    // Without an open file, a release clears times, positions and flags but leaves the path,
    // whereas releasing an open file drops it.
    EXPECT_EQ(testView(m_filter).state().filePath, kPath);
    EXPECT_EQ(fake::callCount(fake::Call::Close), 0);
    const auto lines = fake::logLines();
    // The whole log is compared, so a close message or any other extra line for a file that was
    // never open fails the test.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].message, withPort("CTsSrcFilter::releaseSource", "have released ts source filter."));
}

TEST_F(FileLifecycleTest, FailingCloseIsLoggedAndTheFilterIsClosedAnyway)
{
    serve(wellFormedFile());
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // Armed after the open, so that the release's close is the call that fails. The handle must
    // count as gone all the same, which expectClosed checks.
    fake::failNth(fake::Call::Close, 1, 28);
    m_filter.releaseSource();
    expectClosed(m_filter, false);
    const auto lines = fake::logLinesContaining(
        withPort("CTsSrcFilter::closeFile", "Failed to close file[" + kPath + "], system error is 28"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].code, kLogCloseFailed);
}

TEST_F(FileLifecycleTest, NoMemoryForTheWorkBufferClosesTheFile)
{
    serve(wellFormedFile());
    // By this time the file is already open, so the failure has to close it again. The path goes
    // with it, unlike after a failed open call.
    fake::failNth(fake::Call::Malloc, 1, 12);
    EXPECT_EQ(m_filter.openDestSource(), kErrNoMemory);
    expectClosed(m_filter, false);
    EXPECT_EQ(
        logCount(kErrNoMemory, withPort("CTsSrcFilter::openDestSource", "Failed to malloc memory, system error is 12")),
        1u);
}

TEST_F(FileLifecycleTest, EveryFailingSeekOrReadOfAnOpenLeavesTheFilterClosed)
{
    // Count the calls of a good open first, then fail each one in turn.
    serve(wellFormedFile());
    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // Both counts are taken before anything else touches the file; a helper such as filePointer
    // seeks too and would add to them. They limit the loops below, which repeat this same open.
    const int32_t lSeeks = fake::callCount(fake::Call::Seek);
    const int32_t lReads = fake::callCount(fake::Call::Read);
    m_filter.releaseSource();

    struct Expected
    {
        uint32_t result;
        std::string message;  // the first failure's own line, when it is known here
    };
    // Maps the n-th seek of an open to its outcome. The first three measure the length (current
    // position, end, back to 0) and the last moves to the PAT at 376. Those in between belong to
    // the searches, which report kErrSearchOrClockFailed instead.
    auto seekExpected = [&](int32_t n) -> Expected {
        switch (n) {
        case 1:
            return {kErrSeekFailed, "[CTsSrcFilter::getFileLength] Failed to get the current position of file"};
        case 2:
            return {kErrSeekFailed, "[CTsSrcFilter::getFileLength] Failed to move file point to end of file"};
        case 3:
            return {kErrSeekFailed, "[CTsSrcFilter::getFileLength] Failed to move file point from end of file to "
                                    "dest position[0]"};
        default:
            if (n == lSeeks)
                return {kErrSeekFailed, withPort("CTsSrcFilter::openDestSource",
                                                 "Failed to move point of file[" + kPath + "] to the position[376]")};
            return {kErrSearchOrClockFailed, ""};
        }
    };
    for (const fake::Call eCall : {fake::Call::Seek, fake::Call::Read}) {
        const int32_t lCalls = eCall == fake::Call::Seek ? lSeeks : lReads;
        // Counts from 1, as failNth does, up to and including the last call of a good open.
        for (int32_t n = 1; n <= lCalls; ++n) {
            SCOPED_TRACE(std::string(eCall == fake::Call::Seek ? "seek " : "read ") + std::to_string(n));
            fake::reset();
            CTsSrcFilter filter(tsfix::kTestPort, "lifecycle");
            fake::addMemoryFile(kPath, wellFormedFile());
            filter.setFilePath(kPath, 0);
            fake::failNth(eCall, n, 28);
            const Expected expected =
                eCall == fake::Call::Seek ? seekExpected(n) : Expected{kErrSearchOrClockFailed, ""};
            EXPECT_EQ(filter.openDestSource(), expected.result);
            expectClosed(filter, false);
            if (!expected.message.empty()) {
                EXPECT_EQ(logCount(kErrSeekFailed, expected.message), 1u);
            }
            if (expected.result == kErrSearchOrClockFailed) {
                // The sum must be 1: a failing search is reported for the begin time or for the
                // end time, depending on how far the open got, and never for both.
                EXPECT_EQ(fake::logLinesContaining("Failed to read begin time of file[" + kPath + "].").size() +
                              fake::logLinesContaining("Failed to read end time of file[" + kPath + "].").size(),
                          1u);
            }
        }
    }
}

// ---- bad input ----

TEST_F(FileLifecycleTest, BadInputIsRefusedWith14416AndTheFilterClosed)
{
    const tsw::Bytes aPat = bytesOf({patPacket()});
    std::string strText;
    // The line must stay free of a capital G, whose code 0x47 is the sync byte. The text grows to
    // at least 12,000 bytes, more than one region.
    while (strText.size() < 12000)
        strText += "Not a transport stream, just a line of text that goes on and on.\n";
    const tsw::Programme programme = tsw::buildProgramme({});

    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        // Every case returns the same code, so this text is what shows which step gave up. Only
        // the file with a PAT and no PCR gets past the PAT search.
        const char* firstFailure;  // the line of the step that gave up
    };
    const Case cases[] = {
        {"empty file", {}, "Failed to get the position of the Ts packet whose payload is PAT table"},
        {"187 bytes", tsw::Bytes(aPat.begin(), aPat.begin() + 187),
         "Failed to get the position of the Ts packet whose payload is PAT table"},
        {"text without a sync byte", tsw::Bytes(strText.begin(), strText.end()),
         "Failed to get the position of the Ts packet whose payload is PAT table"},
        {"M2TS, 192-byte packets", asM2ts(programme.bytes),
         "Failed to get the position of the Ts packet whose payload is PAT table"},
        {"a PAT and no PCR", packets({{patPacket()}, plains(20)}), "Failed to get PCR, the file is"},
        {"PCRs and no PAT", packets({{pcrAt(0)}, plains(10), {pcrAt(1000)}}),
         "Failed to get the position of the Ts packet whose payload is PAT table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        CTsSrcFilter filter(tsfix::kTestPort, "lifecycle");
        fake::addMemoryFile(kPath, c.bytes);
        filter.setFilePath(kPath, 0);
        EXPECT_EQ(filter.openDestSource(), kErrSearchOrClockFailed);
        expectClosed(filter, false);
        EXPECT_EQ(fake::logLinesContaining(c.firstFailure).size(), 1u);
    }
}

TEST_F(FileLifecycleTest, GarbageLongerThanARegionBetweenProgrammesIsSteppedOver)
{
    tsw::ProgrammeRecipe first;
    first.packets = 100;
    tsw::ProgrammeRecipe second = first;
    // The second programme's clock starts 10 s, or 900,000 ticks, after the first one's, so the
    // end time shows whether the search found a PCR beyond the garbage.
    second.firstPcrBase = first.firstPcrBase + 90 * 10000;
    second.pcrPhase = 7;  // a PCR in the last block
    const tsw::Programme a = tsw::buildProgramme(first);
    const tsw::Programme b = tsw::buildProgramme(second);
    // Guards the set-up: 95 packets are 17,860 of the 18,800 bytes, so the last PCR lies within
    // the last five packets.
    ASSERT_GE(b.index.pcrs.back().offset, 95 * tsw::kPacketSize);
    serve(tsw::concat({a.bytes, tsw::garbage(12000), b.bytes}));

    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // The begin position bounds backward play; no forward read shows it.
    EXPECT_EQ(testView(m_filter).state().beginPos, 0);
    // Each base is cut to whole ms before subtracting. Dividing the difference can give another
    // result: bases 180 and 89 give 2 - 0 = 2, but 91 / 90 is 1.
    const int64_t dlEndTime = int64_t(b.index.pcrs.back().base / 90) - int64_t(first.firstPcrBase / 90);
    EXPECT_EQ(spanOfRefusedJump(m_filter), dlEndTime);

    // Reading on from the begin position: one failure at the garbage, and
    // every byte of both programmes, in order.
    tsw::Bytes delivered;
    uint8_t block[kBlockSize];
    uint32_t ulLen = 0;
    uint32_t ulResult = kOk;
    size_t failures = 0;
    int64_t dlPos = testView(m_filter).state().curPos;
    // Calls the reader directly instead of readDataPacket. A failed call does not end the loop,
    // since the next one has to carry on in the second programme; any third result stops the test.
    while ((ulResult = readerOf(m_filter).syncRead(dlPos, block, ulLen)) != kEndOfFile) {
        ASSERT_TRUE(ulResult == kOk || ulResult == kErrSearchOrClockFailed) << ulResult;
        if (ulResult == kOk)
            delivered.insert(delivered.end(), block, block + ulLen);
        else
            ++failures;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(delivered == tsw::concat({a.bytes, b.bytes}));
}

TEST_F(FileLifecycleTest, TruncatedLastPacketStillOpens)
{
    const tsw::Programme programme = tsw::buildProgramme({});
    // With 500 whole packets the cut one starts at byte 94,000, exactly where a packet is due, so
    // only its missing end tells it apart.
    ASSERT_EQ(programme.bytes.size(), 500 * tsw::kPacketSize);
    // The PCR field lies near the start of a packet and is complete within the 100 bytes kept. At
    // one hour, it would show plainly in the span if it were taken.
    const tsw::Packet cut = pcrPacket(90ull * 3600000);  // a PCR that the end search must not take
    serve(tsw::concat({programme.bytes, tsw::Bytes(cut.begin(), cut.begin() + 100)}));

    ASSERT_EQ(m_filter.openDestSource(), kOk);
    // The end is the last PCR of a whole packet, wherever the block grid of a
    // backward read would fall; the cut packet's PCR is not taken.
    const int64_t dlOrigin = int64_t(programme.index.pcrs.front().base / 90);
    const int64_t dlEndTime = int64_t(programme.index.pcrs.back().base / 90) - dlOrigin;
    EXPECT_EQ(spanOfRefusedJump(m_filter), dlEndTime);
    // The begin position bounds backward play; no forward read shows it.
    EXPECT_EQ(testView(m_filter).state().beginPos, 0);
}

}  // namespace
