// What the standard trick script gives on every recording of the sample corpus,
// through the filter's public interface on the test platform's virtual clock:
// where jumps land, whether backward play reaches the beginning, how the two
// frame steps end, and backward play from the end after fast forward. Each
// phase starts on a freshly opened filter, so that one phase's end state does
// not colour the next.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "delivered_runs.h"
#include "fake_platform.h"
#include "media_fixtures.h"
#include "ts_srcfilter.h"
#include "ts_writer.h"

using namespace ts;

namespace {

constexpr uint32_t kPort = 9;
// A phase that still delivers blocks after this many calls does not end by itself.
constexpr int32_t kPhaseBudget = 400000;

// Seconds given to jumpByTime on every recording.
const uint32_t kJumpTargets[] = {0, 1, 5, 10, 60};

// Whether the modes keep their promises in time: a pause, backward play, jumps.
struct Timing
{
    bool pauseAfter16xHolds = false;  // a pause chosen during 16x ends within a frame
    // Tenths of a second of the test clock that backward play from the end
    // took to reach the beginning at 1x and at 16x; -1 when it did not.
    int64_t backwardTenthsAt1x = -1;
    int64_t backwardTenthsAt16x = -1;
    int32_t tenthsLanding = -1;  // of the jumps to 0/10 .. 9/10 of the span, those that land

    bool operator==(const Timing& other) const
    {
        return pauseAfter16xHolds == other.pauseAfter16xHolds && backwardTenthsAt1x == other.backwardTenthsAt1x &&
               backwardTenthsAt16x == other.backwardTenthsAt16x && tenthsLanding == other.tenthsLanding;
    }
};

// Where a jump landed: jumpByTime's result and, when it is kOk, the play
// second once the first block after the jump is out (-1 when none came out).
struct Landing
{
    uint32_t jump = kErrGeneric;
    int64_t second = -1;

    bool operator==(const Landing& other) const { return jump == other.jump && second == other.second; }
};

Landing landedAt(int64_t second)
{
    return {kOk, second};
}

// A jump target past the span.
const Landing kPastTheSpan{kErrJumpOutOfRange, -1};

// The last result of each mode the script tries. A phase that was still
// delivering blocks when its budget ran out, so does not end by itself, shows kOk.
struct Phases
{
    uint32_t backwardFromTheMiddle = kErrGeneric;  // kSpeedBackward16x after a jump to the middle
    uint32_t stepForward = kErrGeneric;            // kSpeedStepForward after a jump to the middle
    uint32_t stepBackward = kErrGeneric;           // kSpeedStepBackward there, with a step callback
    uint32_t backwardFromTheEnd = kErrGeneric;     // kSpeedBackward16x after kSpeedFastForward16x played to the end

    bool operator==(const Phases& other) const
    {
        return backwardFromTheMiddle == other.backwardFromTheMiddle && stepForward == other.stepForward &&
               stepBackward == other.stepBackward && backwardFromTheEnd == other.backwardFromTheEnd;
    }
};

// What the script gave on one recording.
struct Outcomes
{
    uint32_t open = kErrGeneric;
    int64_t totalSeconds = -1;      // getTotalTime; -1 when it failed
    std::vector<Landing> landings;  // per jump target
    Phases phases;

    bool operator==(const Outcomes& other) const
    {
        return open == other.open && totalSeconds == other.totalSeconds && landings == other.landings &&
               phases == other.phases;
    }
};

void PrintTo(const Outcomes& outcomes, std::ostream* pOut)
{
    *pOut << "{open " << outcomes.open << ", total " << outcomes.totalSeconds << " s, landings";
    for (const Landing& landing : outcomes.landings)
        *pOut << " " << landing.jump << "@" << landing.second;
    *pOut << ", backward from the middle " << outcomes.phases.backwardFromTheMiddle << ", step forwards "
          << outcomes.phases.stepForward << ", step backwards " << outcomes.phases.stepBackward
          << ", backward from the end " << outcomes.phases.backwardFromTheEnd << "}";
}

void PrintTo(const Timing& timing, std::ostream* pOut)
{
    *pOut << "{pause after 16x " << (timing.pauseAfter16xHolds ? "holds" : "runs on") << ", backward from the end in "
          << timing.backwardTenthsAt1x << " and " << timing.backwardTenthsAt16x << " tenths, " << timing.tenthsLanding
          << " tenths landing}";
}

Outcomes refusedAtOpen(uint32_t ulResult)
{
    Outcomes outcomes;
    outcomes.open = ulResult;
    return outcomes;
}

Outcomes played(int64_t totalSeconds, std::vector<Landing> landings, Phases phases)
{
    return {kOk, totalSeconds, std::move(landings), phases};
}

struct SampleRow
{
    const char* name;
    Outcomes outcomes;
    Timing timing;  // of an open that succeeds
};

void PrintTo(const SampleRow& row, std::ostream* pOut)
{
    *pOut << row.name;
}

int32_t g_lStepCallbacks = 0;
int32_t countStepCallback(uint32_t /*ulPortID*/)
{
    ++g_lStepCallbacks;
    return 0;
}

class SampleTrickScript : public ::testing::TestWithParam<SampleRow>
{
protected:
    void SetUp() override
    {
        m_path = tsmedia::samplePath(GetParam().name);
        if (m_path.empty())
            GTEST_SKIP() << "the sample corpus has no " << GetParam().name;
        m_bytes = tsw::readWholeFile(m_path);
    }

    // A fresh filter on the recording; the open's result.
    uint32_t reopen()
    {
        m_channel.reset();
        fake::reset();
        m_channel.emplace(tsdriver::linkedExports(), kPort, "samples", m_bytes);
        return driver().open(m_path);
    }

    int64_t totalSeconds()
    {
        const std::optional<uint32_t> seconds = driver().totalSeconds();
        return seconds ? int64_t(*seconds) : -1;
    }

    // The play second once the first block after the jump has gone out; -1
    // when none came out or the second was refused.
    int64_t resumedAfterJump()
    {
        const tsdriver::ReadOutcome stop = driver().readUntil(
            [](uint32_t ulResult) {
                return ulResult != kPacingWait;
            },
            1000);
        const std::optional<uint32_t> seconds = stop.code == kOk ? driver().currentSeconds() : std::nullopt;
        return seconds ? int64_t(*seconds) : -1;
    }

    // Reopens, jumps to the middle and lets the first block out.
    void fromTheMiddle()
    {
        ASSERT_EQ(reopen(), kOk);
        ASSERT_EQ(driver().jump(uint32_t(totalSeconds() / 2)), kOk);
        ASSERT_NE(resumedAfterJump(), -1);
    }

    uint32_t phaseResult(const tsdriver::ReadOutcome& stop) const { return stop.budgetSpent ? kOk : stop.code; }

    // Reads until the first result that is neither a block nor a pacing wait.
    uint32_t untilNotDelivering() { return phaseResult(driver().readWhileDelivering(kPhaseBudget)); }

    void observe(Outcomes& seen, Timing& timing)
    {
        seen.open = reopen();
        if (seen.open != kOk)
            return;
        seen.totalSeconds = totalSeconds();

        for (const uint32_t ulTarget : kJumpTargets) {
            SCOPED_TRACE("jump to " + std::to_string(ulTarget));
            ASSERT_EQ(reopen(), kOk);
            seen.landings.push_back({driver().jump(ulTarget), -1});
            if (seen.landings.back().jump != kOk)
                continue;
            seen.landings.back().second = resumedAfterJump();
            ASSERT_FALSE(located().runs().empty());
            EXPECT_TRUE(tshost::isPatAt(m_bytes, located().runs().front().start)) << "play resumes at a PAT";
        }
        {
            SCOPED_TRACE("backward play from the middle");
            ASSERT_NO_FATAL_FAILURE(fromTheMiddle());
            ASSERT_EQ(filter().setReadSpeed(kSpeedBackward16x), kOk);
            seen.phases.backwardFromTheMiddle = phaseResult(driver().readUntilStopped(kPhaseBudget));
            EXPECT_EQ(filter().isReadBegin(), seen.phases.backwardFromTheMiddle == kBeginOfFile ? 1 : 0);
            ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
        }
        {
            SCOPED_TRACE("step forwards");
            ASSERT_NO_FATAL_FAILURE(fromTheMiddle());
            ASSERT_EQ(filter().setReadSpeed(kSpeedStepForward), kOk);
            seen.phases.stepForward = untilNotDelivering();
        }
        {
            SCOPED_TRACE("step backwards");
            ASSERT_NO_FATAL_FAILURE(fromTheMiddle());
            g_lStepCallbacks = 0;
            filter().setStepCallback(&countStepCallback);
            ASSERT_EQ(filter().setReadSpeed(kSpeedStepBackward), kOk);
            seen.phases.stepBackward = untilNotDelivering();
            // A step that ended was reported to the host once.
            EXPECT_EQ(g_lStepCallbacks, seen.phases.stepBackward == kPaused ? 1 : 0);
        }
        {
            SCOPED_TRACE("backward play from the end");
            ASSERT_NO_FATAL_FAILURE(atTheEndAfter16x());
            ASSERT_EQ(filter().setReadSpeed(kSpeedBackward16x), kOk);
            seen.phases.backwardFromTheEnd = phaseResult(driver().readUntilStopped(kPhaseBudget));
            EXPECT_EQ(driver().delivered().count(kEndOfFile), 0u) << "backward play never reports the end";
            EXPECT_EQ(filter().isReadBegin(), seen.phases.backwardFromTheEnd == kBeginOfFile ? 1 : 0);
            ASSERT_NO_FATAL_FAILURE(expectFramesWalkingBack());
        }
        for (const uint32_t ulCode : {kSpeedBackward1x, kSpeedBackward16x}) {
            SCOPED_TRACE("backward play from the end, timed, code " + std::to_string(ulCode));
            ASSERT_NO_FATAL_FAILURE(atTheEndAfter16x());
            ASSERT_EQ(filter().setReadSpeed(ulCode), kOk);
            const int64_t dlStarted = fake::now();
            const bool bReached = phaseResult(driver().readUntilStopped(kPhaseBudget)) == kBeginOfFile;
            (ulCode == kSpeedBackward1x ? timing.backwardTenthsAt1x : timing.backwardTenthsAt16x) =
                bReached ? (fake::now() - dlStarted) / 100 : -1;
        }
        {
            SCOPED_TRACE("pause after 16x");
            ASSERT_EQ(reopen(), kOk);
            ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
            // Two frames, or twenty blocks where 16x finds no second PAT and plays on.
            driver().readUntil(
                [this](uint32_t) {
                    return located().runs().size() >= 2 || driver().delivered().count(kOk) >= 20u;
                },
                kPhaseBudget);
            ASSERT_EQ(filter().setReadSpeed(kSpeedPause), kOk);
            m_channel->clear();
            const uint32_t ulEnd = untilNotDelivering();
            timing.pauseAfter16xHolds = ulEnd == kPaused && filter().isReadEnd() == 0;
        }
        {
            SCOPED_TRACE("jumps to each tenth");
            timing.tenthsLanding = 0;
            const int64_t dlSpan = seen.totalSeconds;
            for (int64_t dlTenth = 0; dlTenth < 10; ++dlTenth) {
                ASSERT_EQ(reopen(), kOk);
                ASSERT_EQ(filter().setReadSpeed(kSpeedForward4x), kOk);
                driver().readUntil(
                    [](uint32_t) {
                        return false;
                    },
                    3);
                const int64_t dlBefore = located().runs().empty() ? 0 : located().runs().back().end;
                ASSERT_EQ(driver().jump(uint32_t(dlSpan * dlTenth / 10)), kOk);
                m_channel->clear();
                if (resumedAfterJump() != -1) {
                    ++timing.tenthsLanding;
                    continue;
                }
                // A jump that fails loses nothing: playing on delivers every
                // byte from where play stood to the end, once.
                EXPECT_EQ(filter().isReadEnd(), 0);
                ASSERT_EQ(filter().setReadSpeed(kSpeedForward4x), kOk);
                ASSERT_FALSE(tshost::readToTheEnd(driver(), kPhaseBudget).budgetSpent);
                ASSERT_EQ(located().runs().size(), 1u);
                EXPECT_EQ(located().runs().front().start, dlBefore);
                EXPECT_EQ(located().runs().front().end, int64_t(m_bytes.size()) / 188 * 188);
            }
        }
    }

    // A fresh filter that 16x has played to the end.
    void atTheEndAfter16x()
    {
        ASSERT_EQ(reopen(), kOk);
        ASSERT_EQ(filter().setReadSpeed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), kPhaseBudget).budgetSpent);
        m_channel->clear();
    }

    // Every frame of backward play goes out from a PAT before the last one's.
    void expectFramesWalkingBack() { tshost::expectFramesWalkingBack(located(), m_bytes); }

    tsdriver::ChannelDriver& driver() { return m_channel->driver; }
    tshost::DeliveredRuns& located() { return m_channel->runs; }
    CTsSrcFilter& filter() { return static_cast<CTsSrcFilter&>(driver().source()); }

    std::string m_path;
    tshost::Bytes m_bytes;
    std::optional<tshost::LocatedChannel> m_channel;
};

TEST_P(SampleTrickScript, GivesTheRecordedOutcomes)
{
    Outcomes seen;
    Timing timing;
    ASSERT_NO_FATAL_FAILURE(observe(seen, timing));
    EXPECT_EQ(seen, GetParam().outcomes);
    EXPECT_EQ(timing, GetParam().timing);
}

// Per recording: the total seconds, where each jump target landed, and the
// phases' last results (Phases, in its order); then the Timing: whether a pause
// after 16x holds, the tenths of a second backward play from the end takes at
// 1x and 16x, and how many jumps to a tenth of the span land.
const SampleRow kRows[] = {
    // 4.9 s of PCRs; ffprobe's 5.7 s counts the last frames' presentation times too.
    {"dvb_mpeg2_service.ts",
     played(4, {landedAt(0), landedAt(1), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 33, 2, 10}},
    // Twenty programmes with unrelated clocks; the followed one's PCR PID
    // carries five PCRs 30 ms apart, so the span is under a second and every
    // target past 0 s lies beyond it.
    {"dvbs_mpts_prog0.ts",
     played(0, {landedAt(0), kPastTheSpan, kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 0, 0, 10}},
    {"h264_bars_nulls.ts",
     played(10, {landedAt(0), landedAt(1), landedAt(5), landedAt(10), kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 101, 6, 10}},
    // The last three PATs come after the last video PCR: their frames meet the
    // end, which moves on back in the same call.
    {"h264_clean_10s.ts",
     played(9, {landedAt(0), landedAt(1), landedAt(5), kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 99, 6, 10}},
    // One PAT, at the start: every jump resumes there, while backward play
    // walks back over the key pictures, paced, with the tables sent first.
    {"h264_fuzzed.ts",
     played(11, {landedAt(0), landedAt(0), landedAt(0), landedAt(0), kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 119, 7, 10}},
    {"h264_pcrpid_1fff.ts",
     played(11, {landedAt(0), landedAt(0), landedAt(0), landedAt(0), kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 119, 7, 10}},
    // PATs 10 s apart: a jump resumes at the first PAT at or after its target,
    // past the last one at the last PAT; backward play keeps its speed over them.
    {"hls_60s_partial.ts",
     played(60, {landedAt(0), landedAt(9), landedAt(9), landedAt(19), landedAt(59)},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 608, 38, 10}},
    {"hls_h264_seg.ts",
     played(5, {landedAt(0), landedAt(0), landedAt(0), kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 59, 3, 10}},
    {"hls_wrap_start_bframes.ts",
     played(5, {landedAt(0), landedAt(0), landedAt(0), kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 57, 3, 10}},
    // 192-byte packets: refused at the open.
    {"m2ts_from_h264_clean.m2ts", refusedAtOpen(kErrSearchOrClockFailed), {}},
    {"m2ts_tiny.m2ts", refusedAtOpen(kErrSearchOrClockFailed), {}},
    // Spans under a second: the middle is the start, where a backward step has
    // no frame to go back to.
    {"mp4v_type0x10.ts",
     played(0, {landedAt(0), kPastTheSpan, kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 9, 0, 10}},
    {"mpeg2_bbb_2500ms.ts",
     played(2, {landedAt(0), landedAt(1), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 25, 1, 10}},
    // PCR on a PID of its own: frames end at those PCRs. A backward step ends
    // by its position (the middle of the first file is its start). Its one key
    // picture is shown by 16x, so backward play from the end has none left.
    {"mpeg2_mpe_pcrpid_sep.ts",
     played(1, {landedAt(0), landedAt(1), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 0, 0, 10}},
    {"mpeg2_pcrpid_sep.ts",
     played(2, {landedAt(0), landedAt(1), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 19, 1, 10}},
    // Program 0 first: no video PID is learned, so frames end at any PCR; with
    // only two PCRs, the frame under way at a pause has none to end it.
    {"prog0_mpeg2_sparsepcr.ts",
     played(0, {landedAt(0), kPastTheSpan, kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {false, 0, 0, 10}},
    // No PCR at all.
    {"prog0_nopcr_nulls.ts", refusedAtOpen(kErrSearchOrClockFailed), {}},
    // HEVC, its PCR on the video PID; PATs 2.5 s apart.
    {"hls_hevc_12s.ts",
     played(11, {landedAt(0), landedAt(2), landedAt(7), landedAt(10), kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 119, 7, 10}},
    // Audio only, one PAT: frames end at the audio PCRs; a backward step needs
    // a video PID and is refused.
    {"hls_aac_audio_only.ts",
     played(3, {landedAt(0), landedAt(0), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kErrSearchOrClockFailed, kBeginOfFile}),
     {true, 0, 0, 10}},
    // One PAT for 3.4 MB of dense H.264.
    {"hls_h264_lcevc_3mb.ts",
     played(10, {landedAt(0), landedAt(0), landedAt(0), landedAt(0), kPastTheSpan},
            {kBeginOfFile, kPaused, kBeginOfFile, kBeginOfFile}),
     {true, 101, 6, 10}},
    // Two programmes whose clocks lie 20,600 s apart: the followed one's clock
    // alone times the play, 2.4 s of it, paced as such from the end backwards.
    {"dvb_2prog_h264_095.ts",
     played(2, {landedAt(0), landedAt(1), kPastTheSpan, kPastTheSpan, kPastTheSpan},
            {kBeginOfFile, kPaused, kPaused, kBeginOfFile}),
     {true, 24, 1, 10}},
};

std::string rowName(const ::testing::TestParamInfo<SampleRow>& sample)
{
    std::string strName = sample.param.name;
    for (char& c : strName)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return strName;
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTrickScript, ::testing::ValuesIn(kRows), rowName);

}  // namespace
