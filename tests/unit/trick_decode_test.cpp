// What a decoder gets from fast forward and backward play, judged by FFmpeg's
// decoder on what the filter delivered, as one stream and move by move: on
// recordings in the layout broadcast multiplexes send (PATs on their own
// period, none tied to the key pictures) in the three codecs, and on the
// sample corpus's broadcast captures whose followed programme is in the clear.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "delivered_runs.h"
#include "fake_platform.h"
#include "filter_fixture.h"
#include "media_fixtures.h"
#include "trick_judge.h"
#include "ts_srcfilter.h"
#include "ts_srcfilter_test_view.h"
#include "ts_writer.h"

using namespace ts;

namespace {

constexpr uint32_t kPort = 12;
constexpr uint64_t kBudget = 400000;
constexpr double kRecordingSeconds = 6.0;

struct Mode
{
    const char* name;
    uint32_t speedCode;
    bool fromTheEnd;  // from one second before the end to the beginning, else from the start to the end
};

constexpr Mode kModes[] = {{"16x", kSpeedFastForward16x, false},
                           {"8x", kSpeedFastForward8x, false},
                           {"-4x", kSpeedBackward4x, true},
                           {"-16x", kSpeedBackward16x, true}};

// A recording: an ffmpeg encoder made into the broadcast layout, or a sample.
struct Recording
{
    const char* name;
    const char* encoder;  // null for a sample
};

const Recording kRecordings[] = {{"broadcast_h264", "libx264"},
                                 {"broadcast_mpeg2", "mpeg2video"},
                                 {"broadcast_hevc", "libx265"},
                                 {"dvb_mpeg2_service.ts", nullptr},
                                 {"h264_bars_nulls.ts", nullptr}};

class TrickDecode : public ::testing::TestWithParam<Recording>
{
protected:
    void SetUp() override
    {
        fake::reset();
        const Recording& recording = GetParam();
        if (recording.encoder == nullptr) {
            m_path = tsmedia::samplePath(recording.name);
            if (m_path.empty())
                GTEST_SKIP() << "the sample corpus has no " << recording.name;
            if (!tsmedia::haveFfmpeg())
                GTEST_SKIP() << "ffmpeg and ffprobe are not installed; this test needs both";
            m_bytes = tsw::readWholeFile(m_path);
        } else {
            std::string made;
            ASSERT_FFMPEG_RECORDING(made, tsmedia::broadcastRecipe(recording.encoder, kRecordingSeconds));
            const std::optional<tsw::Bytes> layout = tsmedia::broadcastLayout(tsw::readWholeFile(made));
            ASSERT_TRUE(layout);
            m_bytes = *layout;
            m_path = m_dir.write(std::string(recording.name) + ".ts", m_bytes);
        }
        const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(m_bytes);
        ASSERT_TRUE(video);
        m_pictures = tsmedia::randomAccessPictures(m_bytes, *video);
        m_keyBytes = tsmedia::randomAccessPictureBytes(m_bytes, *video);
        m_sourceErrors = tsmedia::decode(m_path).errorLines;
    }

    // Plays the mode over the recording and writes what was delivered; the
    // span it covers is dlSpanFrom..dlSpanTo.
    std::string play(const Mode& mode, int64_t& dlSpanFrom, int64_t& dlSpanTo)
    {
        tshost::LocatedChannel channel(tsdriver::linkedExports(), kPort, "decode", m_bytes);
        tsdriver::ChannelDriver& driver = channel.driver;
        EXPECT_EQ(driver.open(m_path), kOk);
        dlSpanFrom = testView(tsfix::filterOf(driver)).state().beginPos;
        dlSpanTo = int64_t(m_bytes.size());
        if (mode.fromTheEnd) {
            const uint32_t ulTotal = driver.totalSeconds().value_or(1);
            EXPECT_EQ(driver.jump(ulTotal - 1), kOk);
            // The block at the landing is normal play, not part of the mode.
            EXPECT_EQ(driver.read(), kOk);
            dlSpanTo = testView(tsfix::filterOf(driver)).state().curPos - int64_t(driver.lastLength());
        }
        tsw::Bytes output;
        driver.observeBlocks([&output](const uint8_t* pBlock, uint32_t ulLength) {
            output.insert(output.end(), pBlock, pBlock + ulLength);
        });
        EXPECT_EQ(driver.speed(mode.speedCode), kOk);
        // Forwards up to the move that finds no key picture after the last:
        // from there the file plays on at the speed, which is no move.
        const tsdriver::ReadOutcome stop = driver.readUntilCode({kEndOfFile, kBeginOfFile, kPaused}, kBudget);
        driver.observeBlocks({});
        EXPECT_FALSE(stop.budgetSpent) << mode.name;
        EXPECT_EQ(stop.code, mode.fromTheEnd ? kBeginOfFile : kEndOfFile) << mode.name;
        return m_dir.write(std::string("out_") + mode.name + ".ts", output);
    }

    size_t picturesIn(int64_t dlFrom, int64_t dlTo) const
    {
        return size_t(std::count_if(m_pictures.begin(), m_pictures.end(), [&](size_t at) {
            return int64_t(at) >= dlFrom && int64_t(at) < dlTo;
        }));
    }

    tsw::TempDir m_dir;
    std::string m_path;
    tsw::Bytes m_bytes;
    std::vector<size_t> m_pictures;
    int64_t m_keyBytes = 0;
    size_t m_sourceErrors = 0;
};

// Every key picture of the span shown (9 in 10 at least), none twice, at most
// one picture-error line per key picture beyond the source's own, and no more
// bytes than twice the key pictures' share of the file and 5 % of it.
TEST_P(TrickDecode, EveryMoveDecodes)
{
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        int64_t dlSpanFrom = 0;
        int64_t dlSpanTo = 0;
        const std::string output = play(mode, dlSpanFrom, dlSpanTo);
        const size_t pictures = picturesIn(dlSpanFrom, dlSpanTo);
        ASSERT_GE(pictures, 2u) << "too short a span to judge";
        const std::string moves = m_dir.file(std::string("moves_") + mode.name);
        std::filesystem::create_directories(moves);
        const tsmedia::TrickFigures f = tsmedia::judgeTrickOutput(m_path, output, moves);
        const std::string figures = "moves " + std::to_string(f.moves) + ", shown " + std::to_string(f.shownWhole) +
                                    "/" + std::to_string(f.shownByMove) + " of " + std::to_string(pictures) +
                                    ", errors " + std::to_string(f.errorsWhole) + "/" + std::to_string(f.errorsByMove) +
                                    ", bytes " + std::to_string(f.bytesSent);
        EXPECT_GE(double(std::max(f.shownWhole, f.shownByMove)), std::ceil(0.9 * double(pictures))) << figures;
        EXPECT_EQ(f.repeatsWhole, 0u) << figures;
        EXPECT_EQ(f.repeatsByMove, 0u) << figures;
        EXPECT_LE(std::max(f.errorsWhole, f.errorsByMove), m_sourceErrors + pictures) << figures;
        EXPECT_LE(double(f.bytesSent), 2.0 * double(m_keyBytes) + 0.05 * double(m_bytes.size())) << figures;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, TrickDecode, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<Recording>& caseInfo) {
                             std::string name = caseInfo.param.name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
