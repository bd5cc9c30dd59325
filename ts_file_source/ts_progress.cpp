// Progress queries: current and total play time in whole seconds.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_srcfilter.h"
#include "ts_time.h"
#include "velt.h"

using namespace ts;

namespace {

// Both queries call this as their last step, so the caller's string is replaced only on success
// and keeps its old content on every error return.
void writeSeconds(uint32_t ulSeconds, std::string& strOut)
{
    char szText[kSecondsTextSize];
    VELT_memzero(szText, sizeof szText);
    VELT_ltoa(ulSeconds, szText, 10);
    strOut = szText;
}

}  // namespace

uint32_t CTsSrcFilter::getCurPlayTime(std::string& strSeconds)
{
    static const char* const kFn = "CTsSrcFilter::getCurPlayTime";
    if (!m_reader.isOpen()) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File[%s] han not been open before reading current time.", kFn,
               PortPrefix(m_ulPortID).text, m_reader.path());
        return kErrNotOpen;
    }
    uint32_t ulSeconds = 0;
    bool bJumping = false;
    {
        // The jump mark and the play time are read under one lock, so they belong to the same
        // moment; the guard's scope ends before the logging below.
        ACE_Guard<CTsMutex> guard(m_mutex);
        if (!guard.locked())
            return kErrLockFailed;
        // Never a time from the middle of a jump.
        bJumping = m_dlJumpTime != -1;
        ulSeconds = wholeSeconds(m_reader.file().m_dlCurTime - m_reader.file().m_dlBeginTime);
    }
    // A pending jump, any m_dlJumpTime but -1, discards the seconds just computed.
    if (bJumping) {
        TS_LOG(1, kErrJumpPending, "[%s] Failed to get current play progress, the file %s is jumping now!", kFn,
               m_reader.path());
        return kErrJumpPending;
    }
    writeSeconds(ulSeconds, strSeconds);
    return kOk;
}

uint32_t CTsSrcFilter::getTotalTime(std::string& strSeconds)
{
    if (!m_reader.isOpen()) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File[%s] has not been open before reading total time.",
               "CTsSrcFilter::getTotalTime", PortPrefix(m_ulPortID).text, m_reader.path());
        return kErrNotOpen;
    }
    // No lock and no jump check here: the end time is held as a SharedMs, an atomic the reading
    // thread may raise as the file grows, so a later call can report more.
    writeSeconds(wholeSeconds(m_reader.shownEndTime() - m_reader.file().m_dlBeginTime), strSeconds);
    return kOk;
}
