// The packet synchronizer: sync triples, forward and backward blocks, and the
// resynchronisation around damaged data, with exact positions and log lines.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"

using namespace ts;
using tsfix::attachMemoryFile;
using tsfix::filePointer;
using tsfix::logCount;
using tsfix::slice;

namespace {

const std::string kPath = "memory/sync.ts";

// Packets that differ from each other (PID, counter and payload follow the
// index), so a block read back shows where in the file it came from. None of
// their bytes after the sync byte can form a sync triple.
tsw::Bytes cleanPackets(size_t count, size_t firstIndex = 0)
{
    tsw::Bytes out;
    for (size_t i = firstIndex; i < firstIndex + count; ++i) {
        tsw::PacketRecipe recipe;
        recipe.pid = uint16_t(0x100 + (i & 0xFF));
        recipe.continuityCounter = uint8_t(i & 0x0F);
        recipe.payloadPadding = uint8_t(i);
        tsw::append(out, tsw::makePacket(recipe));
    }
    return out;
}

// Five packets whose packet at damagedIndex has lost its sync byte.
tsw::Bytes damagedBlock(size_t damagedIndex, size_t firstIndex = 0)
{
    tsw::Bytes out = cleanPackets(kBlockPackets, firstIndex);
    out[damagedIndex * kPacketSize] = 0x00;
    return out;
}

class SyncTest : public tsfix::PlatformTest
{
protected:
    void open(const tsw::Bytes& bytes)
    {
        m_bytes = bytes;
        ASSERT_NO_FATAL_FAILURE(attachMemoryFile(m_filter, kPath, bytes));
        // The length an open measures: a short read within it is the file's end.
        CTsSrcFilterTestView::FileState file = testView(m_filter).fileState();
        file.m_dlFileLength = int64_t(bytes.size());
        file.m_dlOpenLength = file.m_dlFileLength;
        testView(m_filter).givenFileState(file);
    }

    // A successful forward read: the block is the file's bytes before the
    // position, and the position is the file pointer.
    void expectForwardBlock(int64_t dlExpectedStart, uint32_t ulExpectedLen)
    {
        uint32_t ulLen = 0;
        ASSERT_EQ(readerOf(m_filter).syncRead(m_dlPos, m_block, ulLen), kOk);
        ASSERT_EQ(ulLen, ulExpectedLen);
        EXPECT_EQ(m_dlPos, dlExpectedStart + ulExpectedLen);
        EXPECT_EQ(filePointer(m_filter), m_dlPos);
        EXPECT_EQ(tsw::Bytes(m_block, m_block + ulLen), slice(m_bytes, dlExpectedStart, ulLen));
    }

    // A successful backward read: the block starts at the position, where the
    // file pointer stands too.
    void expectBackwardBlock(int64_t dlExpectedStart, uint32_t ulExpectedLen)
    {
        uint32_t ulLen = 0;
        ASSERT_EQ(readerOf(m_filter).backSyncRead(m_dlPos, m_block, ulLen), kOk);
        ASSERT_EQ(ulLen, ulExpectedLen);
        EXPECT_EQ(m_dlPos, dlExpectedStart);
        EXPECT_EQ(filePointer(m_filter), m_dlPos);
        EXPECT_EQ(tsw::Bytes(m_block, m_block + ulLen), slice(m_bytes, dlExpectedStart, ulLen));
    }

    // Backward reads start from a boundary; the file pointer does not matter.
    void startBackwardAt(int64_t dlPos) { m_dlPos = dlPos; }

    CTsSrcFilter m_filter{tsfix::kTestPort, "sync"};
    tsw::Bytes m_bytes;
    int64_t m_dlPos = 0;
    uint8_t m_block[kBlockSize] = {};
};

// ---- findSyncPos ----

struct TripleCase
{
    const char* name;
    int32_t count;
    std::vector<int32_t> syncAt;  // offsets that hold 0x47; every other byte is 0
    uint32_t result;
    uint32_t offset;  // expected offset; kUnwritten when it must stay untouched
};

constexpr uint32_t kUnwritten = 0xDEADBEEF;

TEST_F(SyncTest, FindSyncPosExaminesOnlyOffsetsBelowCountMinus564)
{
    const TripleCase cases[] = {
        {"564 bytes: too short to search", 564, {0, 188, 376}, kNoSyncTriple, kUnwritten},
        {"565 bytes: offset 0 found", 565, {0, 188, 376}, kOk, 0},
        {"565 bytes: offset 1 not examined", 565, {1, 189, 377}, kNoSyncTriple, 0},
        {"940 bytes: offset 375 is the last examined", 940, {375, 563, 751}, kOk, 375},
        {"940 bytes: offset 376 not examined", 940, {376, 564, 752}, kNoSyncTriple, 0},
        {"two sync bytes are no triple", 940, {10, 198, 387}, kNoSyncTriple, 0},
        {"the lowest triple wins", 940, {5, 100, 193, 288, 381, 476}, kOk, 5},
    };
    for (const TripleCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(size_t(c.count), 0);
        for (int32_t at : c.syncAt)
            bytes[size_t(at)] = kSyncByte;
        uint32_t ulOffset = kUnwritten;
        EXPECT_EQ(ts::findSyncPos(bytes.data(), c.count, ulOffset), c.result);
        EXPECT_EQ(ulOffset, c.offset);
    }
}

// ---- forward ----

TEST_F(SyncTest, CleanFileReadsInBlocksUntilEndOfFile)
{
    ASSERT_NO_FATAL_FAILURE(open(cleanPackets(10 * kBlockPackets)));
    for (int32_t i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(expectForwardBlock(int64_t(i) * kBlockSize, kBlockSize));
    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).syncRead(m_dlPos, m_block, ulLen), kEndOfFile);
    EXPECT_EQ(m_dlPos, 10 * kBlockSize);
    EXPECT_EQ(logCount(kEndOfFile, "[CTsSrcFilter::syncRead] The " + kPath + " file has read to end!"), 1u);
}

struct TailCase
{
    const char* name;
    tsw::Bytes tail;     // after one whole block
    uint32_t lastBlock;  // 0: the tail is the end of the file at once
};

class LastBlockTest : public SyncTest, public ::testing::WithParamInterface<TailCase>
{
};

TEST_P(LastBlockTest, LastBlockOfTheFileMayBeShort)
{
    const TailCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(tsw::concat({cleanPackets(kBlockPackets), c.tail})));
    ASSERT_NO_FATAL_FAILURE(expectForwardBlock(0, kBlockSize));
    if (c.lastBlock != 0) {
        ASSERT_NO_FATAL_FAILURE(expectForwardBlock(kBlockSize, c.lastBlock));
    }
    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).syncRead(m_dlPos, m_block, ulLen), kEndOfFile);
    EXPECT_EQ(m_dlPos, int64_t(m_bytes.size())) << "the bytes read at the end count";
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
}

// 600 bytes: three packets tested, the 36 bytes of a partial one delivered untested.
INSTANTIATE_TEST_SUITE_P(Tails, LastBlockTest,
                         ::testing::Values(TailCase{"600 bytes", tsw::concat({cleanPackets(3, 5), tsw::garbage(36)}),
                                                    600},
                                           TailCase{"one packet", cleanPackets(1, 5), 188},
                                           TailCase{"fewer than 188 bytes", tsw::garbage(100), 0}),
                         [](const ::testing::TestParamInfo<TailCase>& tail) {
                             std::string name = tail.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(SyncTest, DamagedBlockIsDroppedAndReadingResumesAtTheNextTriple)
{
    // The fourth packet is bad: its three good predecessors go too. Sync comes
    // back 100 bytes into the region after the block.
    ASSERT_NO_FATAL_FAILURE(open(tsw::concat({damagedBlock(3), tsw::garbage(100), cleanPackets(10, 5)})));
    ASSERT_NO_FATAL_FAILURE(expectForwardBlock(kBlockSize + 100, kBlockSize));
    ASSERT_NO_FATAL_FAILURE(expectForwardBlock(2 * kBlockSize + 100, kBlockSize));
}

TEST_F(SyncTest, FullRegionWithoutTripleFailsAndTheNextCallGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(
        open(tsw::concat({damagedBlock(3), tsw::garbage(size_t(kRegionSize)), cleanPackets(10, 5)})));
    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).syncRead(m_dlPos, m_block, ulLen), kErrSearchOrClockFailed);
    EXPECT_EQ(m_dlPos, kBlockSize + kRegionSize);
    EXPECT_EQ(filePointer(m_filter), m_dlPos);
    EXPECT_EQ(logCount(kErrSearchOrClockFailed,
                       "[CTsSrcFilter::syncRead] Cann't find synchronous byte in file, the file is "
                       "destroyed or isn't ts file!"),
              1u);
    ASSERT_NO_FATAL_FAILURE(expectForwardBlock(kBlockSize + kRegionSize, kBlockSize));
}

TEST_F(SyncTest, DamageRunningToTheEndOfTheFileIsEndOfFile)
{
    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        int64_t endPos;
    };
    const Case cases[] = {
        {"short region without triple", tsw::concat({damagedBlock(0), tsw::garbage(2000)}), kBlockSize + 2000},
        {"damaged last block, empty region", damagedBlock(4), kBlockSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        CTsSrcFilter filter(tsfix::kTestPort, "sync");
        ASSERT_NO_FATAL_FAILURE(attachMemoryFile(filter, kPath, c.bytes));
        int64_t dlPos = 0;
        uint32_t ulLen = 0;
        EXPECT_EQ(readerOf(filter).syncRead(dlPos, m_block, ulLen), kEndOfFile);
        EXPECT_EQ(dlPos, c.endPos);
        EXPECT_EQ(filePointer(filter), c.endPos);
        EXPECT_EQ(logCount(kEndOfFile, "file has read to end!"), 1u);
    }
}

// ---- backward ----

TEST_F(SyncTest, BackwardWalkReachesTheBeginningAndResetsTheCurrentTime)
{
    ASSERT_NO_FATAL_FAILURE(open(cleanPackets(10)));
    testView(m_filter).givenFileStart(376, 4000);
    testView(m_filter).givenCurTime(9000);
    startBackwardAt(10 * kPacketSize);
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(kBlockSize, kBlockSize));
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(0, kBlockSize));
    EXPECT_EQ(testView(m_filter).state().curTime, 9000) << "only the start of the file resets the time";

    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).backSyncRead(m_dlPos, m_block, ulLen), kBeginOfFile);
    EXPECT_EQ(m_dlPos, 376);
    EXPECT_EQ(filePointer(m_filter), 376);
    EXPECT_EQ(testView(m_filter).state().curTime, 4000);
    EXPECT_EQ(logCount(kBeginOfFile,
                       "[CTsSrcFilter::backSyncRead] The " + kPath + " file has read to the beginning backward!"),
              1u);
}

TEST_F(SyncTest, BackwardFirstBlockIsShortAndTestsOnlyItsWholePackets)
{
    // Bytes 376 to 500 are no packet; only whole packets are tested.
    ASSERT_NO_FATAL_FAILURE(open(tsw::concat({cleanPackets(2), tsw::garbage(124), cleanPackets(3, 2)})));
    for (const int64_t dlFrom : {int64_t(500), int64_t(188)}) {
        SCOPED_TRACE(dlFrom);
        startBackwardAt(dlFrom);
        ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(0, uint32_t(dlFrom)));
        uint32_t ulLen = 0;
        EXPECT_EQ(readerOf(m_filter).backSyncRead(m_dlPos, m_block, ulLen), kBeginOfFile);
    }
    startBackwardAt(187);
    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).backSyncRead(m_dlPos, m_block, ulLen), kBeginOfFile);
}

TEST_F(SyncTest, BackwardOntoDamageSkipsToTheBlockBeforeTheNearestTriple)
{
    // Twenty clean packets, then a damaged block at S = 3760, then clean ones.
    const int64_t dlDamaged = 20 * kPacketSize;
    ASSERT_NO_FATAL_FAILURE(open(tsw::concat({cleanPackets(20), damagedBlock(2, 20), cleanPackets(5, 25)})));
    startBackwardAt(dlDamaged + kBlockSize);
    // The first window already holds a triple at S - 940; the block returned
    // ends there, so the five clean packets before S are skipped.
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(dlDamaged - 2 * kBlockSize, kBlockSize));
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(dlDamaged - 3 * kBlockSize, kBlockSize));
}

TEST_F(SyncTest, BackwardOntoDamageNearTheStartIsTheBeginning)
{
    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        int64_t damagedAt;  // the start of the damaged block where the walk stops
        const char* message;
    };
    const Case cases[] = {
        {"damaged block at 940", tsw::concat({cleanPackets(5), damagedBlock(1, 5), cleanPackets(5, 10)}), 940,
         "file has read to the beginning backward!"},
        {"no triple before a damaged block at 4060", tsw::concat({tsw::garbage(5000), cleanPackets(10)}), 4060,
         "file has read to begin!"},
        // The triple right before the damage starts at offset 376 of the last
        // window, one past the offsets a window examines.
        {"three clean packets before a damaged block at 3564",
         tsw::concat({tsw::garbage(3000), cleanPackets(3), damagedBlock(0, 3), cleanPackets(5, 8)}), 3564,
         "file has read to begin!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        CTsSrcFilter filter(tsfix::kTestPort, "sync");
        ASSERT_NO_FATAL_FAILURE(attachMemoryFile(filter, kPath, c.bytes));
        testView(filter).givenPlayTime(4000, 9000);
        int64_t dlPos = int64_t(c.bytes.size());
        uint32_t ulLen = 0;
        while (dlPos > c.damagedAt + kBlockSize)
            ASSERT_EQ(readerOf(filter).backSyncRead(dlPos, m_block, ulLen), kOk);
        EXPECT_EQ(readerOf(filter).backSyncRead(dlPos, m_block, ulLen), kBeginOfFile);
        EXPECT_EQ(dlPos, c.damagedAt);
        EXPECT_EQ(filePointer(filter), c.damagedAt);
        EXPECT_EQ(testView(filter).state().curTime, 9000) << "the time is reset only at the start of the file";
        EXPECT_EQ(logCount(kBeginOfFile, c.message), 1u);
        EXPECT_EQ(fake::logLines().size(), 1u);
    }
}

TEST_F(SyncTest, BackwardThroughLongGarbageLogsOnceAndFindsTheCleanStart)
{
    // Five clean packets, 11580 bytes without a sync byte, five clean packets.
    ASSERT_NO_FATAL_FAILURE(open(tsw::concat({cleanPackets(5), tsw::garbage(11580), cleanPackets(5, 5)})));
    startBackwardAt(int64_t(m_bytes.size()));
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(12520, kBlockSize));
    fake::clearLog();
    // The full regions that end at 11580, 10640 and 9700 hold no triple in
    // the windows searched: the last triple, of packets 2 to 4 at 376, lies in
    // the first window of the region that ends at 9700, which is never
    // searched. The region that ends at 8760 finds it, and the block that
    // ends there is the short one from the start of the file.
    ASSERT_NO_FATAL_FAILURE(expectBackwardBlock(0, 376));
    // One line for the whole stretch, not one per 940 bytes walked.
    EXPECT_EQ(logCount(kErrSearchOrClockFailed,
                       "[CTsSrcFilter::backSyncRead] Cann't find synchronous byte in file, the file "
                       "is destroyed or isn't ts file!"),
              1u);
    for (const fake::LogLine& line : fake::logLines())
        EXPECT_EQ(line.level, 4);
}

TEST_F(SyncTest, BackwardLockFailureAtTheStartOfTheFileGives10109)
{
    ASSERT_NO_FATAL_FAILURE(open(cleanPackets(10)));
    testView(m_filter).givenFileStart(188, 4000);
    testView(m_filter).givenCurTime(9000);
    startBackwardAt(100);
    fake::failNth(fake::Call::LockAcquire, 1);
    uint32_t ulLen = 0;
    EXPECT_EQ(readerOf(m_filter).backSyncRead(m_dlPos, m_block, ulLen), kErrLockFailed);
    EXPECT_EQ(m_dlPos, 188);
    EXPECT_EQ(testView(m_filter).state().curTime, 9000);
    EXPECT_TRUE(fake::logLines().empty());
}

// ---- failures ----

// The recordings the fault cases read.
enum class FaultFile
{
    kClean,            // ten clean packets
    kDamagedForward,   // a damaged block, 100 bytes of garbage, then the triple
    kDamagedBackward,  // twenty clean packets, a damaged block at 3760, five more
};

tsw::Bytes faultFileBytes(FaultFile file)
{
    switch (file) {
    case FaultFile::kClean:
        return cleanPackets(10);
    case FaultFile::kDamagedForward:
        return tsw::concat({damagedBlock(3), tsw::garbage(100), cleanPackets(10, 5)});
    case FaultFile::kDamagedBackward:
        return tsw::concat({cleanPackets(20), damagedBlock(2, 20), cleanPackets(5, 25)});
    }
    return {};
}

// A fault planned right before the call: the n-th call of the kind fails with
// errno 28, or, with shortBytes, the n-th read returns only that many bytes.
struct PlannedFault
{
    fake::Call call;
    int32_t nth;
    uint32_t shortBytes = 0;

    void plan() const
    {
        if (shortBytes > 0)
            fake::shortReadNth(nth, shortBytes);
        else
            fake::failNth(call, nth, 28);
    }
};

struct FaultCase
{
    const char* name;
    bool forward;
    FaultFile file;
    int64_t start;
    PlannedFault fault;
    uint32_t result;
    int64_t positionAfter;
    std::string message;
};

TEST_F(SyncTest, ReadAndSeekFailuresAreReportedWithTheirMessages)
{
    using fake::Call;
    const std::string readFwd = "Failed to read 5 Ts Packets from " + kPath + " file, system error is 28";
    const std::string readBack = "Failed to read 5 Ts packets from " + kPath + " file, system error is 28";
    const std::string seekTo = "Failed to move point of file[" + kPath + "] to dest position[";
    const FaultCase cases[] = {
        {"forward block read", true, FaultFile::kClean, 0, {Call::Read, 1}, kErrReadFailed, 0, readFwd},
        {"forward region read",
         true,
         FaultFile::kDamagedForward,
         0,
         {Call::Read, 2},
         kErrReadFailed,
         940,
         "Failed to read 50 Ts Packets from " + kPath + " file, system error is 28"},
        {"forward seek to the triple",
         true,
         FaultFile::kDamagedForward,
         0,
         {Call::Seek, 1},
         kErrSeekFailed,
         1040,
         seekTo + "1040], system error is 28"},
        {"backward seek to the block",
         false,
         FaultFile::kClean,
         1880,
         {Call::Seek, 1},
         kErrSeekFailed,
         940,
         seekTo + "940], system error is 28"},
        {"backward block read", false, FaultFile::kClean, 1880, {Call::Read, 1}, kErrReadFailed, 940, readBack},
        {"backward short block read",
         false,
         FaultFile::kClean,
         1880,
         {Call::Read, 1, 500},
         kErrReadFailed,
         940,
         "Failed to read 5 Ts packets from " + kPath + " file"},
        {"backward short first block",
         false,
         FaultFile::kClean,
         500,
         {Call::Read, 1},
         kErrReadFailed,
         0,
         "Failed to read 2 Ts packets from " + kPath + " file, system error is 28"},
        {"backward seek back to the block start",
         false,
         FaultFile::kClean,
         1880,
         {Call::Seek, 2},
         kErrSeekFailed,
         940,
         seekTo + "940], system error is 28"},
        {"backward seek to the first PAT",
         false,
         FaultFile::kClean,
         100,
         {Call::Seek, 1},
         kErrSeekFailed,
         188,
         seekTo + "188], system error is 28"},
        {"backward seek to the region",
         false,
         FaultFile::kDamagedBackward,
         4700,
         {Call::Seek, 3},
         kErrSeekFailed,
         0,
         "Failed to move point of file to the position of damage data[0] in " + kPath + " file, system error is 28"},
        {"backward region read",
         false,
         FaultFile::kDamagedBackward,
         4700,
         {Call::Read, 2},
         kErrReadFailed,
         0,
         "Failed to read 20 Ts packets from " + kPath + " file, system error is 28"},
        {"backward seek to the triple",
         false,
         FaultFile::kDamagedBackward,
         4700,
         {Call::Seek, 4},
         kErrSeekFailed,
         2820,
         seekTo + "2820], system error is 28"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        CTsSrcFilter filter(tsfix::kTestPort, "sync");
        ASSERT_NO_FATAL_FAILURE(attachMemoryFile(filter, kPath, faultFileBytes(c.file)));
        testView(filter).givenFileStart(188, 4000);
        testView(filter).givenCurTime(9000);
        int64_t dlPos = c.start;
        uint32_t ulLen = 0;
        c.fault.plan();
        const uint32_t ulResult = c.forward ? readerOf(filter).syncRead(dlPos, m_block, ulLen)
                                            : readerOf(filter).backSyncRead(dlPos, m_block, ulLen);
        EXPECT_EQ(ulResult, c.result);
        EXPECT_EQ(dlPos, c.positionAfter);
        EXPECT_EQ(testView(filter).state().curTime, 9000);
        const auto lines = fake::logLinesContaining(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].level, 4);
        EXPECT_EQ(lines[0].code, c.result);
        EXPECT_EQ(lines[0].function, c.forward ? "CTsSrcFilter::syncRead" : "CTsSrcFilter::backSyncRead");
        EXPECT_EQ(lines[0].moduleId, kModuleId);
        EXPECT_EQ(lines[0].sourceFile, kLogSourceFile);
    }
}

TEST_F(SyncTest, WithoutAnOpenFileOrWorkBufferBothDirectionsRefuse)
{
    ASSERT_NO_FATAL_FAILURE(open(cleanPackets(10)));
    const CTsSrcFilterState opened = testView(m_filter).state();
    for (const bool bNoHandle : {true, false}) {
        SCOPED_TRACE(bNoHandle ? "no handle" : "no work buffer");
        fake::clearLog();
        testView(m_filter).givenOpenFile(bNoHandle ? -1 : opened.fileHandle, bNoHandle ? opened.workBuffer : nullptr);
        int64_t dlPos = 940;
        uint32_t ulLen = 0;
        EXPECT_EQ(readerOf(m_filter).syncRead(dlPos, m_block, ulLen), kErrNotOpen);
        EXPECT_EQ(readerOf(m_filter).backSyncRead(dlPos, m_block, ulLen), kErrNotOpen);
        EXPECT_EQ(dlPos, 940);
        EXPECT_EQ(logCount(kErrNotOpen, "[CTsSrcFilter::syncRead] File hasn't been opened before search synchronous "
                                        "byte and read data."),
                  1u);
        EXPECT_EQ(logCount(kErrNotOpen, "[CTsSrcFilter::backSyncRead] File hasn't been opened before search "
                                        "synchronous byte and read data backward."),
                  1u);
    }
    EXPECT_EQ(fake::callCount(fake::Call::Read), 0);
    testView(m_filter).givenOpenFile(opened.fileHandle, opened.workBuffer);
}

}  // namespace
