// The clock timeline on real recordings joined end to end: probes spread over
// the file and a bisection of every pair that disagrees find each join, the
// segments are the parts' clock ranges, the total is their sum, and every
// tenth of it lies in the part that holds it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clock_fixtures.h"
#include "media_fixtures.h"
#include "ts_constants.h"
#include "ts_timeline.h"

namespace {

using tsw::Bytes;

constexpr uint16_t kVideoPid = 0x0100;  // ffmpeg's first stream, which carries the PCR
constexpr int64_t kProbes = 64;

// The first PCR of the PID at or after a position, as the reading side's
// probe finds it.
std::optional<ts::PcrProbe> firstPcrAtOrAfter(const Bytes& file, int64_t pos)
{
    const auto packetSize = int64_t(tsw::kPacketSize);
    for (int64_t off = (pos + packetSize - 1) / packetSize * packetSize; off + packetSize <= int64_t(file.size());
         off += packetSize) {
        const uint8_t* packet = file.data() + off;
        const auto pcr = tsw::readPcr(packet);
        if (pcr && (((packet[1] & 0x1F) << 8) | packet[2]) == kVideoPid)
            return ts::PcrProbe{off, int64_t(pcr->base)};
    }
    return std::nullopt;
}

// Bytes per second over the first second of the recording's clock.
int64_t rateAtStart(const Bytes& file)
{
    const auto first = firstPcrAtOrAfter(file, 0);
    for (auto next = firstPcrAtOrAfter(file, first->dlPos + 1); next; next = firstPcrAtOrAfter(file, next->dlPos + 1))
        if (ts::pcrDistance(first->dlPcr, next->dlPcr) >= 1000 * ts::kPcrTicksPerMs)
            return (next->dlPos - first->dlPos) * 1000 * ts::kPcrTicksPerMs /
                   ts::pcrDistance(first->dlPcr, next->dlPcr);
    return 1;
}

struct Built
{
    ts::ClockTimeline timeline;
    int probes = 0;
};

Built probeAndBisect(const Bytes& file)
{
    Built built{ts::ClockTimeline(rateAtStart(file))};
    const auto probeAt = [&](int64_t pos) {
        if (const auto probe = firstPcrAtOrAfter(file, pos)) {
            built.timeline.addProbe(*probe);
            ++built.probes;
        }
    };
    for (int64_t i = 0; i <= kProbes; ++i)
        probeAt(int64_t(file.size()) * i / kProbes);
    // The last PCR of the file, as the end-time search finds it.
    const clockfx::PcrSpan span = clockfx::pcrSpan(file);
    built.timeline.addProbe({int64_t(span.lastOffset), int64_t(span.lastBase)});
    // Each open range is bisected on the one primitive: the first PCR at or
    // after the middle. One that finds the range's own later probe moves the
    // upper bound down, until no byte is left between.
    while (const auto range = built.timeline.restartToBisect(ts::kBlockSize)) {
        int64_t low = range->dlAfterPos + int64_t(tsw::kPacketSize);
        int64_t high = range->dlBeforePos;
        for (;;) {
            const int64_t middle = (low + high) / 2;
            const auto probe = firstPcrAtOrAfter(file, middle);
            ++built.probes;
            if (probe && probe->dlPos < range->dlBeforePos) {
                built.timeline.addProbe(*probe);
                break;
            }
            high = middle;
            if (high - low <= int64_t(tsw::kPacketSize)) {
                built.timeline.noPcrBetween(*range);
                break;
            }
        }
    }
    return built;
}

struct JoinCase
{
    std::string name;
    clockfx::Join join;
    size_t copies;
    bool flag;
    size_t segments;
};

TEST(ClockTimelineRecordingsTest, JoinedCopiesGiveOneSegmentPerPart)
{
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, tsmedia::RecordingRecipe{});
    const Bytes part = tsw::readWholeFile(path);
    const clockfx::PcrSpan span = clockfx::pcrSpan(part);
    const int64_t partMs = int64_t(span.ticks()) / ts::kPcrTicksPerMs;
    // A join counts the bytes from the last PCR of one part to the first of the
    // next at the rate of the part before it.
    const auto spanBytes = int64_t(span.lastOffset - span.firstOffset);
    const auto joinBytes = int64_t(part.size() - span.lastOffset + span.firstOffset);
    const int64_t joinMs = joinBytes * partMs / spanBytes;
    // Across the wrap the parts run on one clock, one PCR interval apart.
    const int64_t intervalMs = partMs / int64_t(span.count - 1);
    const std::vector<JoinCase> cases = {
        {"one reset", clockfx::Join::kReset, 1, false, 2},
        {"three resets, flagged", clockfx::Join::kReset, 3, true, 4},
        {"twenty resets", clockfx::Join::kReset, 20, false, 21},
        {"three jumps forward", clockfx::Join::kForwardJump, 3, false, 4},
        {"three overlaps", clockfx::Join::kOverlap, 3, false, 4},
        {"twenty overlaps, flagged", clockfx::Join::kOverlap, 20, true, 21},
        {"across the wrap: one clock", clockfx::Join::kAcrossWrap, 20, false, 1},
    };
    for (const JoinCase& c : cases) {
        const Bytes file = clockfx::joinCopies(part, c.copies, {c.join, c.flag});
        const Built built = probeAndBisect(file);
        const auto& segments = built.timeline.segments();
        ASSERT_EQ(segments.size(), c.segments) << c.name;
        const auto parts = int64_t(c.copies + 1);
        // Each segment is one part's clock range.
        for (size_t i = 0; i < segments.size() && c.segments > 1; ++i)
            EXPECT_EQ(segments[i].lengthMs(), partMs) << c.name << ", segment " << i;
        const int64_t joinedMs = c.join == clockfx::Join::kAcrossWrap ? intervalMs : joinMs;
        EXPECT_NEAR(double(built.timeline.totalMs()), double(parts * partMs + (parts - 1) * joinedMs), 100.0) << c.name;
        // Every tenth of the total lies in the part that holds it.
        const int64_t partBytes = int64_t(part.size());
        for (int tenth = 1; tenth < 10; ++tenth) {
            const int64_t target = built.timeline.totalMs() * tenth / 10;
            const auto at = built.timeline.locate(target);
            ASSERT_TRUE(at) << c.name;
            if (c.segments == 1)
                continue;
            // A target within a join may go to either side of it.
            const int64_t expectedPart = target / (partMs + joinMs);
            const bool bAtJoin = target - expectedPart * (partMs + joinMs) > partMs;
            const int64_t landed = int64_t(at->segment);
            EXPECT_TRUE(landed == expectedPart || (bAtJoin && landed == expectedPart + 1))
                << c.name << ", tenth " << tenth << ": segment " << landed << ", part " << expectedPart;
            EXPECT_GE(at->dlLowPos, landed * partBytes) << c.name << ", tenth " << tenth;
            EXPECT_LE(at->dlHighPos, (landed + 1) * partBytes) << c.name << ", tenth " << tenth;
        }
        RecordProperty(c.name, built.probes);
    }
}

}  // namespace
