// The backward synchronizer against a straightforward model of its walk: over
// random stretches of garbage between clean packets, every block, position,
// result and file pointer must be those of the plain walk, which re-reads a
// 9400-byte region for every 940 bytes it moves back through garbage.

#include <random>

#include "filter_fixture.h"

using namespace ts;
using namespace tsfix;

namespace {

struct WalkStep
{
    uint32_t result = 0;
    int64_t position = 0;
    uint32_t readLen = 0;
    tsw::Bytes block;
};

bool tripleAt(const tsw::Bytes& file, int64_t at)
{
    return file[at] == kSyncByte && file[at + kPacketSize] == kSyncByte && file[at + 2 * kPacketSize] == kSyncByte;
}

// One call of the walk as plainly as it can be written: the block that ends at
// the position, and for a damaged block the region before it searched in
// overlapping 940-byte windows, nearest first.
WalkStep plainBackStep(const tsw::Bytes& file, int64_t beginPos, int64_t pos)
{
    for (;;) {
        int64_t blockLen = 0;
        if (pos >= kBlockSize) {
            blockLen = kBlockSize;
            pos -= kBlockSize;
        } else if (pos >= kPacketSize) {
            blockLen = pos;
            pos = 0;
        } else {
            return {kBeginOfFile, beginPos, 0, {}};
        }
        bool synced = true;
        for (int64_t off = 0; off + kPacketSize <= blockLen; off += kPacketSize)
            synced = synced && file[pos + off] == kSyncByte;
        if (synced)
            return {kOk, pos, static_cast<uint32_t>(blockLen), slice(file, pos, blockLen)};

        const int64_t damaged = pos;
        int64_t regionLen = 0;
        if (damaged >= kRegionSize)
            regionLen = kRegionSize;
        else if (damaged > kBlockSize)
            regionLen = damaged;
        else
            return {kBeginOfFile, damaged, 0, {}};
        bool found = false;
        for (int64_t j = kBlockPackets; j < regionLen / kPacketSize && !found; ++j) {
            const int64_t window = damaged - kPacketSize * j;
            for (int64_t k = 0; k < kBlockSize - kSyncTripleSpan && !found; ++k) {
                if (tripleAt(file, window + k)) {
                    pos = window + k;
                    found = true;
                }
            }
        }
        if (!found) {
            if (regionLen < kRegionSize)
                return {kBeginOfFile, damaged, 0, {}};
            pos = damaged;
        }
    }
}

// Clean packets and garbage in random turns. The garbage holds stray sync
// bytes, pairs 188 apart that are not triples, and long zero runs, so that
// windows, short regions and long triple-free stretches all occur.
tsw::Bytes randomRecording(std::mt19937& random)
{
    tsw::Bytes file;
    const int turns = std::uniform_int_distribution<int>(1, 8)(random);
    for (int turn = 0; turn < turns; ++turn) {
        const int packets = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < packets; ++i)
            tsw::append(file, payloadPacket(0x100));
        const size_t garbageLen = std::uniform_int_distribution<size_t>(0, 30000)(random);
        const int kind = std::uniform_int_distribution<int>(0, 3)(random);
        tsw::Bytes garbage =
            kind == 0 ? tsw::Bytes(garbageLen, 0) : tsw::garbage(garbageLen, static_cast<uint32_t>(random()));
        if (kind >= 2 && garbageLen > 0) {
            const int strays = std::uniform_int_distribution<int>(1, 40)(random);
            for (int s = 0; s < strays; ++s) {
                const size_t at = std::uniform_int_distribution<size_t>(0, garbageLen - 1)(random);
                garbage[at] = kSyncByte;
                if (kind == 3 && at + kPacketSize < garbageLen)
                    garbage[at + kPacketSize] = kSyncByte;
            }
        }
        tsw::append(file, garbage);
    }
    for (int i = 0; i < 3; ++i)
        tsw::append(file, payloadPacket(0x100));
    return file;
}

TEST(BackwardWalk, KeepsEveryResultOfThePlainWalkWhileReadingFarLess)
{
    std::mt19937 random(20261222);
    int64_t stepsCompared = 0;
    for (int recording = 0; recording < 150; ++recording) {
        fake::reset();
        const tsw::Bytes file = randomRecording(random);
        CTsSrcFilter filter(kTestPort, "walk");
        ASSERT_NO_FATAL_FAILURE(attachMemoryFile(filter, "walk.ts", file));
        testView(filter).givenFileStart(0, 0);
        int64_t pos = static_cast<int64_t>(file.size());
        uint8_t block[kBlockSize];
        for (;;) {
            const WalkStep expected = plainBackStep(file, testView(filter).state().beginPos, pos);
            uint32_t readLen = 0;
            const uint32_t result = readerOf(filter).backSyncRead(pos, block, readLen);
            ++stepsCompared;
            ASSERT_EQ(result, expected.result) << "recording " << recording;
            ASSERT_EQ(pos, expected.position) << "recording " << recording;
            ASSERT_EQ(filePointer(filter), expected.position) << "recording " << recording;
            if (result != kOk)
                break;
            ASSERT_EQ(readLen, expected.readLen) << "recording " << recording;
            ASSERT_EQ(tsw::Bytes(block, block + readLen), expected.block) << "recording " << recording;
        }
        EXPECT_LE(fake::logLinesContaining("Cann't find synchronous byte").size(), 8u)
            << "at most one line per walk through a stretch";
    }
    EXPECT_GT(stepsCompared, 500);
}

TEST(BackwardWalk, ALongZeroTailIsWalkedReadingAboutItsOwnSizeAndLoggedOnce)
{
    fake::reset();
    // 20 clean packets, then 1 MB of zeros, as a preallocated recording leaves them.
    constexpr int64_t kTail = 1000000;
    tsw::Bytes file;
    for (int i = 0; i < 20; ++i)
        tsw::append(file, payloadPacket(0x100));
    file.resize(file.size() + kTail, 0);
    CTsSrcFilter filter(kTestPort, "tail");
    ASSERT_NO_FATAL_FAILURE(attachMemoryFile(filter, "tail.ts", file));
    const int32_t readsBefore = fake::callCount(fake::Call::Read);
    int64_t pos = static_cast<int64_t>(file.size());
    uint32_t readLen = 0;
    uint8_t block[kBlockSize];
    ASSERT_EQ(readerOf(filter).backSyncRead(pos, block, readLen), kOk);
    EXPECT_EQ(pos, plainBackStep(file, 0, static_cast<int64_t>(file.size())).position);
    // One read per 940 bytes walked, instead of a block and a region.
    EXPECT_LT(fake::callCount(fake::Call::Read) - readsBefore, kTail / kBlockSize + 10);
    EXPECT_EQ(fake::logLinesContaining("Cann't find synchronous byte").size(), 1u);
}

}  // namespace
