// PAT and PCR searches: where they leave the position and the file pointer,
// what they do at either end of the file, the search limit, and the closed
// filter.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "filter_fixture.h"

using namespace ts;
using tsfix::attachMemoryFile;
using tsfix::bytesOf;
using tsfix::filePointer;
using tsfix::logCount;
using tsfix::patPacket;
using tsfix::payloadPacket;
using tsfix::pcrPacket;

namespace {

// These tests drive the filter's four searches, forward and backward for PAT and for PCR, over
// small streams built in memory. A test opens its bytes on m_filter, sets m_dlPos as the entry
// position and passes it by reference, so the same variable then shows where the search left off.
// The checks compare it with the file pointer, the returned time, the result code and the log.
// Forward searches also need the file pointer moved to the entry first, which startForwardAt does.
// A derived fixture swaps the in-memory bytes for a generated file long enough to run into the
// search limit.
const std::string kPath = "memory/search.ts";

// count payload packets of PID 0x0100 with the given packets put at their indexes.
tsw::Bytes packetsWith(size_t count, std::initializer_list<std::pair<size_t, tsw::Packet>> placed)
{
    std::vector<tsw::Packet> packets(count, payloadPacket(0x0100));
    // An index has to be below count, since operator[] does not check it. If an index is given
    // twice, the later packet wins.
    for (const auto& [index, packet] : placed)
        packets[index] = packet;
    return bytesOf(packets);
}

class SearchTest : public tsfix::PlatformTest
{
protected:
    // A fatal assertion returns only from the function it is in, so callers wrap this helper in
    // ASSERT_NO_FATAL_FAILURE again to stop the test itself.
    void open(const tsw::Bytes& bytes) { ASSERT_NO_FATAL_FAILURE(attachMemoryFile(m_filter, kPath, bytes)); }

    // Forward searches start with the position on the file pointer.
    void startForwardAt(int64_t dlPos)
    {
        // Seeks from the start of the file, so the offset returned must equal dlPos. The searches
        // take the position from m_dlPos, which is set only once the pointer is there.
        ASSERT_EQ(VELT_llseek(testView(m_filter).state().fileHandle, dlPos, 0), dlPos);
        m_dlPos = dlPos;
    }

    CTsSrcFilter m_filter{tsfix::kTestPort, "search"};
    int64_t m_dlPos = 0;
};

TEST_F(SearchTest, ForwardPatSearchFromAPatStaysThere)
{
    const tsw::Programme programme = tsw::buildProgramme({});
    // The test uses the second PAT as an entry and the third as a result, so the programme must
    // hold at least three.
    ASSERT_GE(programme.index.patOffsets.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(open(programme.bytes));
    const int64_t dlSecondPat = int64_t(programme.index.patOffsets[1]);

    ASSERT_NO_FATAL_FAILURE(startForwardAt(dlSecondPat));
    EXPECT_EQ(readerOf(m_filter).searchPat(m_dlPos), kOk);
    EXPECT_EQ(m_dlPos, dlSecondPat);
    EXPECT_EQ(filePointer(m_filter), dlSecondPat);

    // One packet further on, the second PAT lies behind the entry, so the search has to move on to
    // the third.
    ASSERT_NO_FATAL_FAILURE(startForwardAt(dlSecondPat + kPacketSize));
    EXPECT_EQ(readerOf(m_filter).searchPat(m_dlPos), kOk);
    EXPECT_EQ(m_dlPos, int64_t(programme.index.patOffsets[2]));
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(SearchTest, ForwardPcrSearchFindsThePcrInTheThirdPacketOfTheBlock)
{
    // The filter's clock has its origin at 10 s; the PCR is at 12.5 s.
    ASSERT_NO_FATAL_FAILURE(open(packetsWith(15, {{2, pcrPacket(90 * 5000)}, {7, pcrPacket(90 * 12500)}})));
    // The state is copied, changed in one field and handed back, which keeps what opening the file
    // put in the other fields.
    CTsSrcFilterTestView::FileState file = testView(m_filter).fileState();
    file.m_dlPcrBase = 10000;
    testView(m_filter).givenFileState(file);
    int64_t dlTime = -1;
    // Starting at packet 5 leaves the 5 s PCR in packet 2 behind. The one in packet 7 is two
    // packets into the block, hence 2 * 188 = 376 bytes past the entry.
    ASSERT_NO_FATAL_FAILURE(startForwardAt(5 * kPacketSize));
    EXPECT_EQ(readerOf(m_filter).searchPcr(m_dlPos, dlTime), kOk);
    EXPECT_EQ(m_dlPos, 5 * kPacketSize + 376);
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
    // The time is relative to the clock's origin: 90 * 12500 ticks at 90 kHz are 12500 ms, less
    // the base of 10000 gives 2500.
    EXPECT_EQ(dlTime, 2500);
}

TEST_F(SearchTest, ForwardPcrSearchReadsOnPastBlocksWithoutAPcr)
{
    ASSERT_NO_FATAL_FAILURE(open(packetsWith(30, {{23, pcrPacket(90 * 4000)}})));
    int64_t dlTime = -1;
    ASSERT_NO_FATAL_FAILURE(startForwardAt(0));
    EXPECT_EQ(readerOf(m_filter).searchPcr(m_dlPos, dlTime), kOk);
    // With five packets to a block, packet 23 is in the fifth block read, so four blocks without a
    // PCR are passed first.
    EXPECT_EQ(m_dlPos, 23 * kPacketSize);
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
    EXPECT_EQ(dlTime, 4000);
}

TEST_F(SearchTest, BackwardPatSearchTakesTheFirstPatOfTheNearestBlock)
{
    // The block before 1880 holds PATs in its first and fourth packets.
    ASSERT_NO_FATAL_FAILURE(open(packetsWith(15, {{5, patPacket()}, {8, patPacket()}})));
    // No seek is needed here: unlike the forward tests, the backward ones set only the position.
    m_dlPos = 10 * kPacketSize;
    EXPECT_EQ(readerOf(m_filter).backSearchPat(m_dlPos), kOk);
    // Packet 8 is closer to the entry, but within a block the scan runs forward, so packet 5 is
    // taken.
    EXPECT_EQ(m_dlPos, 5 * kPacketSize);
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
}

TEST_F(SearchTest, BackwardPcrSearchTakesTheFirstPcrOfTheNearestBlockWithOne)
{
    ASSERT_NO_FATAL_FAILURE(
        open(packetsWith(20, {{1, pcrPacket(90 * 1000)}, {11, pcrPacket(90 * 3000)}, {13, pcrPacket(90 * 4000)}})));
    // The search starts at the end of the file. Packets 15 to 19 hold no PCR, so it steps back to
    // packets 10 to 14, where packet 11 comes before packet 13.
    m_dlPos = 20 * kPacketSize;
    int64_t dlTime = -1;
    EXPECT_EQ(readerOf(m_filter).backSearchPcr(m_dlPos, dlTime), kOk);
    EXPECT_EQ(m_dlPos, 11 * kPacketSize);
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
    EXPECT_EQ(dlTime, 3000);
}

TEST_F(SearchTest, ForwardPatSearchAtTheEndRestoresTheEntryAndABackwardSearchGoesOn)
{
    const tsw::Programme programme = tsw::buildProgramme({});
    ASSERT_NO_FATAL_FAILURE(open(programme.bytes));
    const int64_t dlLastPat = int64_t(programme.index.patOffsets.back());
    // Past the last PAT there is nothing for a forward search to find, while a backward search
    // from the same place still has that PAT behind it.
    const int64_t dlEntry = dlLastPat + 3 * kPacketSize;

    ASSERT_NO_FATAL_FAILURE(startForwardAt(dlEntry));
    EXPECT_EQ(readerOf(m_filter).searchPat(m_dlPos), kEndOfFile);
    EXPECT_EQ(m_dlPos, dlEntry);
    EXPECT_EQ(filePointer(m_filter), dlEntry);
    // The synchronizer's line, then the search's own, both with the code.
    EXPECT_EQ(logCount(kEndOfFile, "[CTsSrcFilter::syncRead] The " + kPath + " file has read to end!"), 1u);
    const auto lines = fake::logLinesContaining("[CTsSrcFilter::searchPat] Failed to synchronize and read data!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].code, kEndOfFile);

    // This call reuses m_dlPos as the failed search left it, so it depends on the entry having
    // been restored.
    EXPECT_EQ(readerOf(m_filter).backSearchPat(m_dlPos), kOk);
    EXPECT_EQ(m_dlPos, dlLastPat);
    EXPECT_EQ(filePointer(m_filter), dlLastPat);
}

TEST_F(SearchTest, PcrSearchesFailingAtEitherEndLeaveTheTimeAlone)
{
    ASSERT_NO_FATAL_FAILURE(open(packetsWith(12, {})));
    // The start offset, start time and current time all differ from the values the searches are
    // given, so the checks below can tell a reset to the file's start from a value left alone.
    testView(m_filter).givenFileStart(376, 5000);
    testView(m_filter).givenCurTime(8000);

    int64_t dlTime = 4242;
    ASSERT_NO_FATAL_FAILURE(startForwardAt(0));
    EXPECT_EQ(readerOf(m_filter).searchPcr(m_dlPos, dlTime), kEndOfFile);
    EXPECT_EQ(dlTime, 4242);
    EXPECT_EQ(m_dlPos, 12 * kPacketSize) << "only searchPat puts the position back";
    EXPECT_EQ(logCount(kEndOfFile, "[CTsSrcFilter::searchPcr] Failed to synchronize and read data!"), 1u);

    // Within the first 188 bytes a backward search is at the beginning at once.
    const int32_t lReadsBefore = fake::callCount(fake::Call::Read);
    m_dlPos = 100;
    EXPECT_EQ(readerOf(m_filter).backSearchPcr(m_dlPos, dlTime), kBeginOfFile);
    EXPECT_EQ(fake::callCount(fake::Call::Read), lReadsBefore);
    // The position goes to the file's start as set above, 376, and not to offset 0, even though
    // that is ahead of the entry at 100. The current time goes back to 5000 with it, but the
    // caller's dlTime is not written.
    EXPECT_EQ(m_dlPos, 376);
    EXPECT_EQ(filePointer(m_filter), 376);
    EXPECT_EQ(testView(m_filter).state().curTime, 5000);
    EXPECT_EQ(dlTime, 4242);
    EXPECT_EQ(logCount(kBeginOfFile, "[CTsSrcFilter::backSearchPcr] Failed to synchronize and read data backward!"),
              1u);
}

TEST_F(SearchTest, SeekFailuresAreReportedWith14411)
{
    const tsw::Programme programme = tsw::buildProgramme({});
    ASSERT_NO_FATAL_FAILURE(open(programme.bytes));
    const int64_t dlLastPat = int64_t(programme.index.patOffsets.back());
    const int64_t dlEntry = dlLastPat + 3 * kPacketSize;
    const std::string seekTo = "Failed to move point of file[" + kPath + "] to dest position[";

    // The move to the packet found.
    ASSERT_NO_FATAL_FAILURE(startForwardAt(kPacketSize));
    // The failure is armed after startForwardAt, whose own seek would otherwise use it up. The 28
    // is the system error that the log line must repeat.
    fake::failNth(fake::Call::Seek, 1, 28);
    EXPECT_EQ(readerOf(m_filter).searchPat(m_dlPos), kErrSeekFailed);
    const int64_t dlSecondPat = int64_t(programme.index.patOffsets[1]);
    // The position already names the PAT found when the seek fails, so on this error it no longer
    // agrees with the file pointer.
    EXPECT_EQ(m_dlPos, dlSecondPat);
    EXPECT_EQ(logCount(kErrSeekFailed,
                       "[CTsSrcFilter::searchPat] " + seekTo + std::to_string(dlSecondPat) + "], system error is 28"),
              1u);

    // searchPat's move back to the entry after the end of the file: the
    // position stays where the synchronizer left it.
    fake::clearLog();
    ASSERT_NO_FATAL_FAILURE(startForwardAt(dlEntry));
    fake::failNth(fake::Call::Seek, 1, 28);
    EXPECT_EQ(readerOf(m_filter).searchPat(m_dlPos), kErrSeekFailed);
    // The synchronizer had moved the position to the end of the file, and the entry is put back
    // only if the seek succeeds.
    EXPECT_EQ(m_dlPos, int64_t(programme.bytes.size()));
    EXPECT_EQ(logCount(kErrSeekFailed,
                       "[CTsSrcFilter::searchPat] " + seekTo + std::to_string(dlEntry) + "], system error is 28"),
              1u);
}

TEST_F(SearchTest, ClosedFilterRefusesEverySearchAndTouchesNothing)
{
    struct Case
    {
        const char* name;
        // One signature serves all four searches so that they fit in one table. The lambdas
        // capture nothing and so convert to plain function pointers; the PAT entries ignore the
        // time argument.
        uint32_t (*search)(CTsSrcFilter&, int64_t&, int64_t&);
        const char* message;
    };
    const Case cases[] = {
        {"searchPcr",
         [](CTsSrcFilter& f, int64_t& p, int64_t& t) {
             return readerOf(f).searchPcr(p, t);
         },
         "[CTsSrcFilter::searchPcr] File hasn't been opened before search PCR."},
        {"backSearchPcr",
         [](CTsSrcFilter& f, int64_t& p, int64_t& t) {
             return readerOf(f).backSearchPcr(p, t);
         },
         "[CTsSrcFilter::backSearchPcr] File hasn't been opened before search PCR backward."},
        {"searchPat",
         [](CTsSrcFilter& f, int64_t& p, int64_t&) {
             return readerOf(f).searchPat(p);
         },
         "[CTsSrcFilter::searchPat] File hasn't been opened before search PAT."},
        {"backSearchPat",
         [](CTsSrcFilter& f, int64_t& p, int64_t&) {
             return readerOf(f).backSearchPat(p);
         },
         "[CTsSrcFilter::backSearchPat] File hasn't been opened before search PAT backward."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::clearLog();
        // Arbitrary non-zero values, so that a search that cleared or overwrote its arguments
        // would show.
        int64_t dlPos = 1880;
        int64_t dlTime = 4242;
        EXPECT_EQ(c.search(m_filter, dlPos, dlTime), kErrNotOpen);
        EXPECT_EQ(dlPos, 1880);
        EXPECT_EQ(dlTime, 4242);
        EXPECT_EQ(logCount(kErrNotOpen, c.message), 1u);
        EXPECT_EQ(fake::logLines().size(), 1u);
    }
    // The counts cover the whole loop: none of the four refusals got as far as the file.
    EXPECT_EQ(fake::callCount(fake::Call::Read), 0);
    EXPECT_EQ(fake::callCount(fake::Call::Seek), 0);
}

// ---- the search limit ----

// A generated file of null packets, big enough for a search to pass its limit.
class SearchLimitTest : public SearchTest
{
protected:
    // The ten spare blocks make sure that a search stops at its limit and not at the end or
    // beginning of the file.
    static constexpr int64_t kFileSize = kSearchLimit + 10 * kBlockSize;

    void openGenerated()
    {
        const tsw::Packet null = tsw::nullPacket();
        // The packet is captured by value because the generator is still called after
        // openGenerated has returned.
        fake::addGeneratedFile(kPath, kFileSize, [null](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
            while (ulCount > 0) {
                // A read may start and end inside a packet, so each pass copies up to the next
                // packet boundary. For offset 200 and count 300, ulAt is 12 and the first run 176
                // bytes; the next starts at 376 with ulAt 0 and copies the remaining 124.
                const auto ulAt = uint32_t(dlOffset % kPacketSize);
                const uint32_t ulRun = std::min(ulCount, uint32_t(kPacketSize) - ulAt);
                std::memcpy(pOut, null.data() + ulAt, ulRun);
                pOut += ulRun;
                dlOffset += ulRun;
                ulCount -= ulRun;
            }
        });
        ASSERT_NO_FATAL_FAILURE(tsfix::attachFile(m_filter, kPath));
    }
};

TEST_F(SearchLimitTest, ForwardPcrSearchGivesUpAfter200001BlocksWithoutAPcr)
{
    ASSERT_NO_FATAL_FAILURE(openGenerated());
    int64_t dlTime = 4242;
    EXPECT_EQ(readerOf(m_filter).searchPcr(m_dlPos, dlTime), kErrSearchOrClockFailed);
    // A search that has gone exactly kSearchLimit, which is 200000 blocks, still reads on; the
    // block that takes it past the limit is the last. That makes 200001 reads, with nine blocks of
    // the file still ahead.
    EXPECT_EQ(m_dlPos, kSearchLimit + kBlockSize);
    EXPECT_EQ(fake::callCount(fake::Call::Read), 200001);
    EXPECT_EQ(dlTime, 4242);
    EXPECT_EQ(logCount(kErrSearchOrClockFailed,
                       "[CTsSrcFilter::searchPcr] Cann't find PCR in file, the file is destroyed or "
                       "isn't standard ts file!"),
              1u);
}

TEST_F(SearchLimitTest, BackwardPatSearchGivesUpAfter200001BlocksWithoutAPat)
{
    ASSERT_NO_FATAL_FAILURE(openGenerated());
    m_dlPos = kFileSize;
    EXPECT_EQ(readerOf(m_filter).backSearchPat(m_dlPos), kErrSearchOrClockFailed);
    // The same distance counted back from the end: of the ten spare blocks one is used, so the
    // search stops nine blocks short of the beginning.
    EXPECT_EQ(m_dlPos, kFileSize - kSearchLimit - kBlockSize);
    EXPECT_EQ(logCount(kErrSearchOrClockFailed, "[CTsSrcFilter::backSearchPat] Cann't find PAT in file, the file is "
                                                "destroyed or isn't standard ts file!"),
              1u);
    // A single line in the log also shows that the search did not report reaching the beginning of
    // the file.
    EXPECT_EQ(fake::logLines().size(), 1u);
}

}  // namespace
