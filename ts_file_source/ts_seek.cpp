// Jumps by time: the request on the control thread, and on the reading
// thread the reader's bisection and delivery resuming at a PAT.

#include <algorithm>

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

// Whether the text starts with a decimal number, after white space and a sign,
// as VELT_atol reads it; a text without one names no time at all.
bool startsWithDecimal(const std::string& strText)
{
    size_t at = strText.find_first_not_of(" \t\n\v\f\r");
    if (at != std::string::npos && (strText[at] == '-' || strText[at] == '+'))
        ++at;
    return at < strText.size() && strText[at] >= '0' && strText[at] <= '9';
}

}  // namespace

uint32_t CTsSrcFilter::jumpByTime(const std::string& strSeconds)
{
    static const char* const kFn = "CTsSrcFilter::jumpByTime";
    if (!m_reader.isOpen()) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before setting jump time!", kFn);
        return kErrNotOpen;
    }
    if (!startsWithDecimal(strSeconds)) {
        TS_LOG(4, kErrInvalidParam, "[%s] The jump time [%s] is not a number!", kFn, strSeconds.c_str());
        return kErrInvalidParam;
    }
    const int64_t dlJumpTime = static_cast<int64_t>(VELT_atol(strSeconds.c_str())) * 1000;
    if (dlJumpTime < 0) {
        TS_LOG(4, kErrInvalidParam, "[%s] The jump time %lld is invalid!", kFn, static_cast<long long>(dlJumpTime));
        return kErrInvalidParam;
    }
    const int64_t dlSpan = m_reader.file().m_dlEndTime - m_reader.file().m_dlBeginTime;
    if (dlJumpTime > dlSpan) {
        TS_LOG(4, kErrJumpOutOfRange, "[%s] The jump time %lld isn't in range[begintime 0 -- endtime %lld]!", kFn,
               static_cast<long long>(dlJumpTime), static_cast<long long>(dlSpan));
        return kErrJumpOutOfRange;
    }
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return kErrLockFailed;
        if (m_dlJumpTime == -1) {
            m_dlJumpTime = dlJumpTime;
            return kOk;
        }
    }
    TS_LOG(1, kErrJumpPending, "[%s] A jump is already under way in the %s file; this one is dropped.", kFn,
           m_reader.path());
    return kErrJumpPending;
}

uint32_t CTsSrcFilter::runPendingJump()
{
    static const char* const kFn = "CTsSrcFilter::readControl";
    // Most calls find no jump: one load, no lock.
    if (m_dlJumpTime.load(std::memory_order_acquire) == -1)
        return kOk;
    int64_t dlJumpTime = -1;
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return kErrLockFailed;
        dlJumpTime = m_dlJumpTime;
    }
    if (dlJumpTime == -1)
        return kOk;
    const uint32_t ulResult = jumpFileByTime(&dlJumpTime);
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return kErrLockFailed;  // the jump is made again by the next call
        m_dlJumpTime = -1;
    }
    if (ulResult != kOk) {
        // A failed jump leaves the channel where it was: its position, play
        // time and end flags are untouched, and the file pointer, which the
        // searches moved, goes back to the position before the next read.
        TS_LOG(4, ulResult, "[%s] Failed to jump to the time %lld, the file is %s", kFn,
               static_cast<long long>(dlJumpTime), m_reader.path());
        return m_reader.leftFilePointerAway(ulResult);
    }
    m_play.supersedeStep();
    return kOk;
}

uint32_t CTsSrcFilter::jumpFileByTime(const int64_t* pdlJumpTime)
{
    const uint32_t ulResult = m_reader.jumpTo(*pdlJumpTime);
    if (ulResult != kOk)
        return ulResult;
    resetBeginReadTime();
    m_play.clearEnds();
    return kOk;
}

namespace {

const char* const kJumpFn = "CTsSrcFilter::jumpFileByTime";

}  // namespace

uint32_t RecordingReader::jumpTo(int64_t dlJumpTime)
{
    if (m_hFile == -1) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before jump.", kJumpFn);
        return kErrNotOpen;
    }
    const PortPrefix prefix(m_ulPortID);
    const int64_t dlTarget = dlJumpTime + m_file.m_dlBeginTime;
    TS_LOG(2, kOk, "[%s] %s the time of the file[%s] before jumping is %lld, and the pos is %lld!", kJumpFn,
           prefix.text, m_strFilePath.c_str(), static_cast<long long>(m_file.m_dlCurTime),
           static_cast<long long>(m_file.m_dlCurPos));

    // The position and the play time change only once the jump has found
    // where it lands.
    int64_t dlProbe = 0;
    int64_t dlProbeTime = 0;
    uint32_t ulResult = kOk;
    if (dlJumpTime == 0) {
        // The begin time is where the open found it: at the first PAT.
        ulResult = seekTo(0, kJumpFn, SeekMessage::kFileStart);
    } else {
        // Probes that meet a restart no probe had seen refine the timeline;
        // the bisection starts again on it.
        for (int32_t lRebisections = 0;; ++lRebisections) {
            ulResult = bisectByPcr(dlTarget, dlProbe, dlProbeTime);
            if (ulResult != kOk || !m_file.m_bTimelineGrew || lRebisections == kJumpRebisections)
                break;
            settleTimeline();
        }
    }
    if (ulResult == kOk)
        ulResult = searchLandingPat(dlProbe);
    if (ulResult != kOk)
        return ulResult;
    const int64_t dlLanding = dlProbe;
    PcrProbe landingPcr = m_file.m_lastPcr;
    ulResult = searchLandingTime(dlProbe, dlProbeTime, landingPcr);
    if (ulResult != kOk)
        return ulResult;
    if (seekTo(dlLanding, kJumpFn, SeekMessage::kJumpDestination) != kOk)
        return kErrSeekFailed;

    if (!commitPlayTime(dlProbeTime))
        return kErrLockFailed;
    m_file.m_dlCurPos = dlLanding;
    m_file.m_lastPcr = landingPcr;  // the next block's PCR runs on from it
    settleTimeline();
    TS_LOG(2, kOk, "[%s] %s the time of the file[%s] after jumping is %lld, and the pos is %lld!", kJumpFn, prefix.text,
           m_strFilePath.c_str(), static_cast<long long>(m_file.m_dlCurTime),
           static_cast<long long>(m_file.m_dlCurPos));
    return kOk;
}

uint32_t RecordingReader::firstPcrAtOrAfter(int64_t& dlPos, int64_t& dlPcrTime)
{
    return searchPcr(dlPos, dlPcrTime, SyncLoss::kReadOn);
}

uint32_t RecordingReader::bisectByPcr(int64_t dlTarget, int64_t& dlProbe, int64_t& dlProbeTime)
{
    const int64_t dlTolerance = std::max((m_file.m_dlEndTime - m_file.m_dlBeginTime) / 1000, kJumpMinTolerance);
    // Over several segments, between the probes around the target on the
    // timeline: the play time runs on between them.
    int64_t dlLower = 0;
    int64_t dlUpper = m_file.m_dlFileLength;
    const ClockTimeline& timeline = m_file.m_timeline;
    if (const auto target = timeline.segments().size() > 1 ? timeline.locate(dlTarget) : std::nullopt) {
        dlLower = target->dlLowPos;
        if (target->dlHighPos > dlLower)
            dlUpper = target->dlHighPos;
    }
    SeekMessage message = SeekMessage::kJumpMiddle;  // the first probe's line
    for (int32_t lNarrowings = 0;;) {
        // The midpoint as the bytes fall: the first PCR the synchronizer finds
        // after it is the probe's, and with it where a jump lands.
        const int64_t dlProbeStart = (dlLower + dlUpper) >> 1;
        dlProbe = dlProbeStart;
        if (seekTo(dlProbe, kJumpFn, message) != kOk)
            return kErrSeekFailed;
        message = SeekMessage::kDestPosition;
        const uint32_t ulResult = firstPcrAtOrAfter(dlProbe, dlProbeTime);
        const int64_t dlLowerBefore = dlLower;
        const int64_t dlUpperBefore = dlUpper;
        if (ulResult != kOk) {
            if (!ranIntoOpenedEnd(ulResult, dlProbe))
                return jumpPcrSearchFailed(ulResult);
            // Every PCR, the target's among them, lies before the probe.
            ++lNarrowings;
            dlUpper = dlProbeStart;
            dlProbe = dlProbeStart;
            if (seekTo(dlProbe, kJumpFn) != kOk)
                return kErrSeekFailed;
        } else if (dlTarget > dlProbeTime + dlTolerance) {
            ++lNarrowings;
            dlLower = dlProbe;
        } else if (dlProbeTime > dlTarget + dlTolerance) {
            ++lNarrowings;
            dlUpper = dlProbe;
        } else {
            return kOk;
        }
        // A probe that found the PCR bounding the bracket leaves the bracket as
        // it was: every further probe would repeat it, up to the count's end,
        // and end the search just as it stands now.
        const bool bBracketKept = dlLower == dlLowerBefore && dlUpper == dlUpperBefore;
        if (lNarrowings > kJumpMaxNarrowings || dlUpper - dlLower <= kJumpMinBracket || bBracketKept)
            return kOk;
    }
}
uint32_t RecordingReader::searchLandingPat(int64_t& dlPos)
{
    uint32_t ulResult = searchPat(dlPos, SyncLoss::kReadOn);
    if (ulResult == kEndOfFile) {
        ulResult = backSearchPat(dlPos);
        if (ulResult != kOk)
            TS_LOG(2, ulResult, "[%s] Failed to get PAT backward, the file is %s!", kJumpFn, m_strFilePath.c_str());
    } else if (ulResult != kOk) {
        TS_LOG(2, ulResult, "[%s] Failed to get PAT, the file is %s!", kJumpFn, m_strFilePath.c_str());
    }
    return ulResult;
}

uint32_t RecordingReader::searchLandingTime(int64_t dlLanding, int64_t& dlPlayTime, PcrProbe& landingPcr)
{
    int64_t dlPos = dlLanding;
    const uint32_t ulResult = searchTimingPcr(dlPos, landingPcr, SyncLoss::kReadOn);
    if (ulResult == kOk) {
        dlPlayTime = playTimeAt(landingPcr);
        return kOk;
    }
    if (!ranIntoOpenedEnd(ulResult, dlPos))
        return jumpPcrSearchFailed(ulResult);
    // No PCR follows the PAT: it lies past the last one, at the end time.
    dlPlayTime = m_file.m_dlEndTime;
    return kOk;
}

bool RecordingReader::ranIntoOpenedEnd(uint32_t ulResult, int64_t dlStop) const
{
    return ulResult == kEndOfFile && dlStop >= m_file.m_dlFileLength;
}

uint32_t RecordingReader::jumpPcrSearchFailed(uint32_t ulResult)
{
    TS_LOG(2, ulResult, "[%s] Failed to get PCR, the file is %s!", kJumpFn, m_strFilePath.c_str());
    return ulResult;
}
