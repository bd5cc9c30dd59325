// Long runs on the virtual clock: playing through the wrap of the 33-bit PCR
// base at 1x and at 16x, and thousands of open and release cycles with the
// memory and the descriptors they hold measured.
//
// TS_LONG_TESTS=1 plays a three-hour programme and makes 10,000 cycles; by
// default it is twenty minutes and 1,000 cycles.

#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <string>

// The sanitizers replace malloc, so that mallinfo2 no longer sees the heap;
// their runtime counts the live bytes itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TS_SANITIZER_ALLOCATOR 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "channel_driver.h"
#include "fake_platform.h"
#include "media_fixtures.h"
#include "session_script.h"
#include "ts_file_source.h"
#include "ts_writer.h"

namespace {

constexpr const char* kPath = "memory/long.ts";

// A programme whose PCR base wraps halfway: a PCR every 10 packets, 500 ms
// apart, a PAT and a PMT every 50 packets (2.5 s) and a frame start every 25.
struct WrapProgramme
{
    tssession::Bytes bytes;
    int64_t spanMs = 0;
};

WrapProgramme wrapProgramme(int64_t dlMinutes)
{
    constexpr int64_t kStepMs = 500;
    tsw::ProgrammeRecipe recipe;
    recipe.pcrStepMs = kStepMs;
    const int64_t dlPcrs = dlMinutes * 60 * 1000 / kStepMs + 1;
    recipe.packets = size_t(dlPcrs) * recipe.pcrInterval;
    const uint64_t halfSpanTicks = uint64_t(dlPcrs / 2 * kStepMs) * tsw::kTicksPerMs;
    recipe.firstPcrBase = tsw::kPcrBaseModulus - halfSpanTicks;
    return {tsw::buildProgramme(recipe).bytes, (dlPcrs - 1) * kStepMs};
}

uint32_t totalSeconds(CTsSrcFilter& filter)
{
    std::string strText;
    EXPECT_EQ(filter.getTotalTime(strText), ts::kOk);
    return strText.empty() ? 0 : uint32_t(std::stoul(strText));
}

class LongRun : public ::testing::Test
{
protected:
    void SetUp() override { fake::reset(); }

    // Plays the file from its start with the speed code and checks that the play
    // time runs on across the wrap: it never goes back and ends at the total.
    void playAcrossTheWrap(const tssession::Bytes& bytes, uint32_t ulSpeedCode, int64_t dlSpanMs)
    {
        SCOPED_TRACE("speed code " + std::to_string(ulSpeedCode));
        fake::reset();
        fake::addMemoryFile(kPath, bytes);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 40, "wrap");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        filter.setFilePath(kPath, 0);
        ASSERT_EQ(filter.openDestSource(), ts::kOk);
        const uint32_t ulTotal = totalSeconds(filter);
        EXPECT_EQ(int64_t(ulTotal), dlSpanMs / 1000) << "the span is measured across the wrap";

        const tssession::PlayThrough play = tssession::playThrough(driver, bytes, ulSpeedCode);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(play.foreignBlocks, 0);
        EXPECT_EQ(play.backwards, 0);
        ASSERT_FALSE(play.seconds.empty());
        EXPECT_TRUE(tssession::nonDecreasing(play.seconds));
        EXPECT_EQ(play.seconds.front(), 0u);
        if (ulSpeedCode == ts::kSpeedNormal) {
            EXPECT_EQ(play.gaps, 0);
            EXPECT_EQ(play.seconds.back(), ulTotal);
            EXPECT_NEAR(double(play.virtualMs), double(dlSpanMs), 1000.0) << "paced in real time all the way";
        } else {
            // Key frames only: the last one lies within a PAT interval of the end.
            EXPECT_GE(play.seconds.back() + 3, ulTotal);
            EXPECT_LT(play.virtualMs, dlSpanMs / 16 + 1000);
        }
        filter.releaseSource();
    }
};

TEST_F(LongRun, FfmpegRecordingPlaysThroughItsPcrWrap)
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 10.0;
    recipe.gop = 25;
    // The first PCR comes about 0.6 s after the offset: the wrap falls 5 s in.
    recipe.muxerArgs = {"-output_ts_offset", "95438.1"};
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, recipe);
    const tssession::Bytes bytes = tsw::readWholeFile(strPath);
    fake::reset();
    fake::addMemoryFile(kPath, bytes);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 41, "wrap");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    filter.setFilePath(kPath, 0);
    ASSERT_EQ(filter.openDestSource(), ts::kOk);
    const int64_t dlSpanMs = testView(filter).state().endTime - testView(filter).state().beginTime;
    filter.releaseSource();
    EXPECT_NEAR(double(dlSpanMs), 10000.0, 1000.0);
    playAcrossTheWrap(bytes, ts::kSpeedNormal, dlSpanMs);
    playAcrossTheWrap(bytes, ts::kSpeedFastForward16x, dlSpanMs);
}

TEST_F(LongRun, LongProgrammePlaysThroughItsPcrWrap)
{
    const WrapProgramme programme = wrapProgramme(tssession::longTests() ? 180 : 20);
    playAcrossTheWrap(programme.bytes, ts::kSpeedNormal, programme.spanMs);
    playAcrossTheWrap(programme.bytes, ts::kSpeedFastForward16x, programme.spanMs);
}

// Bytes the process has allocated and not freed.
size_t allocatedBytes()
{
#ifdef TS_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Each cycle goes through the exports and a real file: a filter created, the
// file opened, a few blocks and a jump read, the file released, the filter
// deleted. After a warm-up nothing may grow, not even by one allocation per cycle.
TEST_F(LongRun, OpenReleaseCyclesHoldNoMemoryAndNoDescriptors)
{
    tsw::TempDir dir;
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;
    const std::string strPath = dir.write("cycles.ts", tsw::buildProgramme(recipe).bytes);
    const int32_t lCycles = tssession::longTests() ? 10000 : 1000;
    constexpr int32_t kWarmUp = 100;
    constexpr size_t kSlackBytes = 1024;

    const std::string strName = "cycle";
    size_t startBytes = 0;
    size_t startDescriptors = 0;
    for (int32_t lCycle = 0; lCycle < lCycles; ++lCycle) {
        if (lCycle == kWarmUp) {
            startBytes = allocatedBytes();
            startDescriptors = openDescriptors();
        }
        {
            tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 50 + uint32_t(lCycle % 4), strName);
            ASSERT_TRUE(driver.valid());
            ASSERT_EQ(driver.open(strPath), ts::kOk) << "cycle " << lCycle;
            for (int32_t i = 0; i < 3; ++i)
                driver.read();
            ASSERT_EQ(driver.jump(3), ts::kOk);
            ASSERT_EQ(driver.read(), ts::kOk);
            driver.source().releaseSource();
        }                  // the driver deletes the filter
        fake::clearLog();  // keeps its capacity, so it does not grow from here either
    }
    EXPECT_LE(allocatedBytes(), startBytes + kSlackBytes) << "after " << lCycles - kWarmUp << " cycles";
    EXPECT_EQ(openDescriptors(), startDescriptors);
    EXPECT_EQ(fake::openHandles(), 0);
    for (uint32_t ulPort = 50; ulPort < 54; ++ulPort)
        EXPECT_EQ(getMediaOperateInstance(ulPort), nullptr);
}

}  // namespace
