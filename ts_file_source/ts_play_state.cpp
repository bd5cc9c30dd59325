// What the read cycle, jumps and trick play share: pausing at the beginning
// with its line, committing the play time, moving the file pointer with the
// line its caller logs on failure, and putting it back at the read position
// after a failure left it elsewhere.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

// The arguments a failed move's line takes after the function name.
enum class SeekArgs
{
    kPathPos,      // path, position
    kPosPath,      // position, path
    kPos,          // position
    kPath,         // path
    kNone,         // the system error only
    kPortPathPos,  // port prefix, path, position as unsigned
};

struct SeekLine
{
    const char* format;
    SeekArgs args;
};

// Indexed by SeekMessage; every line ends with the system error.
constexpr SeekLine kSeekLines[] = {
    // kDestPosition
    {"[%s] Failed to move point of file[%s] to dest position[%lld], system error is %d", SeekArgs::kPathPos},
    // kDeliveredBlockEnd
    {"[%s] Failed to move point of file to the postion[%lld] in %s file, system error is %d", SeekArgs::kPosPath},
    // kJumpMiddle
    {"[%s] Failed to move point of file to middle point [%lld] in %s file, system error is %d", SeekArgs::kPosPath},
    // kFileStart
    {"[%s] Failed to move point of file[%s] to the beginning of the file, system error is %d", SeekArgs::kPath},
    // kJumpDestination
    {"[%s] Failed to move file point to dest position[%lld], system error is %d", SeekArgs::kPos},
    // kOnePacketBack
    {"[%s] Failed to move point of file[%s] one packet back to position[%lld], system error is %d", SeekArgs::kPathPos},
    // kDamagedData
    {"[%s] Failed to move point of file to the position of damage data[%lld] in %s file, system error is %d",
     SeekArgs::kPosPath},
    // kOpenReadPosition
    {"[%s] %s Failed to move point of file[%s] to the position[%llu], system error is %d", SeekArgs::kPortPathPos},
    // kCurrentPosition
    {"[%s] Failed to get the current position of file, system error is %d", SeekArgs::kNone},
    // kLengthAtEnd
    {"[%s] Failed to move file point to end of file, system error is %d", SeekArgs::kNone},
    // kBackFromEnd
    {"[%s] Failed to move file point from end of file to dest position[%lld], system error is %d", SeekArgs::kPos},
    // kFileEnd
    {"[%s] Failed to move file point to the end of file, system error is %d", SeekArgs::kNone},
    // kBeginPos
    {"[%s] Failed to move point of file[%s] to the begin pos %lld of the file, system error is %d", SeekArgs::kPathPos},
    // kLastReadPos
    {"[%s] Failed to move point of file[%s] to the last read pos %lld of the file, system error is %d",
     SeekArgs::kPathPos},
};

}  // namespace

void CTsSrcFilter::logSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr)
{
    static_assert(sizeof kSeekLines / sizeof kSeekLines[0] == size_t(SeekMessage::kLastReadPos) + 1,
                  "one line per seek message");
    const SeekLine& line = kSeekLines[size_t(message)];
    const char* const pszPath = m_strFilePath.c_str();
    const long long llPos = static_cast<long long>(dlPos);
    switch (line.args) {
    case SeekArgs::kPathPos:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, pszPath, llPos, lErr);
        break;
    case SeekArgs::kPosPath:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, llPos, pszPath, lErr);
        break;
    case SeekArgs::kPos:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, llPos, lErr);
        break;
    case SeekArgs::kPath:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, pszPath, lErr);
        break;
    case SeekArgs::kNone:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, lErr);
        break;
    case SeekArgs::kPortPathPos:
        TS_LOG(4, kErrSeekFailed, line.format, pszFunction, PortPrefix(m_ulPortID).text, pszPath,
               static_cast<unsigned long long>(dlPos), lErr);
        break;
    }
}

int64_t CTsSrcFilter::moveFilePointer(int64_t dlOffset, int32_t lOrigin, SeekMessage message, const char* pszFunction)
{
    const int64_t dlResult = VELT_llseek(m_hFile, dlOffset, lOrigin);
    if (dlResult < 0)
        logSeekFailure(message, pszFunction, dlOffset, VELT_getlasterr());
    return dlResult;
}

uint32_t CTsSrcFilter::seekTo(int64_t dlPos, const char* pszFunction, SeekMessage message)
{
    return moveFilePointer(dlPos, kFromStart, message, pszFunction) < 0 ? kErrSeekFailed : kOk;
}

uint32_t CTsSrcFilter::leftFilePointerAway(uint32_t ulResult)
{
    m_file.m_bRestorePointer = true;
    return ulResult;
}

uint32_t CTsSrcFilter::restoreFilePointer(const char* pszFunction)
{
    if (!m_file.m_bRestorePointer)
        return kOk;
    if (seekTo(m_file.m_dlCurPos, pszFunction) != kOk)
        return kErrSeekFailed;
    m_file.m_bRestorePointer = false;
    return kOk;
}

bool CTsSrcFilter::commitCurTime(int64_t dlPlayTime)
{
    ACE_Guard<CTsMutex> guard(m_mutex);
    if (!guard.locked())
        return false;
    m_dlCurTime = dlPlayTime;
    return true;
}

void CTsSrcFilter::pauseAtBeginning(const char* pszFunction)
{
    m_play.pauseAtBeginning();
    TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", pszFunction, m_strFilePath.c_str());
}
