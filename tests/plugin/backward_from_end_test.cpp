// Backward play chosen at the end of two real recordings, through the shipped
// library on the real clock: in both the last PATs come after the last video
// PCR, so the frames output from them run into the end of the file.

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "host_script.h"
#include "plugin_library.h"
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
class Library : private ErrorsOnlyLog, public tsplugin::PluginLibrary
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
        m_source = m_library.create(kPort, "backward-end");
        ASSERT_NE(m_source, nullptr);
        m_control = m_library.control(kPort);
        ASSERT_NE(m_control, nullptr);
        m_source->setFilePath(m_path, 0);
        ASSERT_EQ(m_source->openDestSource(), ts::kOk);
        m_host.emplace(*m_source, *m_control, m_bytes);
    }

    void TearDown() override
    {
        if (m_source != nullptr)
            m_library.destroy(kPort);
    }

    // Fast forward from where play stands to the end, where the filter stops.
    void fastForwardToTheEnd()
    {
        ASSERT_EQ(m_control->setReadSpeed(ts::kSpeedFastForward16x), ts::kOk);
        ASSERT_FALSE(host().readToTheEnd(100000).budgetSpent);
        ASSERT_EQ(m_control->isReadEnd(), 1);
        host().clear();
    }

    // Every run a frame of backward play: from a PAT, each before the last.
    void expectFramesWalkingBack()
    {
        const std::vector<tshost::Run>& runs = host().runs();
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_TRUE(tshost::isPatAt(m_bytes, runs[i].start)) << "run " << i << " at " << runs[i].start;
            if (i > 0) {
                EXPECT_LT(runs[i].start, runs[i - 1].start) << "run " << i;
            }
        }
        EXPECT_EQ(host().unlocatedBlocks(), 0);
    }

    tshost::Host& host() { return *m_host; }

    Library m_library;
    std::string m_path;
    tshost::Bytes m_bytes;
    CISourceFilter* m_source = nullptr;
    CIMediaOperate* m_control = nullptr;
    std::optional<tshost::Host> m_host;
};

TEST_P(BackwardFromTheEndOfASample, SixteenTimesBackwardsReachesTheBeginning)
{
    ASSERT_NO_FATAL_FAILURE(fastForwardToTheEnd());
    ASSERT_EQ(m_control->setReadSpeed(ts::kSpeedBackward16x), ts::kOk);
    const tshost::Host::Stop stop = host().readUntilStopped(100000);
    EXPECT_EQ(stop.result, ts::kBeginOfFile);
    EXPECT_EQ(m_control->isReadBegin(), 1);
    // The frames that meet the end move on back in the same call: the host never sees the end.
    EXPECT_EQ(host().endsPassed(), 0);
    EXPECT_EQ(host().count(ts::kPaused), 0);
    ASSERT_GT(host().runs().size(), 20u);
    EXPECT_LT(host().runs().back().start, 100 * int64_t(tshost::kPacketBytes));
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
    EXPECT_EQ(host().curPlaySeconds(), "0");
}

// At normal speed only the first frames are waited for: the ones that meet the
// end are due at once, and the next ones walk back from there.
TEST_P(BackwardFromTheEndOfASample, NormalSpeedBackwardsMovesBackFromTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(fastForwardToTheEnd());
    ASSERT_EQ(m_control->setReadSpeed(ts::kSpeedBackward1x), ts::kOk);
    const size_t frames = size_t(GetParam().framesMeetingTheEnd) + 3;
    const tshost::Host::Stop stop = host().readUntil(
        [&](uint32_t ulResult) {
            const bool bPlaying = ulResult == ts::kOk || ulResult == ts::kPacingWait ||
                                  (ulResult == ts::kEndOfFile && m_control->isReadEnd() == 0);
            return !bPlaying || host().runs().size() > frames;
        },
        100000);
    EXPECT_FALSE(stop.budgetSpent);
    EXPECT_EQ(stop.result, ts::kOk);
    EXPECT_EQ(m_control->isReadEnd(), 0);
    EXPECT_EQ(host().count(ts::kEndOfFile), 0);
    ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
}

INSTANTIATE_TEST_SUITE_P(Samples, BackwardFromTheEndOfASample,
                         ::testing::Values(Sample{"h264_clean_10s.ts", 3}, Sample{"mpeg2_bbb_2500ms.ts", 2}),
                         [](const ::testing::TestParamInfo<Sample>& sample) {
                             return std::string(sample.param.name).substr(0, std::string(sample.param.name).find('.'));
                         });

}  // namespace
