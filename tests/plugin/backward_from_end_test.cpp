// Backward play chosen at the end of two real recordings, through the shipped
// library on the real clock: in both the last PATs come after the last video
// PCR, so the frames output from them run into the end of the file.

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "delivered_runs.h"
#include "media_fixtures.h"
#include "shipped_plugin.h"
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
    int32_t framesMeetingTheEnd;  // backward-play frames from the last PATs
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

    // Every run a frame of backward play: from a PAT, each before the last.
    void expectFramesWalkingBack()
    {
        const std::vector<tshost::Run>& runs = located().runs();
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_TRUE(tshost::isPatAt(m_bytes, runs[i].start)) << "run " << i << " at " << runs[i].start;
            if (i > 0) {
                EXPECT_LT(runs[i].start, runs[i - 1].start) << "run " << i;
            }
        }
        EXPECT_EQ(located().unlocatedBlocks(), 0);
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
    ASSERT_GT(located().runs().size(), 20u);
    EXPECT_LT(located().runs().back().start, 100 * int64_t{ts::kPacketSize});
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
    EXPECT_EQ(driver().currentSeconds(), 0u);
}

// At normal speed only the first frames are waited for: the ones that meet the
// end are due at once, and the next ones walk back from there.
TEST_P(BackwardFromTheEndOfASample, NormalSpeedBackwardsMovesBackFromTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(fastForwardToTheEnd());
    ASSERT_EQ(driver().speed(ts::kSpeedBackward1x), ts::kOk);
    const size_t frames = size_t(GetParam().framesMeetingTheEnd) + 3;
    const tsdriver::ReadOutcome stop = driver().readUntil(
        [&](uint32_t ulResult) {
            const bool bPlaying = ulResult == ts::kOk || ulResult == ts::kPacingWait ||
                                  (ulResult == ts::kEndOfFile && !driver().readEnd());
            return !bPlaying || located().runs().size() > frames;
        },
        100000);
    EXPECT_FALSE(stop.budgetSpent);
    EXPECT_EQ(stop.code, ts::kOk);
    EXPECT_FALSE(driver().readEnd());
    EXPECT_EQ(driver().delivered().count(ts::kEndOfFile), 0u);
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
}

INSTANTIATE_TEST_SUITE_P(Samples, BackwardFromTheEndOfASample,
                         ::testing::Values(Sample{"h264_clean_10s.ts", 3}, Sample{"mpeg2_bbb_2500ms.ts", 2}),
                         [](const ::testing::TestParamInfo<Sample>& sample) {
                             return std::string(sample.param.name).substr(0, std::string(sample.param.name).find('.'));
                         });

}  // namespace
