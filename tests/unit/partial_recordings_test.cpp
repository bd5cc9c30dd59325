// Recordings outside the clean layout, each in a small fixture on the test
// platform's virtual clock: HEVC video, frames without video PCRs, damaged
// zones that the searches cross, PCRs seconds apart, key positions far apart,
// and two files on one filter.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivered_runs.h"
#include "playback_fixture.h"

using namespace ts;

namespace {

constexpr const char* kPath = "memory/partial.ts";
constexpr int32_t kBudget = 200000;

int32_t g_lStepCallbacks = 0;
int32_t countStepCallback(uint32_t /*ulPortID*/)
{
    ++g_lStepCallbacks;
    return 0;
}

class PartialRecordings : public tsfix::PlatformTest
{
protected:
    // A fresh platform and filter on bytes; the open's result.
    uint32_t open(const tsw::Bytes& bytes)
    {
        m_channel.reset();
        fake::reset();
        m_bytes = bytes;
        m_channel.emplace(tsdriver::linkedExports(), tsfix::kTestPort, "partial", m_bytes);
        fake::addMemoryFile(kPath, m_bytes);
        return driver().open(kPath);
    }

    // Reads while blocks or pacing waits come; the result that stopped it.
    uint32_t readWhileDelivering() { return driver().readWhileDelivering(kBudget).code; }

    // Bytes delivered since the last clear.
    int64_t deliveredBytes() const
    {
        int64_t dlBytes = 0;
        for (const tshost::Run& run : m_channel->runs.runs())
            dlBytes += run.end - run.start;
        return dlBytes;
    }

    // Every run a frame of backward play: from a PAT, each before the last.
    void expectFramesWalkingBack()
    {
        ASSERT_FALSE(located().runStarts().empty());
        tshost::expectFramesWalkingBack(located(), m_bytes);
    }

    tsdriver::ChannelDriver& driver() { return m_channel->driver; }
    tshost::DeliveredRuns& located() { return m_channel->runs; }
    CTsSrcFilter& filter() { return static_cast<CTsSrcFilter&>(driver().source()); }

    tsw::Bytes m_bytes;
    std::optional<tshost::LocatedChannel> m_channel;
};

// ---- frames: HEVC, and recordings without a PCR on a known video PID ----

struct FrameLayout
{
    const char* name;
    uint8_t videoStreamType;
    std::optional<uint16_t> pcrPid;
    uint32_t learnedVideoPid;
    uint32_t stepBackward;  // what a backward step ends with
};

tsw::Bytes frameLayoutBytes(const FrameLayout& layout)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;  // 8 s, a PCR every 10 packets (40 ms), a PAT every 50
    recipe.videoStreamType = layout.videoStreamType;
    recipe.pcrPid = layout.pcrPid;
    return tsw::buildProgramme(recipe).bytes;
}

class FrameLayouts : public PartialRecordings, public ::testing::WithParamInterface<FrameLayout>
{
};

// A frame: from its first PCR to the block with the next one, ten packets on,
// and from a key position the PAT and PMT before it: never twenty packets.
constexpr int64_t kOnePcrInterval = 20 * kPacketSize;

TEST_P(FrameLayouts, PauseAfterFastForwardAndStepsEndWithinAPcrInterval)
{
    const FrameLayout& layout = GetParam();
    {
        SCOPED_TRACE("pause after 16x");
        ASSERT_EQ(open(frameLayoutBytes(layout)), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(driver()
                         .readUntil(
                             [this](uint32_t) {
                                 return located().runs().size() >= 3;
                             },
                             kBudget)
                         .budgetSpent);
        ASSERT_EQ(filter().setReadSpeed(kSpeedPause), kOk);
        m_channel->clear();
        EXPECT_EQ(readWhileDelivering(), kPaused);
        EXPECT_LE(deliveredBytes(), kOnePcrInterval) << "the frame under way ends";
        EXPECT_EQ(filter().isReadEnd(), 0);
        EXPECT_EQ(driver().read(), kPaused);
    }
    {
        SCOPED_TRACE("fast forward");
        ASSERT_EQ(open(frameLayoutBytes(layout)), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), kBudget).budgetSpent);
        // One frame from each of the 40 PATs; after the last one, with no PAT
        // ahead, play goes on from there to the end.
        const std::vector<tshost::Run>& runs = located().runs();
        ASSERT_EQ(runs.size(), 40u);
        for (size_t i = 0; i + 1 < runs.size(); ++i)
            EXPECT_LE(runs[i].end - runs[i].start, kOnePcrInterval) << "run at " << runs[i].start;
    }
    {
        SCOPED_TRACE("steps from the middle");
        ASSERT_EQ(open(frameLayoutBytes(layout)), kOk);
        ASSERT_EQ(filter().jumpByTime("4"), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedStepForward), kOk);
        EXPECT_EQ(readWhileDelivering(), kPaused);
        EXPECT_LE(deliveredBytes(), kOnePcrInterval + kPacketSize) << "the frame after the jump's PAT";
        EXPECT_EQ(testView(filter()).state().videoPid, layout.learnedVideoPid);
        g_lStepCallbacks = 0;
        filter().setStepCallback(&countStepCallback);
        ASSERT_EQ(filter().setReadSpeed(kSpeedStepBackward), kOk);
        EXPECT_EQ(readWhileDelivering(), layout.stepBackward);
        EXPECT_EQ(g_lStepCallbacks, layout.stepBackward == kPaused ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameLayouts,
    ::testing::Values(FrameLayout{"H264", 0x1B, std::nullopt, 0x0100, kPaused},
                      FrameLayout{"HEVC", 0x24, std::nullopt, 0x0100, kPaused},
                      FrameLayout{"PcrOnItsOwnPid", 0x1B, uint16_t(0x0200), 0x0100, kPaused},
                      // AAC where the video would be: no video PID, and a backward step is refused.
                      FrameLayout{"AudioOnly", 0x0F, std::nullopt, 0, kErrSearchOrClockFailed}),
    [](const ::testing::TestParamInfo<FrameLayout>& layout) {
        return std::string(layout.param.name);
    });

// ---- searches across damaged zones ----

struct DamagedZone
{
    const char* name;
    uint8_t fill;  // every byte of the zone; 0x00, or a garbage pattern when 0xFF
};

class DamagedZones : public PartialRecordings, public ::testing::WithParamInterface<DamagedZone>
{
protected:
    // 8 s of programme with 20 KB of damage at 3.2 s, where no PAT lies near.
    static tsw::Bytes damaged(const DamagedZone& zone)
    {
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 2000;
        const tsw::Bytes clean = tsw::buildProgramme(recipe).bytes;
        tsw::Bytes bytes(clean.begin(), clean.begin() + kZoneAt);
        for (int32_t i = 0; i < kZoneBytes; ++i)
            bytes.push_back(uint8_t(zone.fill == 0 ? 0 : i * 7 % 0x47));
        bytes.insert(bytes.end(), clean.begin() + kZoneAt, clean.end());
        return bytes;
    }
    static constexpr int32_t kZoneAt = 820 * kPacketSize;
    static constexpr int32_t kZoneBytes = 20000;
};

TEST_P(DamagedZones, FastForwardBackwardPlayAndJumpsCrossTheZone)
{
    const tsw::Bytes bytes = damaged(GetParam());
    {
        SCOPED_TRACE("16x from the start");
        ASSERT_EQ(open(bytes), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), kBudget).budgetSpent);
        ASSERT_FALSE(located().runs().empty());
        EXPECT_GT(located().runs().back().start, kZoneAt + kZoneBytes) << "frames from after the zone";
        EXPECT_EQ(driver().delivered().count(kErrSearchOrClockFailed), 0u);
    }
    {
        SCOPED_TRACE("backward play from the end");
        ASSERT_EQ(filter().setReadSpeed(kSpeedBackward16x), kOk);
        m_channel->clear();
        EXPECT_EQ(driver().readUntilStopped(kBudget).code, kBeginOfFile);
        ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
        EXPECT_LT(located().runs().back().start, kZoneAt) << "frames from before the zone";
    }
    for (const char* pszSeconds : {"4", "5", "7"}) {
        SCOPED_TRACE(std::string("jump to ") + pszSeconds);
        ASSERT_EQ(open(bytes), kOk);
        ASSERT_EQ(filter().jumpByTime(pszSeconds), kOk);
        ASSERT_EQ(driver()
                      .readUntil(
                          [](uint32_t ulResult) {
                              return ulResult != kPacingWait;
                          },
                          100)
                      .code,
                  kOk);
        EXPECT_TRUE(tshost::isPatAt(m_bytes, located().runs().front().start));
        EXPECT_EQ(driver().currentSeconds(), uint32_t(std::stoul(pszSeconds)));
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DamagedZones,
                         ::testing::Values(DamagedZone{"Zeros", 0x00}, DamagedZone{"Garbage", 0xFF}),
                         [](const ::testing::TestParamInfo<DamagedZone>& zone) {
                             return std::string(zone.param.name);
                         });

TEST_F(PartialRecordings, ASearchAcrossDamageStillFailsAtTheEnd)
{
    // Nothing but damage after the first PAT: the key-position search reads
    // on to the end of the file and fails there, as the read cycle would.
    tsplay::Stream stream;
    stream.pat().pmt().pcr(0).filler(3).pcr(40).filler(3);
    tsw::Bytes bytes = stream.bytes();
    bytes.resize(bytes.size() + 30000, 0x00);
    ASSERT_EQ(open(bytes), kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
    EXPECT_EQ(driver().readWhileDelivering(100).code, kEndOfFile);
    EXPECT_EQ(filter().isReadEnd(), 0) << "a forward move that meets the end does not pause";
}

// ---- jumps on a recording whose PCRs lie seconds apart ----

TEST_F(PartialRecordings, JumpsOverSparsePcrsLandAndLoseNothing)
{
    // Two PCRs 2 s apart, the first before the first PAT; a PAT per second
    // of bytes. The begin time is the first PCR after the first PAT.
    tsplay::Stream stream;
    stream.pcr(0).pat().pmt().filler(40).pcr(2000).filler(10);
    for (int32_t i = 0; i < 4; ++i)
        stream.pat().pmt().filler(60);
    stream.pcr(4000).filler(10).pat().pmt().filler(60);
    const tsw::Bytes bytes = stream.bytes();
    for (const char* pszSeconds : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("jump to ") + pszSeconds);
        ASSERT_EQ(open(bytes), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedNormal), kOk);
        ASSERT_EQ(filter().jumpByTime(pszSeconds), kOk);
        EXPECT_EQ(readWhileDelivering(), kEndOfFile);
        ASSERT_FALSE(located().runs().empty());
        const int64_t dlLanding = located().runs().front().start;
        EXPECT_TRUE(tshost::isPatAt(m_bytes, dlLanding));
        if (std::string(pszSeconds) == "0") {
            EXPECT_EQ(dlLanding, kPacketSize) << "the first PAT, as the open found it";
        }
        // From the landing on, every byte once, to the true end.
        ASSERT_EQ(located().runs().size(), 1u);
        EXPECT_EQ(located().runs().front().end, int64_t(bytes.size()));
        EXPECT_EQ(filter().isReadEnd(), 1);
    }
}

// ---- trick play over key positions 10 s apart ----

class FarKeyPositions : public PartialRecordings
{
protected:
    // 40 s, a PCR every 40 ms, PATs at 0, 10, 20 and 30 s.
    static tsw::Bytes far()
    {
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 10000;
        recipe.psiInterval = 2500;
        return tsw::buildProgramme(recipe).bytes;
    }
};

TEST_F(FarKeyPositions, FastForwardAndBackwardPlayKeepTheirSpeed)
{
    struct Case
    {
        uint32_t code;
        double speed;
    };
    // Fast forward shows the PATs at 0, 10, 20 and 30 s, then plays on from the
    // last at its speed; backward play from the end shows those at 20, 10 and
    // 0 s. Either way the play time covers the 40 s of the file.
    const double dSpanMs = 40000;
    for (const Case& c : {Case{kSpeedFastForward16x, 16}, Case{kSpeedFastForward8x, 8}}) {
        SCOPED_TRACE("forward code " + std::to_string(c.code));
        ASSERT_EQ(open(far()), kOk);
        ASSERT_EQ(filter().setReadSpeed(c.code), kOk);
        const int64_t dlStarted = fake::now();
        ASSERT_FALSE(tshost::readToTheEnd(driver(), kBudget).budgetSpent);
        EXPECT_NEAR(double(fake::now() - dlStarted), dSpanMs / c.speed, dSpanMs / c.speed / 10 + 100);
        for (uint32_t ulSleep : fake::sleeps())
            EXPECT_LE(ulSleep, 100u);
    }
    for (const Case& c : {Case{kSpeedBackward16x, 16}, Case{kSpeedBackward1x, 1}, Case{kSpeedBackwardQuarter, 0.25}}) {
        SCOPED_TRACE("backward code " + std::to_string(c.code));
        ASSERT_EQ(open(far()), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), kBudget).budgetSpent);
        m_channel->clear();
        ASSERT_EQ(filter().setReadSpeed(c.code), kOk);
        const int64_t dlStarted = fake::now();
        EXPECT_EQ(driver().readUntilStopped(kBudget).code, kBeginOfFile);
        EXPECT_EQ(located().runs().size(), 3u);
        ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
        EXPECT_NEAR(double(fake::now() - dlStarted), dSpanMs / c.speed, dSpanMs / c.speed / 10 + 100);
        for (uint32_t ulSleep : fake::sleeps())
            EXPECT_LE(ulSleep, 100u);
    }
}

TEST_F(FarKeyPositions, NormalPlayStillSkipsAGapOfMoreThanThreeSeconds)
{
    // A discontinuity of 5 s in forward play at 1x is not waited for.
    tsplay::Stream stream;
    stream.pat().pmt().pcr(0).filler(3).pcr(40).filler(3).pcr(5040).filler(3).pcr(5080).filler(3);
    ASSERT_EQ(open(stream.bytes()), kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedNormal), kOk);
    const int64_t dlStarted = fake::now();
    EXPECT_EQ(readWhileDelivering(), kEndOfFile);
    EXPECT_LT(fake::now() - dlStarted, 200);
}

// ---- a jump after backward play reached the beginning ----

TEST_F(PartialRecordings, AJumpAfterBackwardPlayReachedTheBeginningShowsTheFrameAtItsPat)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;  // a PAT every 50 packets, 200 ms
    ASSERT_EQ(open(tsw::buildProgramme(recipe).bytes), kOk);
    ASSERT_EQ(filter().jumpByTime("2"), kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedBackward16x), kOk);
    ASSERT_EQ(driver().readUntilStopped(kBudget).code, kBeginOfFile);
    ASSERT_EQ(driver().read(), kPaused);

    ASSERT_EQ(filter().jumpByTime("6"), kOk);
    m_channel->clear();
    EXPECT_EQ(readWhileDelivering(), kPaused);
    ASSERT_EQ(located().runs().size(), 1u) << "one frame, not a walk of key positions";
    const tshost::Run frame = located().runs().front();
    EXPECT_TRUE(tshost::isPatAt(m_bytes, frame.start));
    EXPECT_EQ(driver().currentSeconds(), 6u);
    EXPECT_LE(frame.end - frame.start, kOnePcrInterval);
    EXPECT_EQ(filter().isReadBegin(), 0);
}

// ---- two files on one filter ----

TEST_F(PartialRecordings, ASecondFileIsSteppedOnItsOwnVideoPid)
{
    tsw::ProgrammeRecipe first;
    first.packets = 1000;
    tsw::ProgrammeRecipe second = first;
    second.pmtPid = 0x1100;
    second.videoPid = 0x0300;
    ASSERT_EQ(open(tsw::buildProgramme(first).bytes), kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedNormal), kOk);
    driver().readUntil(
        [](uint32_t) {
            return false;
        },
        20);
    ASSERT_EQ(testView(filter()).state().videoPid, 0x0100u);
    filter().releaseSource();

    const tsw::Bytes bytes = tsw::buildProgramme(second).bytes;
    fake::addMemoryFile("memory/second.ts", bytes);
    filter().setFilePath("memory/second.ts", 0);
    ASSERT_EQ(filter().openDestSource(), kOk);
    EXPECT_EQ(testView(filter()).state().pmtPid, 0u);
    EXPECT_EQ(testView(filter()).state().videoPid, 0u);
    EXPECT_EQ(testView(filter()).state().lastFrameTime, -1);
    tshost::DeliveredRuns secondFileRuns(driver(), bytes);
    ASSERT_EQ(filter().jumpByTime("2"), kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedPause), kOk);
    ASSERT_EQ(driver()
                  .readUntil(
                      [](uint32_t ulResult) {
                          return ulResult == kPaused;
                      },
                      100)
                  .code,
              kPaused);
    g_lStepCallbacks = 0;
    filter().setStepCallback(&countStepCallback);
    ASSERT_EQ(filter().setReadSpeed(kSpeedStepBackward), kOk);
    secondFileRuns.clear();
    EXPECT_EQ(driver().readWhileDelivering(100).code, kPaused);
    EXPECT_EQ(g_lStepCallbacks, 1);
    EXPECT_EQ(testView(filter()).state().videoPid, 0x0300u) << "learned from the second file";
    EXPECT_EQ(secondFileRuns.unlocatedBlocks(), 0);
}

}  // namespace
