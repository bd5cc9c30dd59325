// Backward play chosen at the end of two real recordings, through the shipped
// library on the real clock: it walks back over their key pictures, the last
// one excepted, which fast forward showed; in both the last PATs come after
// the last video PCR, so a frame that runs into the end of the file moves on
// back in the same call.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "delivered_runs.h"
#include "media_fixtures.h"
#include "shipped_plugin.h"
#include "trick_judge.h"
#include "ts_file_source.h"
#include "ts_writer.h"

namespace {

constexpr uint32_t kPort = 41;

// Errors only: every frame that meets the end logs it at level 2.
struct ErrorsOnlyLog
{
    ErrorsOnlyLog() { setenv("TS_FILE_SOURCE_LOG_LEVEL", "4", 0); }
};

// The log level is set before the library is loaded, which reads it.
class Library : private ErrorsOnlyLog, public tsplugin::ShippedPlugin
{
};

struct Sample
{
    const char* name;
    int32_t framesShown;  // backward-play frames watched at normal speed
};

void PrintTo(const Sample& sample, std::ostream* pOut)
{
    *pOut << sample.name;
}

class BackwardFromTheEndOfASample : public ::testing::TestWithParam<Sample>
{
protected:
    void SetUp() override
    {
        m_path = tsmedia::samplePath(GetParam().name);
        if (m_path.empty())
            GTEST_SKIP() << "the sample corpus has no " << GetParam().name;
        m_bytes = tsw::readWholeFile(m_path);
        m_channel.emplace(m_library.exports(), kPort, "backward-end", m_bytes);
        ASSERT_TRUE(driver().valid());
        ASSERT_EQ(driver().open(m_path), ts::kOk);
    }

    // Fast forward from where play stands to the end, where the filter stops.
    void fastForwardToTheEnd()
    {
        ASSERT_EQ(driver().speed(ts::kSpeedFastForward16x), ts::kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), 100000).budgetSpent);
        ASSERT_TRUE(driver().readEnd());
        m_channel->clear();
    }

    // Every run a frame of backward play: from a key position, each before the last.
    void expectFramesWalkingBack()
    {
        tshost::expectFramesWalkingBack(located(), m_bytes);
        EXPECT_EQ(located().unlocatedBlocks(), 0);
    }

    // The key pictures fast forward showed all of, but the last: those
    // backward play from the end goes to.
    size_t picturesBeforeTheLast() const
    {
        const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(m_bytes);
        return video ? tsmedia::randomAccessPictures(m_bytes, *video).size() - 1 : 0;
    }

    tsdriver::ChannelDriver& driver() { return m_channel->driver; }
    tshost::DeliveredRuns& located() { return m_channel->runs; }

    Library m_library;
    std::string m_path;
    tshost::Bytes m_bytes;
    std::optional<tshost::LocatedChannel> m_channel;
};

TEST_P(BackwardFromTheEndOfASample, SixteenTimesBackwardsReachesTheBeginning)
{
    ASSERT_NO_FATAL_FAILURE(fastForwardToTheEnd());
    ASSERT_EQ(driver().speed(ts::kSpeedBackward16x), ts::kOk);
    const tsdriver::ReadOutcome stop = driver().readUntilStopped(100000);
    EXPECT_EQ(stop.code, ts::kBeginOfFile);
    EXPECT_TRUE(driver().readBegin());
    // The frames that meet the end move on back in the same call: the host never sees the end.
    EXPECT_EQ(driver().delivered().count(ts::kEndOfFile), 0u);
    EXPECT_EQ(driver().delivered().count(ts::kPaused), 0u);
    ASSERT_EQ(located().runs().size(), picturesBeforeTheLast());
    EXPECT_LT(located().runs().back().start, 100 * int64_t{ts::kPacketSize});
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
    EXPECT_EQ(driver().currentSeconds(), 0u);
}

// At normal speed the frames walk back paced, none of them meeting the end.
TEST_P(BackwardFromTheEndOfASample, NormalSpeedBackwardsMovesBackFromTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(fastForwardToTheEnd());
    ASSERT_EQ(driver().speed(ts::kSpeedBackward1x), ts::kOk);
    const size_t frames = std::min(size_t(GetParam().framesShown), picturesBeforeTheLast());
    const tsdriver::ReadOutcome stop = driver().readUntil(
        [&](uint32_t ulResult) {
            const bool bPlaying = ulResult == ts::kOk || ulResult == ts::kPacingWait ||
                                  (ulResult == ts::kEndOfFile && !driver().readEnd());
            return !bPlaying || located().runs().size() > frames;
        },
        100000);
    EXPECT_FALSE(stop.budgetSpent);
    EXPECT_EQ(stop.code, frames == picturesBeforeTheLast() ? ts::kBeginOfFile : ts::kOk);
    EXPECT_FALSE(driver().readEnd());
    EXPECT_EQ(driver().delivered().count(ts::kEndOfFile), 0u);
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
}

INSTANTIATE_TEST_SUITE_P(Samples, BackwardFromTheEndOfASample,
                         ::testing::Values(Sample{"h264_clean_10s.ts", 3}, Sample{"mpeg2_bbb_2500ms.ts", 4}),
                         [](const ::testing::TestParamInfo<Sample>& sample) {
                             return std::string(sample.param.name).substr(0, std::string(sample.param.name).find('.'));
                         });

}  // namespace
