// The segments of a recording's clock, derived from the PCR probes read so far.

#include "ts_timeline.h"

#include <algorithm>

#include "ts_constants.h"
#include "ts_time.h"

namespace ts {
namespace {

constexpr int64_t kTicksPerSecond = 1000 * kPcrTicksPerMs;
constexpr int64_t kRateSampleMs = 1000;  // a segment this long gives its own rate

bool byPosition(const PcrProbe& a, const PcrProbe& b)
{
    return a.dlPos < b.dlPos;
}

// Milliseconds from one PCR to a later one on the same clock, each PCR taken
// to whole ms first, as the play time always has: summed over a segment they
// come to exactly the play time of its last PCR from its first.
int64_t msBetween(int64_t dlEarlierPcr, int64_t dlLaterPcr)
{
    return playTimeFromOrigin(dlLaterPcr / kPcrTicksPerMs, dlEarlierPcr / kPcrTicksPerMs);
}

}  // namespace

ClockTimeline::ClockTimeline(int64_t dlBytesPerSecond) : m_dlBytesPerSecond(std::max<int64_t>(dlBytesPerSecond, 0))
{}

void ClockTimeline::addProbe(const PcrProbe& probe)
{
    const auto at = std::lower_bound(m_probes.begin(), m_probes.end(), probe, byPosition);
    if (at != m_probes.end() && at->dlPos == probe.dlPos)
        *at = probe;
    else
        m_probes.insert(at, probe);
    rebuild();
}

void ClockTimeline::addProbes(const std::vector<PcrProbe>& probes)
{
    m_probes.insert(m_probes.end(), probes.begin(), probes.end());
    std::stable_sort(m_probes.begin(), m_probes.end(), byPosition);
    // One probe a packet: the same packet carries the same PCR.
    m_probes.erase(std::unique(m_probes.begin(), m_probes.end(),
                               [](const PcrProbe& a, const PcrProbe& b) {
                                   return a.dlPos == b.dlPos;
                               }),
                   m_probes.end());
    rebuild();
}

bool ClockTimeline::runsOn(const PcrProbe& earlier, const PcrProbe& later) const
{
    const int64_t dlBytes = later.dlPos - earlier.dlPos;
    if (dlBytes < 0)
        return false;
    if (m_dlBytesPerSecond == 0)  // no rate to judge by: any step forward runs on
        return pcrDistance(earlier.dlPcr, later.dlPcr) < kPcrModulus / 2;
    const int64_t dlHeldTicks = dlBytes * kTicksPerSecond / m_dlBytesPerSecond;
    const int64_t dlSlackTicks = kRestartSlackMs * kPcrTicksPerMs;
    const int64_t dlStep = pcrDistance(earlier.dlPcr, later.dlPcr);
    return dlStep <= kRestartRateFactor * dlHeldTicks + dlSlackTicks &&
           dlStep >= dlHeldTicks / kRestartRateFactor - dlSlackTicks;
}

int64_t ClockTimeline::bytesToMs(int64_t dlBytes) const
{
    return m_dlBytesPerSecond == 0 ? 0 : dlBytes * 1000 / m_dlBytesPerSecond;
}

int64_t ClockTimeline::restartRangeMs(const ClockSegment& before, int64_t dlBytes) const
{
    // The clock before the restart ran on for some of these bytes: at that
    // segment's own rate when it is long enough to measure one, which holds
    // better for the tail of a part than the rate at the start of the file.
    const int64_t dlSegmentBytes = before.dlEndPos - before.dlBeginPos;
    if (before.dlLengthMs < kRateSampleMs || dlSegmentBytes <= 0)
        return bytesToMs(dlBytes);
    return dlBytes * before.dlLengthMs / dlSegmentBytes;
}

void ClockTimeline::rebuild()
{
    m_segments.clear();
    m_probeMs.assign(m_probes.size(), 0);
    m_probeSegment.assign(m_probes.size(), 0);
    for (size_t i = 0; i < m_probes.size(); ++i) {
        const PcrProbe& probe = m_probes[i];
        if (i > 0 && runsOn(m_probes[i - 1], probe)) {
            ClockSegment& segment = m_segments.back();
            segment.dlEndPos = probe.dlPos;
            segment.dlTicks += pcrDistance(m_probes[i - 1].dlPcr, probe.dlPcr);
            m_probeMs[i] = m_probeMs[i - 1] + msBetween(m_probes[i - 1].dlPcr, probe.dlPcr);
            segment.dlLengthMs = m_probeMs[i] - segment.dlPlayBegin;
        } else {
            // A restart somewhere between the two probes: the bytes between
            // them count at the recording's rate until a bisection closes in.
            if (i > 0)
                m_probeMs[i] =
                    m_probeMs[i - 1] + restartRangeMs(m_segments.back(), probe.dlPos - m_probes[i - 1].dlPos);
            ClockSegment segment;
            segment.dlBeginPos = probe.dlPos;
            segment.dlEndPos = probe.dlPos;
            segment.dlFirstPcr = probe.dlPcr;
            segment.dlPlayBegin = m_probeMs[i];
            m_segments.push_back(segment);
        }
        m_probeSegment[i] = m_segments.size() - 1;
    }
}

int64_t ClockTimeline::totalMs() const
{
    return m_probeMs.empty() ? 0 : m_probeMs.back();
}

std::optional<int64_t> ClockTimeline::playTime(const PcrProbe& pcr) const
{
    if (m_probes.empty())
        return std::nullopt;
    // The probes on either side of the position; the PCR belongs to the clock
    // of the one it runs on from, or else of the one it runs on into.
    const auto after = std::upper_bound(m_probes.begin(), m_probes.end(), pcr, byPosition);
    if (after != m_probes.begin()) {
        const size_t i = size_t(after - m_probes.begin()) - 1;
        // Between two probes of one segment the clock runs on from the one to
        // the other: a PCR whose value lies between theirs is on that clock,
        // however unevenly the bytes fall between them.
        const bool bWithinSegment =
            after != m_probes.end() && m_probeSegment[i + 1] == m_probeSegment[i] &&
            pcrDistance(m_probes[i].dlPcr, pcr.dlPcr) <= pcrDistance(m_probes[i].dlPcr, after->dlPcr);
        if (bWithinSegment || runsOn(m_probes[i], pcr))
            return m_probeMs[i] + msBetween(m_probes[i].dlPcr, pcr.dlPcr);
    }
    if (after != m_probes.end() && runsOn(pcr, *after)) {
        const size_t i = size_t(after - m_probes.begin());
        const int64_t dlFloor = i > 0 ? m_probeMs[i - 1] : 0;
        return std::max(dlFloor, m_probeMs[i] - msBetween(pcr.dlPcr, after->dlPcr));
    }
    return std::nullopt;
}

std::optional<TimelineTarget> ClockTimeline::locate(int64_t dlPlayMs) const
{
    if (m_probes.empty())
        return std::nullopt;
    const int64_t dlMs = std::clamp<int64_t>(dlPlayMs, 0, totalMs());
    // The last probe at or before the target. A target past the end of its
    // segment lies in a restart range: it goes to the start of the segment after.
    size_t i = size_t(std::upper_bound(m_probeMs.begin(), m_probeMs.end(), dlMs) - m_probeMs.begin()) - 1;
    if (dlMs > m_probeMs[i] && i + 1 < m_probes.size() && m_probeSegment[i + 1] != m_probeSegment[i])
        ++i;
    TimelineTarget target;
    target.segment = m_probeSegment[i];
    const int64_t dlFromProbe = std::max<int64_t>(dlMs - m_probeMs[i], 0) * kPcrTicksPerMs;
    target.dlPcr = (m_probes[i].dlPcr + dlFromProbe) % kPcrModulus;
    target.dlLowPos = m_probes[i].dlPos;
    target.dlHighPos = i + 1 < m_probes.size() ? m_probes[i + 1].dlPos : m_probes[i].dlPos;
    return target;
}

std::optional<RestartRange> ClockTimeline::restartToBisect(int64_t dlResolution) const
{
    for (size_t i = 1; i < m_probes.size(); ++i) {
        const RestartRange range{m_probes[i - 1].dlPos, m_probes[i].dlPos};
        const bool bClosed = std::any_of(m_closed.begin(), m_closed.end(), [&](const RestartRange& closed) {
            return closed.dlAfterPos == range.dlAfterPos && closed.dlBeforePos == range.dlBeforePos;
        });
        if (m_probeSegment[i] != m_probeSegment[i - 1] && range.dlBeforePos - range.dlAfterPos > dlResolution &&
            !bClosed)
            return range;
    }
    return std::nullopt;
}

void ClockTimeline::noPcrBetween(const RestartRange& range)
{
    m_closed.push_back(range);
}

}  // namespace ts
