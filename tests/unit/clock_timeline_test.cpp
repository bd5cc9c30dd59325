// The clock timeline: which PCR steps are restarts (back, far forward for the
// bytes between them) and which run on (a wrap of the PCR base included), the
// segments they make, play times counted across them, where a target time
// lies, and which restart ranges are still to bisect.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ts_constants.h"
#include "ts_time.h"
#include "ts_timeline.h"

namespace {

using ts::ClockTimeline;
using ts::PcrProbe;

constexpr int64_t kRate = 1000000;  // bytes per second: 1 MB holds 1 s
constexpr int64_t kTicksPerMs = ts::kPcrTicksPerMs;
constexpr int64_t kMB = 1000000;

int64_t ticks(int64_t ms)
{
    return ms * kTicksPerMs;
}

ClockTimeline timelineOf(const std::vector<PcrProbe>& probes)
{
    ClockTimeline timeline(kRate);
    for (const PcrProbe& probe : probes)
        timeline.addProbe(probe);
    return timeline;
}

struct StepCase
{
    std::string name;
    PcrProbe earlier;
    PcrProbe later;
    bool runsOn;
};

TEST(ClockTimelineTest, RestartRuleByStepAndBytes)
{
    const int64_t wrap = ts::kPcrModulus;
    const int64_t slack = ticks(ts::kRestartSlackMs);
    const std::vector<StepCase> cases = {
        {"steady, 1 MB for 1 s", {0, ticks(5000)}, {kMB, ticks(6000)}, true},
        {"same PCR", {0, ticks(5000)}, {188, ticks(5000)}, true},
        {"one tick back", {0, ticks(5000)}, {kMB, ticks(5000) - 1}, false},
        {"reset to 0 after an hour", {0, ticks(3600000)}, {kMB, 0}, false},
        {"across the wrap", {0, wrap - ticks(20)}, {kMB, ticks(980)}, true},
        {"at the last base before the wrap", {0, wrap - 1}, {188, 0}, true},
        {"back across the wrap is a restart", {0, ticks(20)}, {kMB, wrap - ticks(20)}, false},
        // At the rate the bytes hold 1 s: up to 2 s plus the slack runs on.
        {"forward by the factor plus the slack", {0, 0}, {kMB, ticks(2000) + slack}, true},
        {"forward past it", {0, 0}, {kMB, ticks(2000) + slack + 1}, false},
        // 4 MB hold 4 s: a step down to half of that, less the slack, runs on;
        // a shorter one hides a restart back (copies joined on one range).
        {"slower by the factor less the slack", {0, 0}, {4 * kMB, ticks(2000) - slack}, true},
        {"slower past it", {0, 0}, {4 * kMB, ticks(2000) - slack - 1}, false},
        {"a gap within the slack, no bytes between", {0, 0}, {188, slack}, true},
        {"a gap past the slack, no bytes between", {0, 0}, {188, slack + ticks(2)}, false},
        {"forward an hour in 1 MB", {0, 0}, {kMB, ticks(3600000)}, false},
    };
    const ClockTimeline timeline(kRate);
    for (const StepCase& c : cases)
        EXPECT_EQ(timeline.runsOn(c.earlier, c.later), c.runsOn) << c.name;
}

struct SegmentsCase
{
    std::string name;
    std::vector<PcrProbe> probes;
    // each segment: begin position, end position, length in ms, start on the timeline in ms
    std::vector<std::vector<int64_t>> segments;
    int64_t totalMs;
};

TEST(ClockTimelineTest, SegmentsAndTotalFromProbes)
{
    const int64_t wrap = ts::kPcrModulus;
    const std::vector<SegmentsCase> cases = {
        {"one clock", {{0, ticks(1000)}, {kMB, ticks(2000)}, {2 * kMB, ticks(3000)}}, {{0, 2 * kMB, 2000, 0}}, 2000},
        {"a wrap stays one segment",
         {{0, wrap - ticks(500)}, {kMB, wrap + ticks(500) - wrap}, {2 * kMB, ticks(1500)}},
         {{0, 2 * kMB, 2000, 0}},
         2000},
        // The copy restarts at 1000 ms somewhere in the 100 kB between the
        // probes; they count at the rate, 100 ms, until a bisection closes in.
        {"a reset",
         {{0, ticks(1000)}, {kMB, ticks(2000)}, {kMB + 100000, ticks(1000)}, {2 * kMB + 100000, ticks(2000)}},
         {{0, kMB, 1000, 0}, {kMB + 100000, 2 * kMB + 100000, 1000, 1100}},
         2100},
        {"a jump forward by a day",
         {{0, ticks(1000)}, {kMB, ticks(2000)}, {kMB + 188, ticks(86400000)}, {2 * kMB + 188, ticks(86401000)}},
         {{0, kMB, 1000, 0}, {kMB + 188, 2 * kMB + 188, 1000, 1000}},
         2000},
        // Copies whose clock ranges overlap: the third segment runs on the
        // first one's range again, and is a segment of its own all the same.
        {"overlapping ranges",
         {{0, ticks(1000)},
          {kMB, ticks(2000)},
          {kMB + 188, ticks(1500)},
          {2 * kMB, ticks(2500)},
          {2 * kMB + 188, ticks(1000)},
          {3 * kMB, ticks(2000)}},
         {{0, kMB, 1000, 0}, {kMB + 188, 2 * kMB, 1000, 1000}, {2 * kMB + 188, 3 * kMB, 1000, 2000}},
         3000},
        // A gap of 2 s that 2 MB of bytes show: real time, kept at its length.
        {"a gap the bytes show", {{0, 0}, {2 * kMB, ticks(2000) + ticks(2000)}}, {{0, 2 * kMB, 4000, 0}}, 4000},
    };
    for (const SegmentsCase& c : cases) {
        const ClockTimeline timeline = timelineOf(c.probes);
        ASSERT_EQ(timeline.segments().size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            const ts::ClockSegment& s = timeline.segments()[i];
            EXPECT_EQ(s.dlBeginPos, c.segments[i][0]) << c.name << " segment " << i;
            EXPECT_EQ(s.dlEndPos, c.segments[i][1]) << c.name << " segment " << i;
            EXPECT_EQ(s.lengthMs(), c.segments[i][2]) << c.name << " segment " << i;
            EXPECT_EQ(s.dlPlayBegin, c.segments[i][3]) << c.name << " segment " << i;
        }
        EXPECT_EQ(timeline.totalMs(), c.totalMs) << c.name;
    }
}

TEST(ClockTimelineTest, ProbesInAnyOrderGiveTheSameTimeline)
{
    const std::vector<PcrProbe> inOrder = {
        {0, ticks(1000)}, {kMB, ticks(2000)}, {kMB + 188, ticks(1000)}, {2 * kMB, ticks(2000)}};
    const ClockTimeline forwards = timelineOf(inOrder);
    const ClockTimeline shuffled = timelineOf({inOrder[2], inOrder[0], inOrder[3], inOrder[1]});
    ASSERT_EQ(shuffled.segments().size(), 2u);
    EXPECT_EQ(shuffled.totalMs(), forwards.totalMs());
    EXPECT_EQ(shuffled.segments()[1].dlBeginPos, kMB + 188);
}

struct PlayTimeCase
{
    std::string name;
    PcrProbe pcr;
    std::optional<int64_t> playMs;
};

TEST(ClockTimelineTest, PlayTimeCountsAcrossSegments)
{
    const int64_t wrap = ts::kPcrModulus;
    // 0..1000 ms on one clock, a reset closed to one packet, 1000 ms on a
    // clock that wraps, then a jump forward by an hour.
    const ClockTimeline timeline = timelineOf({{0, ticks(5000)},
                                               {kMB, ticks(6000)},
                                               {kMB + 188, wrap - ticks(300)},
                                               {2 * kMB + 188, ticks(700)},
                                               {2 * kMB + 376, ticks(3600000)},
                                               {3 * kMB + 376, ticks(3601000)}});
    ASSERT_EQ(timeline.segments().size(), 3u);
    const std::vector<PlayTimeCase> cases = {
        {"the first PCR", {0, ticks(5000)}, 0},
        {"inside the first segment", {kMB / 2, ticks(5500)}, 500},
        {"the last PCR before the reset", {kMB, ticks(6000)}, 1000},
        {"the first PCR of the second segment", {kMB + 188, wrap - ticks(300)}, 1000},
        {"the second segment across its wrap", {kMB + 500188, ticks(200)}, 1500},
        {"the third segment", {3 * kMB, ticks(3600900)}, 2900},
        {"the end", {3 * kMB + 376, ticks(3601000)}, 3000},
        // Between the probes of the second segment, a PCR of the first
        // segment's range: a restart no probe has seen.
        {"an unseen restart", {kMB + 500188, ticks(5500)}, std::nullopt},
    };
    for (const PlayTimeCase& c : cases)
        EXPECT_EQ(timeline.playTime(c.pcr), c.playMs) << c.name;
}

TEST(ClockTimelineTest, PlayTimeInAnOpenRestartRangeFollowsTheClockItRunsOn)
{
    // The restart lies somewhere in the 1 MB between the probes at 1 MB and 2 MB.
    const ClockTimeline timeline =
        timelineOf({{0, ticks(1000)}, {kMB, ticks(2000)}, {2 * kMB, ticks(500)}, {3 * kMB, ticks(1500)}});
    ASSERT_EQ(timeline.segments().size(), 2u);
    EXPECT_EQ(timeline.playTime({kMB + 100000, ticks(2100)}), 1100) << "the earlier clock running on";
    EXPECT_EQ(timeline.playTime({2 * kMB - 100000, ticks(400)}), 1900) << "the later clock running into its probe";
    EXPECT_EQ(timeline.totalMs(), 3000);
}

TEST(ClockTimelineTest, OneSegmentTimesAsAClockWithItsOriginAtTheFirstPcr)
{
    // PCRs off the ms grid, through a wrap: each play time must be the one the
    // filter's origin clock gives, to the ms, whatever probes lie between.
    const int64_t first = ts::kPcrModulus - ticks(3000) + 89;
    const auto pcrAt = [&](int64_t pos) {
        return PcrProbe{pos, (first + pos * 9 / 100 + pos % 7) % ts::kPcrModulus};
    };
    const ClockTimeline timeline = timelineOf({pcrAt(0), pcrAt(kMB), pcrAt(2 * kMB + 11 * 188), pcrAt(6 * kMB)});
    ASSERT_EQ(timeline.segments().size(), 1u);
    for (int64_t pos = 0; pos <= 6 * kMB; pos += 99991) {
        const PcrProbe pcr = pcrAt(pos);
        EXPECT_EQ(timeline.playTime(pcr), ts::playTimeFromOrigin(pcr.dlPcr / kTicksPerMs, first / kTicksPerMs))
            << "at " << pos;
    }
}

struct LocateCase
{
    std::string name;
    int64_t playMs;
    size_t segment;
    int64_t pcr;
    int64_t lowPos;
    int64_t highPos;
};

TEST(ClockTimelineTest, LocateFindsTheSegmentAndThePcrToSeek)
{
    const int64_t wrap = ts::kPcrModulus;
    const ClockTimeline timeline = timelineOf(
        {{0, ticks(5000)}, {kMB, ticks(6000)}, {kMB + 100000, wrap - ticks(300)}, {2 * kMB + 100000, ticks(700)}});
    // segment 0: 0..1000 ms, restart range 1000..1100 ms, segment 1: 1100..2100 ms
    const std::vector<LocateCase> cases = {
        {"the start", 0, 0, ticks(5000), 0, kMB},
        {"below the start", -5, 0, ticks(5000), 0, kMB},
        {"inside the first segment", 400, 0, ticks(5400), 0, kMB},
        {"in the restart range", 1050, 1, wrap - ticks(300), kMB + 100000, 2 * kMB + 100000},
        {"before the wrap", 1200, 1, wrap - ticks(200), kMB + 100000, 2 * kMB + 100000},
        {"across the wrap", 1500, 1, ticks(100), kMB + 100000, 2 * kMB + 100000},
        {"the end", 2100, 1, ticks(700), 2 * kMB + 100000, 2 * kMB + 100000},
        {"past the end", 9999, 1, ticks(700), 2 * kMB + 100000, 2 * kMB + 100000},
    };
    for (const LocateCase& c : cases) {
        const auto target = timeline.locate(c.playMs);
        ASSERT_TRUE(target) << c.name;
        EXPECT_EQ(target->segment, c.segment) << c.name;
        EXPECT_EQ(target->dlPcr, c.pcr) << c.name;
        EXPECT_EQ(target->dlLowPos, c.lowPos) << c.name;
        EXPECT_EQ(target->dlHighPos, c.highPos) << c.name;
    }
    EXPECT_FALSE(ClockTimeline(kRate).locate(0)) << "no probe, nowhere to go";
}

TEST(ClockTimelineTest, BisectionClosesEveryRestartRange)
{
    // Two resets, at 1,500,000 and at 3,100,000 bytes; the clock restarts
    // at 0 each time. Probes every MB; the bisection probes the middle of
    // each open range until it is within one block.
    const auto pcrAt = [](int64_t pos) {
        const int64_t since = pos < 1500000 ? pos : pos < 3100000 ? pos - 1500000 : pos - 3100000;
        return PcrProbe{pos, since * ts::kPcrTicksPerMs * 1000 / kRate};
    };
    ClockTimeline timeline(kRate);
    for (int64_t pos = 0; pos <= 4 * kMB; pos += kMB)
        timeline.addProbe(pcrAt(pos));
    // The probe at 2 MB holds 0.5 s and its neighbour at 1 MB 1 s: back, a restart seen.
    ASSERT_EQ(timeline.segments().size(), 3u);
    int probes = 0;
    while (const auto range = timeline.restartToBisect(ts::kBlockSize)) {
        timeline.addProbe(pcrAt((range->dlAfterPos + range->dlBeforePos) / 2));
        ASSERT_LT(++probes, 64) << "the bisection does not close";
    }
    ASSERT_EQ(timeline.segments().size(), 3u);
    EXPECT_LE(1500000 - timeline.segments()[0].dlEndPos, ts::kBlockSize);
    EXPECT_GE(timeline.segments()[1].dlBeginPos, 1500000);
    EXPECT_LE(timeline.segments()[1].dlBeginPos - 1500000, ts::kBlockSize);
    EXPECT_LE(3100000 - timeline.segments()[1].dlEndPos, ts::kBlockSize);
    EXPECT_LE(timeline.segments()[2].dlBeginPos - 3100000, ts::kBlockSize);
    // 4 s of bytes: the total is that within a block's worth at the rate.
    EXPECT_NEAR(double(timeline.totalMs()), 4000.0, 2.0);
}

}  // namespace
