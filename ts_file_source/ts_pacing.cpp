// Pacing: holds delivery to real time at the selected speed.
//
// The speed, the direction, the pacing clock and the play time are read and
// written under m_mutex, so that a speed change and its re-anchor are one step as the
// pacing sees them. The lock is never held across the sleep. A block whose
// play time the last test already found due needs neither the lock nor the
// clock: a speed change between makes that play time due as well.

#include <algorithm>

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_srcfilter.h"
#include "ts_time.h"
#include "velt.h"

using namespace ts;

void CTsSrcFilter::reanchorLocked(int64_t dlNow)
{
    // Reaching an end of the file pauses the filter on the reading thread
    // without the lock, so the speed is read once: a still mode keeps the old
    // anchor, and the next speed change re-anchors.
    const PlayMode::Flags mode = m_play.flags();
    if (mode.speed() != 0)
        m_pacing.reanchor(dlNow, m_reader.file().m_dlCurTime, m_reader.file().m_dlBeginTime, mode.speed(),
                          mode.bForward);
}

void CTsSrcFilter::resetBeginReadTime()
{
    ACE_Guard<CTsMutex> guard(m_mutex);
    if (guard.locked())
        reanchorLocked(CQVTime::getCurrentTime());
}

uint32_t CTsSrcFilter::timeControl()
{
    struct ClockError
    {
        int64_t dlAnchor, dlNow, dlOrigin, dlCurTime;
    };
    bool bForward = true;
    ClockError error{};
    int64_t dlWait = 0;
    // Most blocks carry no PCR and leave the play time where the last check
    // found it due: they go out without the lock or the clock.
    const RecordingReader::FileState& file = m_reader.file();
    const PlayMode::Flags modeSeen = m_play.flags();
    if (m_lastDue.isStillDue(file.m_dlCurTime, file.m_dlBeginTime, modeSeen.speed(), modeSeen.bForward))
        return kOk;
    {
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return kErrLockFailed;
        const PlayMode::Flags mode = m_play.flags();
        const uint32_t ulSpeed = mode.speed();
        if (ulSpeed == 0)
            return kOk;  // still modes go out as fast as the host asks
        bForward = mode.bForward;
        const int64_t dlNow = CQVTime::getCurrentTime();
        const bool bAnchored = m_pacing.m_dlBeginReadTime != 0;
        const PacingClock::Check check = m_pacing.check(dlNow, file.m_dlCurTime, file.m_dlBeginTime, ulSpeed, bForward);
        if (check.verdict == PacingClock::Verdict::kDue) {
            if (bAnchored)
                m_lastDue = {true, file.m_dlCurTime, file.m_dlBeginTime, ulSpeed, bForward};
            return kOk;
        }
        if (check.verdict == PacingClock::Verdict::kWait)
            dlWait = check.dlWait;
        else
            error = {m_pacing.m_dlBeginReadTime, dlNow, bForward ? file.m_dlBeginTime : m_pacing.m_dlBackBeginTime,
                     file.m_dlCurTime};
    }
    if (dlWait > 0) {  // otherwise the clock error was found
        // The next call makes the same test, so the block still goes out when
        // it is due; a control thread's change in between takes effect then.
        VELT_msleep(static_cast<uint32_t>(std::min(dlWait, kMaxPacingSleepMs)));
        return kPacingWait;
    }
    if (bForward)
        TS_LOG(4, kErrSearchOrClockFailed,
               "[%s] %s The system time is error[m_dlBeginReadTime:%lld > dlTempCurSysTime:%lld] or PCR time in "
               "file[%s] is error[m_dlBeginTime: %lld > m_dlCurTime:%lld].",
               "CTsSrcFilter::timeControl", PortPrefix(m_ulPortID).text, static_cast<long long>(error.dlAnchor),
               static_cast<long long>(error.dlNow), m_reader.path(), static_cast<long long>(error.dlOrigin),
               static_cast<long long>(error.dlCurTime));
    else
        TS_LOG(4, kErrSearchOrClockFailed,
               "[%s] %s The system time is error[m_dlBeginReadTime:%lld > dlTempCurSysTime:%lld] or PCR time in "
               "file[%s] is error backward[m_dlCurTime:%lld > m_dlBackBeginTime: %lld].",
               "CTsSrcFilter::timeControl", PortPrefix(m_ulPortID).text, static_cast<long long>(error.dlAnchor),
               static_cast<long long>(error.dlNow), m_reader.path(), static_cast<long long>(error.dlCurTime),
               static_cast<long long>(error.dlOrigin));
    return kErrSearchOrClockFailed;
}
