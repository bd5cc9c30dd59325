// What the reader's reads, searches and jumps share: moving the file pointer
// with the line each kind of move logs on failure, putting it back at the read
// position after a failure left it elsewhere, and committing the play time.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "velt.h"

using namespace ts;

// The five moves listed here go to logFileEndSeekFailure, any other value to
// logPositionSeekFailure. Both helpers end in a default case, so a new SeekMessage that is not
// routed here and given its own case is still logged, but with the text of another move.
void RecordingReader::logSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr)
{
    switch (message) {
    case SeekMessage::kCurrentPosition:
    case SeekMessage::kLengthAtEnd:
    case SeekMessage::kBackFromEnd:
    case SeekMessage::kFileEnd:
    case SeekMessage::kOpenReadPosition:
        logFileEndSeekFailure(message, pszFunction, dlPos, lErr);
        break;
    default:
        logPositionSeekFailure(message, pszFunction, dlPos, lErr);
        break;
    }
}

// The moves within the file; every line ends with the system error.
void RecordingReader::logPositionSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr)
{
    const char* const pszPath = m_strFilePath.c_str();
    // The cast makes the argument match %lld on platforms where int64_t is long rather than long
    // long.
    const long long llPos = static_cast<long long>(dlPos);
    switch (message) {
    case SeekMessage::kDeliveredBlockEnd:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file to the postion[%lld] in %s file, system error is %d", pszFunction,
               llPos, pszPath, lErr);
        break;
    case SeekMessage::kJumpMiddle:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file to middle point [%lld] in %s file, system error is %d", pszFunction,
               llPos, pszPath, lErr);
        break;
    case SeekMessage::kFileStart:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file[%s] to the beginning of the file, system error is %d", pszFunction,
               pszPath, lErr);
        break;
    case SeekMessage::kJumpDestination:
        TS_LOG(4, kErrSeekFailed, "[%s] Failed to move file point to dest position[%lld], system error is %d",
               pszFunction, llPos, lErr);
        break;
    case SeekMessage::kOnePacketBack:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file[%s] one packet back to position[%lld], system error is %d",
               pszFunction, pszPath, llPos, lErr);
        break;
    case SeekMessage::kDamagedData:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file to the position of damage data[%lld] in %s file, system error is %d",
               pszFunction, llPos, pszPath, lErr);
        break;
    case SeekMessage::kBeginPos:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file[%s] to the begin pos %lld of the file, system error is %d",
               pszFunction, pszPath, llPos, lErr);
        break;
    case SeekMessage::kLastReadPos:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move point of file[%s] to the last read pos %lld of the file, system error is %d",
               pszFunction, pszPath, llPos, lErr);
        break;
    // Any value without a case above also ends here, so its line reads as a move to a destination
    // position.
    default:  // kDestPosition
        TS_LOG(4, kErrSeekFailed, "[%s] Failed to move point of file[%s] to dest position[%lld], system error is %d",
               pszFunction, pszPath, llPos, lErr);
        break;
    }
}

// The open's moves: the length query, the end, the first PAT.
void RecordingReader::logFileEndSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr)
{
    // Only the back-from-end and open-position lines print dlPos; in the other three cases it is
    // ignored.
    switch (message) {
    case SeekMessage::kCurrentPosition:
        TS_LOG(4, kErrSeekFailed, "[%s] Failed to get the current position of file, system error is %d", pszFunction,
               lErr);
        break;
    case SeekMessage::kLengthAtEnd:
        TS_LOG(4, kErrSeekFailed, "[%s] Failed to move file point to end of file, system error is %d", pszFunction,
               lErr);
        break;
    case SeekMessage::kBackFromEnd:
        TS_LOG(4, kErrSeekFailed,
               "[%s] Failed to move file point from end of file to dest position[%lld], system error is %d",
               pszFunction, static_cast<long long>(dlPos), lErr);
        break;
    case SeekMessage::kFileEnd:
        TS_LOG(4, kErrSeekFailed, "[%s] Failed to move file point to the end of file, system error is %d", pszFunction,
               lErr);
        break;
    // Unlike the lines above, this one names the port and the path, and prints the position as
    // unsigned.
    default:  // kOpenReadPosition
        TS_LOG(4, kErrSeekFailed, "[%s] %s Failed to move point of file[%s] to the position[%llu], system error is %d",
               pszFunction, PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), static_cast<unsigned long long>(dlPos),
               lErr);
        break;
    }
}

// Returns the new absolute position, or a negative value after logging the failure. A move by 0
// from kFromEnd therefore yields the file's length, which is how followGrowth measures it. On
// failure the logged number is dlOffset as given, relative to lOrigin, not an absolute position.
int64_t RecordingReader::moveFilePointer(int64_t dlOffset, int32_t lOrigin, SeekMessage message,
                                         const char* pszFunction)
{
    const int64_t dlResult = VELT_llseek(m_hFile, dlOffset, lOrigin);
    // The system error is fetched while the arguments are evaluated, before any logging code runs
    // that could overwrite it. Position 0 is a success, so the test is for negative values only.
    if (dlResult < 0)
        logSeekFailure(message, pszFunction, dlOffset, VELT_getlasterr());
    return dlResult;
}

// Reduces a move from the start of the file to a result code. It touches neither m_dlCurPos nor
// the restore flag: a caller that moves for good sets m_dlCurPos itself, and one that cannot get
// back reports it through leftFilePointerAway.
uint32_t RecordingReader::seekTo(int64_t dlPos, const char* pszFunction, SeekMessage message)
{
    return moveFilePointer(dlPos, kFromStart, message, pszFunction) < 0 ? kErrSeekFailed : kOk;
}

// Moves nothing; it only records that the file pointer no longer matches m_dlCurPos and hands the
// result back unchanged, so an error path can set the mark and return in one statement. The repair
// waits for restoreFilePointer.
uint32_t RecordingReader::leftFilePointerAway(uint32_t ulResult)
{
    m_file.m_bRestorePointer = true;
    return ulResult;
}

uint32_t RecordingReader::restoreFilePointer(const char* pszFunction)
{
    // With no mark set the pointer is taken to be in place, so the usual call costs no system
    // call.
    if (!m_file.m_bRestorePointer)
        return kOk;
    // When this move fails the mark stays set, so the next call tries again instead of reading
    // from the wrong place.
    if (seekTo(m_file.m_dlCurPos, pszFunction) != kOk)
        return kErrSeekFailed;
    // Cleared only after the move has succeeded.
    m_file.m_bRestorePointer = false;
    return kOk;
}

// A false result means the lock was not obtained and the play time kept its old value.
bool RecordingReader::commitPlayTime(int64_t dlPlayTime)
{
    ACE_Guard<CTsMutex> guard(m_playTimeLock);
    // Acquiring an ACE guard can fail without an exception, so the lock has to be checked before
    // the shared time is written.
    if (!guard.locked())
        return false;
    m_file.m_dlCurTime = dlPlayTime;
    return true;
}
