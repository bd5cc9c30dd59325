// A recording still being written: its length and end time, and with them the
// total time and the range of jumps, follow the writer. The reading thread
// looks at the length at most once a second, at a pacing wait or at the end,
// and when the file has grown takes the last PCR of the new tail as a probe of
// the timeline: one that runs on from the last segment lengthens it, one on a
// restarted clock starts a segment, which the probes then narrow down. The
// tail search reads no further back than the tail written since the last look.

#include <algorithm>
#include <utility>

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "velt.h"

using namespace ts;

uint32_t RecordingReader::followGrowth(int64_t dlNow)
{
    static const char* const kFn = "CTsSrcFilter::followGrowth";
    // Without a file the read that follows tells it; there is nothing to look at.
    if (!isOpen() || dlNow - m_file.m_dlLengthSeenAt < kLengthRefreshMs)
        return kOk;
    m_file.m_dlLengthSeenAt = dlNow;
    // A failed move leaves the file pointer at the read position.
    const int64_t dlLength = moveFilePointer(0, kFromEnd, SeekMessage::kLengthAtEnd, kFn);
    if (dlLength < 0)
        return kErrSeekFailed;
    const int64_t dlOldLength = m_file.m_dlFileLength;
    if (dlLength <= dlOldLength)
        return seekTo(m_file.m_dlCurPos, kFn, SeekMessage::kBackFromEnd) == kOk ? kOk
                                                                                : leftFilePointerAway(kErrSeekFailed);
    // The tail is read from a region before the old end: a packet the old end
    // cut may carry its first PCR.
    m_file.m_dlFileLength = dlLength;
    const int64_t dlFrom = std::max(dlOldLength - int64_t(kRegionSize), m_file.m_dlBeginPos);
    if (const auto lastPcr = lastPcrOfFile(dlFrom, dlLength - dlFrom)) {
        // The tail's first new PCR too: a recording started again in the file
        // may end on the clock the old end stood at, and only its first PCR
        // steps back.
        ClockTimeline& timeline = m_file.m_timeline;
        const int64_t dlAfterKnown = timeline.segments().empty() ? dlFrom : timeline.segments().back().dlEndPos + 1;
        if (const auto firstPcr = probePcr(std::max(dlFrom, dlAfterKnown), lastPcr->dlPos, timingPid()))
            timeline.addProbe(*firstPcr);
        timeline.addProbe(*lastPcr);
        narrowRestarts();
    }
    // The read position is where the file pointer must stand again.
    if (seekTo(m_file.m_dlCurPos, kFn, SeekMessage::kBackFromEnd) != kOk) {
        m_file.m_dlFileLength = dlOldLength;
        return leftFilePointerAway(kErrSeekFailed);
    }
    // A failing file is told, and looked at again next time; a tail without a
    // PCR yet keeps the end time, and the next look starts after it.
    if (const uint32_t ulFailure = std::exchange(m_file.m_ulProbeFailure, kOk); ulFailure != kOk) {
        m_file.m_dlFileLength = dlOldLength;
        return ulFailure;
    }
    m_file.m_dlEndTime = m_file.m_timeline.totalMs();
    TS_LOG(2, kOk, "[%s] %s the file[%s] has grown to %lld bytes, its end time is %lld", kFn,
           PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), static_cast<long long>(dlLength),
           static_cast<long long>(m_file.m_dlEndTime));
    return kOk;
}
