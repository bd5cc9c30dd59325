// The plug-in on recordings whose clock is not one programme's unbroken clock:
// ffmpeg recordings joined with restarts, two programmes on unrelated clocks,
// junk between packets. On each, on the virtual clock: the total is the sum of
// the segments, normal play from the start takes that long and delivers every
// byte once, and a jump to every tenth lands in the part that holds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "channel_driver.h"
#include "clock_fixtures.h"
#include "fake_platform.h"
#include "filter_fixture.h"
#include "media_fixtures.h"
#include "playback_fixture.h"
#include "ts_constants.h"
#include "virtual_time_writer.h"

namespace {

using tsw::Bytes;

const std::string kPath = "memory/clock.ts";

// A recording made of parts of one length each, and what its play must show.
struct Expected
{
    int64_t totalMs = 0;    // the segments' sum, with the joins
    int64_t partMs = 0;     // one part's clock range plus its join; 0: one clock throughout
    int64_t partBytes = 0;  // the size of each part
    int64_t keyMs = 0;      // how far a landing may lie from its target
};

class ClockPlaybackTest : public ::testing::Test
{
protected:
    void SetUp() override { fake::reset(); }

    // The ffmpeg part every fixture is made of, with what it spans.
    void makePart()
    {
        std::string path;
        ASSERT_FFMPEG_RECORDING(path, tsmedia::RecordingRecipe{});
        m_part = tsw::readWholeFile(path);
        const clockfx::PcrSpan span = clockfx::pcrSpan(m_part);
        m_partMs = int64_t(span.ticks()) / ts::kPcrTicksPerMs;
        const auto joinBytes = int64_t(m_part.size() - span.lastOffset + span.firstOffset);
        m_joinMs = joinBytes * m_partMs / int64_t(span.lastOffset - span.firstOffset);
        // A landing resumes at a PAT, the key position: up to the longest
        // stretch between two PATs, and a PCR interval, after its target.
        int64_t lastPat = 0;
        int64_t longestGap = 0;
        for (size_t at = 0; at + tsw::kPacketSize <= m_part.size(); at += tsw::kPacketSize)
            if (m_part[at + 1] == 0x40 && m_part[at + 2] == 0) {
                longestGap = std::max(longestGap, int64_t(at) - lastPat);
                lastPat = int64_t(at);
            }
        m_keyMs = longestGap * m_partMs / int64_t(m_part.size()) + m_partMs / int64_t(span.count);
    }

    // A fixture of copies + 1 parts laid end to end on the timeline.
    Expected joined(size_t copies) const
    {
        const auto parts = int64_t(copies + 1);
        return {parts * m_partMs + (parts - 1) * m_joinMs, m_partMs + m_joinMs, int64_t(m_part.size()), m_keyMs};
    }

    // Opens the file; the end time the open logged, in ms.
    int64_t open(tsdriver::ChannelDriver& driver, const Bytes& file)
    {
        fake::addMemoryFile(kPath, file);
        EXPECT_EQ(driver.open(kPath), ts::kOk);
        return testView(tsfix::filterOf(driver)).state().endTime;
    }

    // Plays from the start at 1x to the end: the virtual time it took, and
    // every byte delivered kept in order.
    int64_t playToTheEnd(tsdriver::ChannelDriver& driver)
    {
        driver.keepData(true);
        const int64_t dlStarted = fake::now();
        uint32_t ulResult = ts::kOk;
        for (int64_t calls = 0; ulResult != ts::kEndOfFile && calls < 10000000; ++calls)
            ulResult = driver.read();
        EXPECT_EQ(ulResult, ts::kEndOfFile);
        return fake::now() - dlStarted;
    }

    void expectPlay(const Bytes& file, const Expected& expected)
    {
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
        const int64_t dlTotal = open(driver, file);
        EXPECT_NEAR(double(dlTotal), double(expected.totalMs), 100.0) << "the total is the segments' sum";
        EXPECT_NEAR(double(playToTheEnd(driver)), double(dlTotal), 100.0) << "normal play is paced to the total";
        const int64_t dlBegin = testView(tsfix::filterOf(driver)).state().beginPos;
        const Bytes played(file.begin() + dlBegin, file.begin() + int64_t(file.size()) / 188 * 188);
        EXPECT_TRUE(driver.delivered().data == played) << "every byte from the first PAT once, in order";
        for (int tenth = 1; tenth < 10; ++tenth)
            expectLanding(driver, dlTotal, tenth, expected);
    }

    // A jump to a tenth of the total: its play time within a key interval of
    // the target, at a position in the part that holds the target.
    void expectLanding(tsdriver::ChannelDriver& driver, int64_t dlTotal, int tenth, const Expected& expected)
    {
        SCOPED_TRACE("tenth " + std::to_string(tenth));
        const auto seconds = uint32_t(dlTotal * tenth / 10 / 1000);
        ASSERT_EQ(driver.jump(seconds), ts::kOk);
        ASSERT_EQ(tsplay::readPaced(driver), ts::kOk);
        const CTsSrcFilterState state = testView(tsfix::filterOf(driver)).state();
        const int64_t dlTarget = int64_t(seconds) * 1000;
        EXPECT_NEAR(double(state.curTime), double(dlTarget), double(expected.keyMs));
        if (expected.partMs == 0)
            return;
        // A target in a join may land at the start of the part after it.
        const int64_t part = dlTarget / expected.partMs;
        const int64_t landedPart = (state.curPos - int64_t(driver.lastBlock().size())) / expected.partBytes;
        const bool bInJoin = dlTarget - part * expected.partMs > expected.partMs - m_joinMs - expected.keyMs;
        EXPECT_TRUE(landedPart == part || (bInJoin && landedPart == part + 1))
            << "part " << landedPart << " for the target in part " << part;
    }

    Bytes m_part;
    int64_t m_partMs = 0;
    int64_t m_joinMs = 0;
    int64_t m_keyMs = 0;
};

TEST_F(ClockPlaybackTest, JoinedRecordingsPlayAsTheirPartsEndToEnd)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    struct Case
    {
        const char* name;
        clockfx::Join join;
        size_t copies;
        bool flag;
    };
    for (const Case& c : {Case{"one reset", clockfx::Join::kReset, 1, false},
                          Case{"three resets, flagged", clockfx::Join::kReset, 3, true},
                          Case{"twenty resets", clockfx::Join::kReset, 20, false},
                          Case{"three jumps forward", clockfx::Join::kForwardJump, 3, false},
                          Case{"three overlaps", clockfx::Join::kOverlap, 3, false},
                          Case{"twenty overlaps, flagged", clockfx::Join::kOverlap, 20, true}}) {
        SCOPED_TRACE(c.name);
        fake::reset();
        expectPlay(clockfx::joinCopies(m_part, c.copies, {c.join, c.flag}), joined(c.copies));
    }
}

TEST_F(ClockPlaybackTest, AClockAcrossTheWrapStaysOneSegment)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    const Bytes file = clockfx::joinCopies(m_part, 3, {clockfx::Join::kAcrossWrap, false});
    const clockfx::PcrSpan span = clockfx::pcrSpan(file);
    expectPlay(file, {int64_t(span.ticks()) / ts::kPcrTicksPerMs, 0, 0, m_keyMs});
}

TEST_F(ClockPlaybackTest, TwoProgrammesAreTimedByTheFollowedOnesClock)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    std::string secondPath;
    tsmedia::RecordingRecipe other;
    other.muxerArgs = {"-mpegts_service_id", "2",     "-mpegts_pmt_start_pid", "0x1100",
                       "-mpegts_start_pid",  "0x200", "-output_ts_offset",     "20000"};
    ASSERT_FFMPEG_RECORDING(secondPath, other);
    const Bytes mux = clockfx::multiplexTwo(m_part, 1, 0x1000, tsw::readWholeFile(secondPath), 2, 0x1100);
    // Its PCRs are the first programme's alone: their span is the total.
    expectPlay(mux, {m_partMs, 0, 0, m_keyMs});
}

// The key-frame modes pace by the timeline too: 16x over twenty restarts
// takes a sixteenth of the total, and backward play at 16x from the end as long.
TEST_F(ClockPlaybackTest, FastModesKeepTheirSpeedAcrossRestarts)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    const Bytes file = clockfx::joinCopies(m_part, 20, {clockfx::Join::kReset, false});
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
    const int64_t dlTotal = open(driver, file);
    // Each key position's frame goes out a key interval after the last at 1x:
    // the moves may end a key interval either side of the sixteenth.
    const double dlSlack = double(m_keyMs) * 2;
    for (const uint32_t ulSpeed : {ts::kSpeedFastForward16x, ts::kSpeedBackward16x}) {
        ASSERT_EQ(driver.speed(ulSpeed), ts::kOk);
        const int64_t dlStarted = fake::now();
        const uint32_t ulEnd = ulSpeed == ts::kSpeedFastForward16x ? ts::kEndOfFile : ts::kBeginOfFile;
        uint32_t ulResult = ts::kOk;
        for (int64_t calls = 0; ulResult != ulEnd && calls < 1000000; ++calls)
            ulResult = driver.read();
        EXPECT_EQ(ulResult, ulEnd);
        EXPECT_NEAR(double(fake::now() - dlStarted), double(dlTotal) / 16, dlSlack) << "speed code " << ulSpeed;
    }
}

// A clock that steps back by 300 ms half-way: the probes, a second of clock
// apart, see it run on, but the first PCR delivered after the step does not
// run on from the one before it. The timeline takes both as probes, and the
// total grows to the sum of the two stretches.
TEST_F(ClockPlaybackTest, ARestartTheProbesMissIsFoundByPlayback)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    const Bytes one = clockfx::joinCopies(m_part, 3, {clockfx::Join::kAcrossWrap, false});
    const auto half = std::ptrdiff_t(one.size() / 2 / tsw::kPacketSize * tsw::kPacketSize);
    const Bytes first(one.begin(), one.begin() + half);
    Bytes second(one.begin() + half, one.end());
    clockfx::shiftClock(second, -300 * ts::kPcrTicksPerMs);
    const clockfx::PcrSpan firstSpan = clockfx::pcrSpan(first);
    const clockfx::PcrSpan secondSpan = clockfx::pcrSpan(second);
    const int64_t dlSum = int64_t(firstSpan.ticks() + secondSpan.ticks()) / ts::kPcrTicksPerMs;

    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
    const int64_t dlOpened = open(driver, tsw::concat({first, second}));
    const int64_t dlPlayed = playToTheEnd(driver);
    const int64_t dlTotal = testView(tsfix::filterOf(driver)).state().endTime;
    EXPECT_LT(dlOpened, dlSum - 200) << "the open's probes see the clock run on across the step";
    EXPECT_NEAR(double(dlTotal), double(dlSum), 100.0) << "the open found " << dlOpened;
    EXPECT_NEAR(double(dlPlayed), double(dlTotal), 100.0) << "paced across the step, without a burst";
}

// A recorder that starts a new recording in the file it is still writing: the
// part appended while the channel plays restarts the clock. The look at the
// grown file finds the restart in the new tail, the total grows by the new
// part and its join, and jumps into the new part land in it.
TEST_F(ClockPlaybackTest, AGrowingRecordingWhoseAppendedPartRestartsItsClock)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    const Bytes file = clockfx::joinCopies(m_part, 1, {clockfx::Join::kReset, false});
    // The first part is written when the channel opens, the second a second later.
    tsgrow::VirtualTimeWriter writer(kPath, file, {{0, m_part.size()}, {1000, file.size()}});
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
    ASSERT_EQ(driver.open(kPath), ts::kOk);
    EXPECT_EQ(testView(tsfix::filterOf(driver)).state().endTime, m_partMs);
    // Normal play, two seconds into the first part, meets no edge.
    ASSERT_EQ(driver.speed(ts::kSpeedNormal), ts::kOk);
    while (fake::now() - writer.startMs() < 2000) {
        writer.catchUp();
        const uint32_t ulResult = driver.read();
        ASSERT_TRUE(ulResult == ts::kOk || ulResult == ts::kPacingWait) << ulResult;
    }
    const Expected expected = joined(1);
    const int64_t dlTotal = testView(tsfix::filterOf(driver)).state().endTime;
    EXPECT_NEAR(double(dlTotal), double(expected.totalMs), 100.0) << "the total is both parts with their join";
    EXPECT_EQ(driver.totalSeconds(), std::optional<uint32_t>(uint32_t(dlTotal / 1000)));
    for (const int tenth : {7, 9})
        expectLanding(driver, dlTotal, tenth, expected);
}

// Junk after every five packets of the second half: the walk over the end
// resynchronises over it as forward reading does, and finds the last PCR.
TEST_F(ClockPlaybackTest, JunkBetweenPacketsHidesNotTheLastPcr)
{
    ASSERT_NO_FATAL_FAILURE(makePart());
    const auto half = std::ptrdiff_t(m_part.size() / 2 / tsw::kPacketSize * tsw::kPacketSize);
    const Bytes junked = tsw::concat(
        {Bytes(m_part.begin(), m_part.begin() + half), clockfx::withJunk(Bytes(m_part.begin() + half, m_part.end()))});
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
    EXPECT_EQ(open(driver, junked), m_partMs) << "the end is the part's last PCR";
}

// A real capture of two programmes whose clocks lie 20,600 s apart: the
// followed programme's 2.4 s, paced as such.
TEST_F(ClockPlaybackTest, ARealTwoProgrammeCaptureIsPacedByItsFollowedProgramme)
{
    const std::string strDir = tsmedia::samplesDir();
    if (strDir.empty())
        GTEST_SKIP() << "the sample recordings are not here";
    const Bytes file = tsw::readWholeFile(strDir + "/dvb_2prog_h264_095.ts");
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "clock");
    const int64_t dlTotal = open(driver, file);
    EXPECT_NEAR(double(dlTotal), 2450.0, 100.0);
    EXPECT_NEAR(double(playToTheEnd(driver)), double(dlTotal), 100.0);
}

}  // namespace
