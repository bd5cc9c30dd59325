// Trick play on real H.264 and HEVC recordings made by ffmpeg: PCR on the video PID,
// a PAT and a PMT before every key frame and nowhere else, one key frame a
// second: the layout on which the key pictures' moves deliver from the PATs
// they always did. Fast forward, backward play, backward and forward frame steps.

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "media_fixtures.h"
#include "trick_play_support.h"

using namespace ts;
using trickplay::BlockRun;
using trickplay::Read;

namespace {

// What the recording holds, by our own reading of its packets.
struct RecordingIndex
{
    // Ascending, because indexOf walks the file from its start. isPat searches it by halves and
    // the tests compare it directly with run starts, so the order must stay.
    std::vector<int64_t> pats;
    std::set<int64_t> frameStarts;  // video packets with payload_unit_start_indicator
    std::set<int64_t> keyFrames;    // of those, the ones with random_access_indicator
};

// Steps through whole packets from offset 0, so the recording must begin on a packet boundary; a
// cut-off packet at the end is left out.
RecordingIndex indexOf(const tsw::Bytes& bytes, uint16_t videoPid)
{
    RecordingIndex index;
    for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize) {
        const uint8_t* pPacket = bytes.data() + off;
        const uint16_t pid = trickplay::packetPid(pPacket);
        if (pid == tsw::kPatPid)
            index.pats.push_back(int64_t(off));
        if (pid != videoPid || !trickplay::payloadUnitStart(pPacket))
            continue;
        index.frameStarts.insert(int64_t(off));
        // Bit 0x20 of byte 3 says an adaptation field follows. Byte 4 is its length, and the flags
        // in byte 5 exist only when that is above zero; without the length check a payload byte
        // could pass for random_access_indicator (0x40).
        const bool bAdaptation = (pPacket[3] & 0x20) != 0;
        if (bAdaptation && pPacket[4] > 0 && (pPacket[5] & 0x40) != 0)
            index.keyFrames.insert(int64_t(off));
    }
    return index;
}

class RealTrickPlay : public tsfix::PlatformTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        tsmedia::RecordingRecipe recipe;
        recipe.videoCodec = GetParam();
        recipe.seconds = 20;
        recipe.gop = 25;
        // The period is in seconds and far longer than the 20-second recording, so the muxer's
        // timer never adds a PAT between key frames.
        recipe.muxerArgs = {"-pat_period", "3600"};  // PAT and PMT only before key frames
        ASSERT_FFMPEG_RECORDING(m_path, recipe);

        for (const tsmedia::StreamInfo& stream : tsmedia::ffprobeStreams(m_path))
            if (stream.codecType == "video")
                m_videoPid = uint16_t(stream.pid);
        ASSERT_NE(m_videoPid, 0) << "ffprobe finds no video stream";
        std::ifstream file(m_path, std::ios::binary | std::ios::ate);
        m_bytes.resize(size_t(file.tellg()));
        file.seekg(0);
        ASSERT_TRUE(file.read(reinterpret_cast<char*>(m_bytes.data()), std::streamsize(m_bytes.size())));
        m_index = indexOf(m_bytes, m_videoPid);
        ASSERT_GE(m_index.pats.size(), 19u);
        // The tests take a PAT offset for the start of a GOP. A PAT with no video frame after it
        // fails here too: nextFrameStart gives -1, which is never in keyFrames.
        for (const int64_t pat : m_index.pats)
            ASSERT_TRUE(m_index.keyFrames.count(nextFrameStart(pat)) == 1) << "the PAT at " << pat << " opens a GOP";

        ASSERT_EQ(trickplay::openServed(m_driver, m_path), kOk);
    }

    CTsSrcFilter& filter() { return tsfix::filterOf(m_driver); }

    // A frame that starts at dlPos itself counts; -1 when none starts there or later.
    int64_t nextFrameStart(int64_t dlPos) const
    {
        const auto it = m_index.frameStarts.lower_bound(dlPos);
        return it == m_index.frameStarts.end() ? -1 : *it;
    }

    bool isPat(int64_t dlPos) const { return std::binary_search(m_index.pats.begin(), m_index.pats.end(), dlPos); }

    // The frame a jump while still shows: it starts at a PAT and ends with the
    // block that carries the second video PCR of the run.
    void expectFrameToItsSecondPcr(const BlockRun& run) const
    {
        EXPECT_TRUE(isPat(run.start)) << "run at " << run.start;
        EXPECT_FALSE(trickplay::pcrBasesOn(run.lastBlock, m_videoPid).empty()) << "run at " << run.start;
        const std::vector<uint64_t> pcrs = trickplay::pcrBasesOn(run.bytes, m_videoPid);
        EXPECT_EQ(std::set<uint64_t>(pcrs.begin(), pcrs.end()).size(), 2u) << "run at " << run.start;
    }

    // A run of a key-frame mode: it starts at the PAT before a key frame,
    // holds two video PCRs at least (where a frame ends by its PCRs), and ends
    // where a later picture begins, so that the key frame goes out whole and
    // no picture is cut short.
    void expectOneFrameFromAPat(const BlockRun& run) const
    {
        EXPECT_TRUE(isPat(run.start)) << "run at " << run.start;
        const int64_t dlKeyFrame = nextFrameStart(run.start);
        EXPECT_EQ(m_index.keyFrames.count(dlKeyFrame), 1u) << "run at " << run.start;
        const int64_t dlEnd = run.start + int64_t(run.bytes.size());
        EXPECT_GT(dlEnd, dlKeyFrame) << "run at " << run.start;
        EXPECT_EQ(m_index.frameStarts.count(dlEnd), 1u) << "run at " << run.start << " ends inside a picture";
        const std::vector<uint64_t> pcrs = trickplay::pcrBasesOn(run.bytes, m_videoPid);
        EXPECT_GE(std::set<uint64_t>(pcrs.begin(), pcrs.end()).size(), 2u) << "run at " << run.start;
    }

    std::string m_path;
    tsw::Bytes m_bytes;
    uint16_t m_videoPid = 0;
    RecordingIndex m_index;
    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), tsfix::kTestPort, trickplay::kTrickPlayName};
};

TEST_P(RealTrickPlay, FastForwardAt16xDeliversEveryGopStartInOrder)
{
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedFastForward16x), kOk);
    const int64_t dlStarted = fake::now();

    // After the last GOP the move finds no PAT: kEndOfFile without the end being
    // reached, and the file plays on from there at the same speed.
    std::vector<Read> reads = trickplay::readUntil(m_driver, {kEndOfFile});
    EXPECT_EQ(filter().isReadEnd(), 0);
    EXPECT_EQ(testView(filter()).playMode().speed, 16000u);
    const std::vector<Read> rest = trickplay::readUntil(m_driver, {kEndOfFile});
    EXPECT_EQ(filter().isReadEnd(), 1);
    // Joined before grouping: the blocks after the first kEndOfFile carry on where the last GOP's
    // frame stopped, so runsOf adds them to that run and no extra start appears.
    reads.insert(reads.end(), rest.begin(), rest.end());
    EXPECT_EQ(trickplay::readOnce(m_driver).result, kPaused);

    const std::vector<BlockRun> runs = trickplay::runsOf(reads);
    EXPECT_EQ(trickplay::runStarts(runs), m_index.pats);
    ASSERT_FALSE(runs.empty());
    // The last run is left out: it plays on to the end of the file instead of stopping at its
    // second PCR.
    for (size_t i = 0; i + 1 < runs.size(); ++i)
        expectOneFrameFromAPat(runs[i]);
    EXPECT_EQ(runs.back().start + int64_t(runs.back().bytes.size()), int64_t(m_bytes.size()));
    EXPECT_EQ(testView(filter()).state().videoPid, m_videoPid);

    // Play time in milliseconds over the speed: 20 s at 16x is 1250 ms, with 225 ms of tolerance.
    const double span = double(testView(filter()).state().endTime - testView(filter()).state().beginTime) / 16;
    EXPECT_NEAR(double(fake::now() - dlStarted), span, span / 10 + 100);
}

TEST_P(RealTrickPlay, BackwardPlayWalksBackGopByGopToTheBeginning)
{
    ASSERT_EQ(filter().jumpByTime("18"), kOk);
    const Read landed = trickplay::nextBlock(m_driver);
    const auto landedPat = std::find(m_index.pats.begin(), m_index.pats.end(), landed.start);
    ASSERT_NE(landedPat, m_index.pats.end());

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward1x), kOk);
    // Read before any backward block goes out, while curTime is still the position reached after
    // the jump; it is the play time the walk has to cover.
    const int64_t dlOrigin = testView(filter()).state().curTime;
    const int64_t dlStarted = fake::now();
    // kPaused also stops the loop, so a walk that ends early fails on its result rather than using
    // up the calls.
    const std::vector<Read> reads = trickplay::readUntil(m_driver, {kBeginOfFile, kPaused}, 20000);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().result, kBeginOfFile);
    EXPECT_EQ(filter().isReadBegin(), 1);
    EXPECT_EQ(trickplay::readOnce(m_driver).result, kPaused);

    // landedPat itself is excluded, as the walk begins one GOP before it: landing on pats[18]
    // expects pats[17] down to pats[0], 18 runs.
    std::vector<int64_t> expected(m_index.pats.begin(), landedPat);
    std::reverse(expected.begin(), expected.end());
    const std::vector<BlockRun> runs = trickplay::runsOf(reads);
    EXPECT_EQ(trickplay::runStarts(runs), expected);
    for (const BlockRun& run : runs)
        expectOneFrameFromAPat(run);

    // At normal speed the walk takes the play time walked back.
    EXPECT_NEAR(double(fake::now() - dlStarted), double(dlOrigin), double(dlOrigin) / 10 + 100);
}

// Forty steps are more than the 25 frames of a GOP, so the steps must cross into an earlier GOP at
// least once, yet they cover under two seconds and stay clear of the beginning.
TEST_P(RealTrickPlay, FortyBackwardStepsFromTheMiddle)
{
    ASSERT_EQ(filter().jumpByTime("10"), kOk);
    ASSERT_EQ(trickplay::nextBlock(m_driver).result, kOk);
    trickplay::watchSteps(m_driver);

    int64_t dlPreviousStepEnd = testView(filter()).state().curPos;
    int64_t dlPreviousStart = testView(filter()).state().curPos;
    for (size_t step = 0; step < 40; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
        // Marked anew for each step, so that the comparison below sees this step's sleeps alone: a
        // single pause sleep, hence no pacing.
        const size_t sleepMark = fake::sleeps().size();
        const std::vector<Read> reads = trickplay::readUntil(m_driver, {kPaused, kBeginOfFile}, 2000);
        ASSERT_EQ(reads.back().result, kPaused);
        ASSERT_EQ(trickplay::g_stepCalls.size(), step + 1);
        EXPECT_EQ(trickplay::g_stepCalls.back().port, tsfix::kTestPort);

        const int64_t dlStepEnd = testView(filter()).state().stepEndPos;
        EXPECT_EQ(m_index.frameStarts.count(dlStepEnd), 1u);
        EXPECT_LT(dlStepEnd, dlPreviousStepEnd);
        const std::vector<BlockRun> runs = trickplay::runsOf(reads);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(isPat(runs[0].start));
        EXPECT_TRUE(m_index.keyFrames.count(nextFrameStart(runs[0].start)) == 1);
        // Equal is allowed: steps within one GOP decode from the same PAT, and only the step end
        // moves back.
        EXPECT_LE(runs[0].start, dlPreviousStart);
        EXPECT_LT(runs[0].start, dlStepEnd);
        // The callback came with the first block that went past the step end, and ended the step.
        const int64_t dlEnd = runs[0].start + int64_t(runs[0].bytes.size());
        EXPECT_EQ(trickplay::g_stepCalls.back().position, dlEnd);
        EXPECT_GT(dlEnd, dlStepEnd);
        // The last entry is the pause, so size() - 2 is the last block. It starts at or before the
        // step end and finishes past it, which makes it the first block to pass it.
        EXPECT_LE(reads[reads.size() - 2].start, dlStepEnd);
        const std::vector<uint32_t> sleeps = fake::sleeps();
        EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + long(sleepMark), sleeps.end()),
                  std::vector<uint32_t>{kPauseSleepMs});

        dlPreviousStepEnd = dlStepEnd;
        dlPreviousStart = runs[0].start;
    }
}

TEST_P(RealTrickPlay, ForwardStepAfterAJumpDeliversOneFrameThenPauses)
{
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedPause), kOk);
    ASSERT_EQ(filter().jumpByTime("5"), kOk);
    // A jump while paused shows the frame it lands on.
    const std::vector<Read> jumped = trickplay::readUntil(m_driver, {kPaused}, 200);
    const std::vector<BlockRun> jumpRuns = trickplay::runsOf(jumped);
    ASSERT_EQ(jumpRuns.size(), 1u);
    expectFrameToItsSecondPcr(jumpRuns[0]);
    const int64_t dlLastFrameTime = testView(filter()).state().lastFrameTime;

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepForward), kOk);
    const size_t sleepMark = fake::sleeps().size();
    const std::vector<Read> stepped = trickplay::readUntil(m_driver, {kPaused}, 200);
    ASSERT_GE(stepped.size(), 2u);
    const std::vector<BlockRun> stepRuns = trickplay::runsOf(stepped);
    ASSERT_EQ(stepRuns.size(), 1u);
    EXPECT_EQ(stepRuns[0].start, jumpRuns[0].start + int64_t(jumpRuns[0].bytes.size()));
    // Only the last block carries a video PCR: the first new one ends the step.
    for (size_t i = 0; i + 1 < stepped.size(); ++i)
        EXPECT_EQ(trickplay::pcrBasesOn(stepped[i].bytes, m_videoPid).size(), i + 2 == stepped.size() ? 1u : 0u);
    EXPECT_NE(testView(filter()).state().lastFrameTime, dlLastFrameTime);
    const std::vector<uint32_t> sleeps = fake::sleeps();
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + long(sleepMark), sleeps.end()),
              std::vector<uint32_t>{kPauseSleepMs});
    EXPECT_EQ(trickplay::readOnce(m_driver).result, kPaused);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealTrickPlay, ::testing::Values("libx264", "libx265"),
                         [](const ::testing::TestParamInfo<const char*>& codec) {
                             // The encoder name becomes the test name suffix; gtest accepts only
                             // letters, digits and underscores there, so a codec name with a
                             // hyphen would need converting.
                             return std::string(codec.param);
                         });

}  // namespace
