// A real ffmpeg recording, whole and damaged: the open finds the span that
// ffprobe sees, and the synchronizer walks it byte for byte.

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "media_fixtures.h"

using namespace ts;

namespace {

tsmedia::RecordingRecipe twentySeconds()
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 20.0;
    recipe.gop = 50;
    return recipe;
}

// The first packet of PID 0, found by walking the packet grid from offset 0.
int64_t firstPatOffset(const tsw::Bytes& bytes)
{
    for (size_t at = 0; at + tsw::kPacketSize <= bytes.size(); at += tsw::kPacketSize) {
        if (bytes[at] == tsw::kSyncByte && (bytes[at + 1] & 0x1F) == 0 && bytes[at + 2] == 0)
            return int64_t(at);
    }
    return -1;
}

struct Walk
{
    tsw::Bytes delivered;
    size_t stepFailures = 0;
    uint32_t lastResult = kOk;
};

// Reads forwards from the file pointer's position until the end of the file,
// checking that every block is the file's bytes just before the position and
// that no block starts before the end of the previous one.
Walk walkForward(CTsSrcFilter& filter, int64_t& dlPos, const tsw::Bytes& file)
{
    Walk walk;
    uint8_t block[kBlockSize];
    uint32_t ulLen = 0;
    int64_t dlPreviousEnd = dlPos;
    for (;;) {
        walk.lastResult = readerOf(filter).syncRead(dlPos, block, ulLen);
        if (walk.lastResult == kErrSearchOrClockFailed) {
            ++walk.stepFailures;
            continue;
        }
        if (walk.lastResult != kOk)
            return walk;
        const int64_t dlStart = dlPos - ulLen;
        EXPECT_GE(dlStart, dlPreviousEnd);
        EXPECT_TRUE(tsw::Bytes(block, block + ulLen) == tsfix::slice(file, dlStart, ulLen)) << "block at " << dlStart;
        walk.delivered.insert(walk.delivered.end(), block, block + ulLen);
        dlPreviousEnd = dlPos;
    }
}

class RealRecordingTest : public tsfix::PlatformTest
{
protected:
    void openAndCheckSpan(const tsw::Bytes& file, double seconds)
    {
        ASSERT_EQ(m_filter.openDestSource(), kOk);
        EXPECT_EQ(testView(m_filter).state().fileLength, int64_t(file.size()));
        EXPECT_EQ(testView(m_filter).state().beginTime, 0);
        EXPECT_EQ(testView(m_filter).state().beginPos, firstPatOffset(file));
        EXPECT_EQ(VELT_llseek(testView(m_filter).state().fileHandle, 0, 1), testView(m_filter).state().beginPos);
        EXPECT_LE(std::fabs(double(testView(m_filter).state().endTime - testView(m_filter).state().beginTime) -
                            seconds * 1000.0),
                  1000.0)
            << "end time " << testView(m_filter).state().endTime << " ms, ffprobe " << seconds << " s";
    }

    void rewind()
    {
        ASSERT_EQ(VELT_llseek(testView(m_filter).state().fileHandle, 0, 0), 0);
        m_dlPos = 0;
    }

    CTsSrcFilter m_filter{tsfix::kTestPort, "recording"};
    int64_t m_dlPos = 0;
};

TEST_F(RealRecordingTest, OpensWithFfprobesSpanAndReadsBackEveryByte)
{
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, twentySeconds());
    const auto duration = tsmedia::ffprobeDuration(strPath);
    ASSERT_TRUE(duration.has_value());
    const tsw::Bytes file = tsw::readWholeFile(strPath);
    ASSERT_GT(file.size(), 100u * tsw::kPacketSize);

    m_filter.setFilePath(strPath, 0);
    ASSERT_NO_FATAL_FAILURE(openAndCheckSpan(file, *duration));

    ASSERT_NO_FATAL_FAILURE(rewind());
    const Walk walk = walkForward(m_filter, m_dlPos, file);
    EXPECT_EQ(walk.lastResult, kEndOfFile);
    EXPECT_EQ(walk.stepFailures, 0u);
    EXPECT_TRUE(walk.delivered == file);
    EXPECT_EQ(m_dlPos, int64_t(file.size()));
}

TEST_F(RealRecordingTest, DamagedCopyStillOpensAndResynchronises)
{
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, twentySeconds());
    const auto duration = tsmedia::ffprobeDuration(strPath);
    ASSERT_TRUE(duration.has_value());
    tsw::Bytes file = tsw::readWholeFile(strPath);
    ASSERT_GT(file.size(), 100u * tsw::kPacketSize);

    // 5000 bytes overwritten halfway, and 100 bytes cut out of a packet at a third.
    const size_t overwriteAt = file.size() / 2 + 50;
    const tsw::Bytes noise = tsw::garbage(5000, 7);
    std::copy(noise.begin(), noise.end(), file.begin() + long(overwriteAt));
    const size_t cutAt = file.size() / 3 / tsw::kPacketSize * tsw::kPacketSize + 70;
    file.erase(file.begin() + long(cutAt), file.begin() + long(cutAt + 100));
    fake::addMemoryFile("memory/damaged.ts", file);
    m_filter.setFilePath("memory/damaged.ts", 0);
    ASSERT_NO_FATAL_FAILURE(openAndCheckSpan(file, *duration));

    ASSERT_NO_FATAL_FAILURE(rewind());
    const Walk forward = walkForward(m_filter, m_dlPos, file);
    EXPECT_EQ(forward.lastResult, kEndOfFile);
    EXPECT_EQ(m_dlPos, int64_t(file.size()));
    // Each damage costs at most the block it hits and the packets before the
    // next triple.
    EXPECT_LT(forward.delivered.size(), file.size()) << "the damage was met and skipped";
    EXPECT_GE(forward.delivered.size(), file.size() - 5000 - 4 * kBlockSize);

    // Backwards from the end, every block is the file's bytes at the position.
    int64_t dlPos = int64_t(file.size());
    uint8_t block[kBlockSize];
    uint32_t ulLen = 0;
    uint32_t ulResult = kOk;
    size_t delivered = 0;
    int64_t dlPreviousStart = dlPos;
    while ((ulResult = readerOf(m_filter).backSyncRead(dlPos, block, ulLen)) == kOk) {
        ASSERT_LE(dlPos + ulLen, dlPreviousStart);
        ASSERT_TRUE(tsw::Bytes(block, block + ulLen) == tsfix::slice(file, dlPos, ulLen)) << "block at " << dlPos;
        delivered += ulLen;
        dlPreviousStart = dlPos;
    }
    EXPECT_EQ(ulResult, kBeginOfFile);
    EXPECT_EQ(dlPos, testView(m_filter).state().beginPos);
    EXPECT_GE(delivered, file.size() - 5000 - 4 * kBlockSize);
}

}  // namespace
