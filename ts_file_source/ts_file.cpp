// Open and close of the recording: the filter's conduct of them, and the
// reader's steps that learn its length, begin position, clock origin, begin
// and end times.

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

uint32_t CTsSrcFilter::openDestSource()
{
    static const char* const kFn = "CTsSrcFilter::openDestSource";
    const PortPrefix prefix(m_ulPortID);
    if (m_reader.isOpen()) {
        TS_LOG(4, kErrAlreadyOpen, "[%s] %s the file[%s] has been opened.", kFn, prefix.text, m_reader.path());
        return kErrAlreadyOpen;
    }
    uint32_t ulResult = m_reader.openFile(kFn);
    if (ulResult != kOk)
        return ulResult;
    ulResult = m_reader.learnRecording(kFn);
    if (ulResult != kOk) {
        closeFile();
        return ulResult;
    }
    // The pacing starts afresh with the first read of this file, whatever a
    // read call made before the open anchored.
    m_pacing = PacingClock{};
    m_lastDue = DuePlayTime{};
    TS_LOG(1, kOk, "[%s] %s Succeed to open file[%s].", kFn, prefix.text, m_reader.path());
    return kOk;
}

void CTsSrcFilter::closeFile()
{
    // Everything learned from the file goes with it, in the reader; the pacing
    // and the play mode forget their own part.
    m_reader.close();
    m_pacing = PacingClock{};
    m_lastDue = DuePlayTime{};
    m_play.forgetFile();
    // A jump not yet made goes too: its time means nothing in the next file.
    m_dlJumpTime = -1;
}

void CTsSrcFilter::releaseSource()
{
    closeFile();
    TS_LOG(1, kOk, "[%s] %s have released ts source filter.", "CTsSrcFilter::releaseSource",
           PortPrefix(m_ulPortID).text);
}

uint32_t RecordingReader::openFile(const char* pszFunction)
{
    m_hFile = VELT_open(m_strFilePath.c_str(), 0, 1);
    if (m_hFile == -1) {
        const int32_t lErr = VELT_getlasterr();
        TS_LOG(4, kErrOpenFailed, "[%s] %s Failed to open file[%s], system error is %d", pszFunction,
               PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), lErr);
        return kErrOpenFailed;
    }
    return kOk;
}

uint32_t RecordingReader::learnRecording(const char* pszFunction)
{
    const PortPrefix prefix(m_ulPortID);
    m_pReadBuf = static_cast<uint8_t*>(VELT_malloc(kModuleId, kRegionSize));
    if (m_pReadBuf == nullptr) {
        const int32_t lErr = VELT_getlasterr();
        TS_LOG(4, kErrNoMemory, "[%s] %s Failed to malloc memory, system error is %d", pszFunction, prefix.text, lErr);
        return kErrNoMemory;
    }
    uint32_t ulResult = readFileLength();
    if (ulResult != kOk) {
        TS_LOG(4, ulResult, "[%s] Failed to get the file length. The path of ts file is %s ", pszFunction,
               m_strFilePath.c_str());
        return ulResult;
    }
    ulResult = readBeginTime();
    if (ulResult != kOk) {
        TS_LOG(4, ulResult, "[%s] %s Failed to read begin time of file[%s].", pszFunction, prefix.text,
               m_strFilePath.c_str());
        return kErrSearchOrClockFailed;
    }
    ulResult = readEndTime();
    if (ulResult != kOk) {
        TS_LOG(4, ulResult, "[%s] %s Failed to read end time of file[%s].", pszFunction, prefix.text,
               m_strFilePath.c_str());
        return kErrSearchOrClockFailed;
    }
    return seekTo(m_file.m_dlCurPos, pszFunction, SeekMessage::kOpenReadPosition);
}

void RecordingReader::close()
{
    if (m_hFile != -1) {
        if (VELT_close(m_hFile) != 0) {
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kLogCloseFailed, "[%s] %s Failed to close file[%s], system error is %d",
                   "CTsSrcFilter::closeFile", PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), lErr);
        }
        m_hFile = -1;
        m_strFilePath.clear();
    }
    if (m_pReadBuf != nullptr) {
        void* pBuf = m_pReadBuf;
        VELT_free(&pBuf);
        m_pReadBuf = nullptr;
    }
    // Its span and position, its PIDs, the clock origin, the play time and the
    // frame and step marks.
    m_file = FileState{};
}

uint32_t RecordingReader::readFileLength()
{
    static const char* const kFn = "CTsSrcFilter::getFileLength";
    if (m_hFile == -1) {
        TS_LOG(4, kErrNotOpen, "[%s] File has not been opened before getting file length!", kFn);
        return kErrNotOpen;
    }
    const int64_t dlHere = moveFilePointer(0, kFromHere, SeekMessage::kCurrentPosition, kFn);
    if (dlHere < 0)
        return kErrSeekFailed;
    m_file.m_dlFileLength = moveFilePointer(0, kFromEnd, SeekMessage::kLengthAtEnd, kFn);
    if (m_file.m_dlFileLength < 0)
        return kErrSeekFailed;
    m_file.m_dlOpenLength = m_file.m_dlFileLength;
    if (seekTo(dlHere, kFn, SeekMessage::kBackFromEnd) != kOk)
        return kErrSeekFailed;
    TS_LOG(2, kOk, "[%s] %s the length of the file[%s] is %lld", kFn, PortPrefix(m_ulPortID).text,
           m_strFilePath.c_str(), static_cast<long long>(m_file.m_dlFileLength));
    return kOk;
}

uint32_t RecordingReader::readBeginTime()
{
    static const char* const kFn = "CTsSrcFilter::readBeginTime";
    if (m_hFile == -1) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File[%s] has not been open before reading begin time.", kFn,
               PortPrefix(m_ulPortID).text, m_strFilePath.c_str());
        return kErrNotOpen;
    }
    if (seekTo(0, kFn, SeekMessage::kFileStart) != kOk)
        return kErrSeekFailed;
    m_file.m_dlCurPos = 0;
    uint32_t ulResult = searchPat(m_file.m_dlCurPos, SyncLoss::kFails);
    if (ulResult != kOk) {
        TS_LOG(2, ulResult,
               "[%s] Failed to get the position of the Ts packet whose payload is PAT table, the file is %s!", kFn,
               m_strFilePath.c_str());
        return ulResult;
    }
    const int64_t dlPatPos = m_file.m_dlCurPos;
    // Which PID times the play, from the PMT after the PAT; then back to the
    // PAT for the begin time, the first PCR from there that times the play.
    learnTimingPid(dlPatPos);
    if (m_file.m_ulProbeFailure != kOk)
        return m_file.m_ulProbeFailure;
    if (seekTo(dlPatPos, kFn) != kOk)
        return kErrSeekFailed;
    ulResult = searchTimingPcr(m_file.m_dlCurPos, m_file.m_beginPcr, SyncLoss::kFails);
    if (ulResult != kOk) {
        TS_LOG(2, ulResult, "[%s] Failed to get PCR, the file is %s!", kFn, m_strFilePath.c_str());
        return ulResult;
    }
    // Each file is timed from its own first PCR, so that a later file whose
    // clock starts below an earlier one's still begins at 0.
    setClockOrigin(m_file.m_beginPcr.dlPcr / kPcrTicksPerMs);
    m_file.m_lastPcr = m_file.m_beginPcr;
    TS_LOG(2, kOk, "[%s] %s the begin time of the file[%s] is %lld, and the begin pos is %lld!", kFn,
           PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), static_cast<long long>(m_file.m_dlBeginTime),
           static_cast<long long>(m_file.m_dlCurPos));
    m_file.m_dlCurTime = m_file.m_dlBeginTime;
    m_file.m_dlCurPos = dlPatPos;
    m_file.m_dlBeginPos = dlPatPos;
    return kOk;
}

uint32_t RecordingReader::readEndTime()
{
    static const char* const kFn = "CTsSrcFilter::readEndTime";
    if (m_hFile == -1) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File[%s] has not been open before reading end time.", kFn,
               PortPrefix(m_ulPortID).text, m_strFilePath.c_str());
        return kErrNotOpen;
    }
    if (moveFilePointer(0, kFromEnd, SeekMessage::kFileEnd, kFn) < 0)
        return kErrSeekFailed;
    // The last PCR that times the play, found by a walk over the end of the
    // file that resynchronises over junk between packets; past that stretch,
    // the backward search for the last block with one, then the last such
    // PCR from there to the end.
    int64_t dlPos = m_file.m_dlFileLength;
    auto end = lastPcrOfFile(0, kProbeWindow);
    if (!end) {
        PcrProbe blockPcr;
        const uint32_t ulResult = backSearchTimingPcr(dlPos, blockPcr);
        if (ulResult != kOk) {
            TS_LOG(2, ulResult, "[%s] Failed to get PCR backward, the file is %s!", kFn, m_strFilePath.c_str());
            return ulResult;
        }
        end = lastPcrOfFile(dlPos, kSearchLimit).value_or(blockPcr);
    }
    dlPos = end->dlPos;
    learnTimeline(*end);
    if (m_file.m_ulProbeFailure != kOk)
        return m_file.m_ulProbeFailure;
    m_file.m_dlEndTime = m_file.m_timeline.totalMs();
    TS_LOG(2, kOk, "[%s] %s the end time of the file[%s] is %lld, and the end pos is %lld!", kFn,
           PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), static_cast<long long>(m_file.m_dlEndTime),
           static_cast<long long>(dlPos));
    return kOk;
}
