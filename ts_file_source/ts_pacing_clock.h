// The pacing clock: the anchor that ties the play time to the system time at
// the selected speed, and the test of one read call against it. A plain value;
// the filter keeps it under its lock, with the play time it is read against.
#pragma once

#include <cstdint>

#include "ts_constants.h"
#include "ts_time.h"

namespace ts {

struct PacingClock
{
    // What one read call's test found.
    enum class Verdict
    {
        kDue,         // deliver now
        kWait,        // the block is due after dlWait more ms
        kClockError,  // the anchor lies ahead of now, or the play time is far before its origin
    };
    struct Check
    {
        Verdict verdict;
        int64_t dlWait;
    };

    // Makes the play time dlCurTime due at dlNow at a speed that is not 0.
    // Forwards the anchor is when dlBeginTime was due; backwards the distance
    // counts from dlCurTime on.
    void reanchor(int64_t dlNow, int64_t dlCurTime, int64_t dlBeginTime, uint32_t ulSpeed, bool bForward)
    {
        if (bForward) {
            m_dlBeginReadTime = dlNow - dueAfterAnchor(dlCurTime - dlBeginTime, ulSpeed);
        } else {
            m_dlBackBeginTime = dlCurTime;
            m_dlBeginReadTime = dlNow;
        }
    }

    // The test of a read call at a speed that is not 0. The first one after an
    // open anchors the clock and is due, in either direction.
    Check check(int64_t dlNow, int64_t dlCurTime, int64_t dlBeginTime, uint32_t ulSpeed, bool bForward)
    {
        if (m_dlBeginReadTime == 0) {
            if (!bForward)
                m_dlBackBeginTime = dlCurTime;
            m_dlBeginReadTime = dlNow;
            return {Verdict::kDue, 0};
        }
        const bool bClockError = bForward
                                     ? (m_dlBeginReadTime > dlNow || dlBeginTime > dlCurTime + kClockErrorBound)
                                     : (m_dlBeginReadTime > dlNow || dlCurTime > m_dlBackBeginTime + kClockErrorBound);
        if (bClockError)
            return {Verdict::kClockError, 0};
        const int64_t dlDue = bForward ? dueAfterAnchor(dlCurTime - dlBeginTime, ulSpeed)
                                       : dueAfterAnchor(m_dlBackBeginTime - dlCurTime, ulSpeed);
        const int64_t dlElapsed = dlNow - m_dlBeginReadTime;
        if (dlElapsed >= dlDue)
            return {Verdict::kDue, 0};
        return {Verdict::kWait, dlDue - dlElapsed};
    }

    int64_t m_dlBeginReadTime = 0;  // the anchor, system ms; 0 not anchored
    int64_t m_dlBackBeginTime = 0;  // play time the backward pacing counts from
};

// The play time a check last found due against an anchor it did not set
// itself. Every later check at that play time and speed finds it due as well:
// the clock only moves on, and a re-anchor makes the play time it is given due
// at once. So the play time stays due until it moves at the next PCR, and a
// block before then needs no check. The reading thread's alone: no lock.
struct DuePlayTime
{
    bool isStillDue(int64_t dlCurTime, int64_t dlBeginTime, uint32_t ulSpeed, bool bForward) const
    {
        return m_bSeen && m_dlCurTime == dlCurTime && m_dlBeginTime == dlBeginTime && m_ulSpeed == ulSpeed &&
               m_bForward == bForward;
    }

    bool m_bSeen = false;
    int64_t m_dlCurTime = 0;
    int64_t m_dlBeginTime = 0;
    uint32_t m_ulSpeed = 0;
    bool m_bForward = true;
};

}  // namespace ts
