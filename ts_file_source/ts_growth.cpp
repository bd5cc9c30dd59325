// A recording still being written: its length and end time, and with them the
// total time and the range of jumps, follow the writer. The reading thread
// looks at the length at most once a second, at a pacing wait or at the end,
// and measures the end time again only when the file has grown, from its new
// end back to the last PCR, reading no further back than the tail written
// since the last look.

#include <algorithm>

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
    const bool bGrown = dlLength > m_file.m_dlFileLength;
    int64_t dlEndTime = 0;
    uint32_t ulResult = kNoPcr;
    if (bGrown) {
        // The blocks end on the packets' grid, and the walk stops a work
        // buffer before the old end: a block there may hold the PCR that a
        // packet cut by the old end carried.
        const int64_t dlEnd = dlLength - (dlLength - m_file.m_dlBeginPos) % kPacketSize;
        const int64_t dlFloor = std::max<int64_t>(m_file.m_dlFileLength - kRegionSize, kBlockSize);
        ulResult = searchTailPcr(dlEnd, dlFloor, dlEndTime);
    }
    // The read position is where the file pointer must stand again.
    if (seekTo(m_file.m_dlCurPos, kFn, SeekMessage::kBackFromEnd) != kOk)
        return leftFilePointerAway(kErrSeekFailed);
    if (!bGrown)
        return kOk;
    // A failing file is told, and looked at again next time; a tail without a
    // PCR yet keeps the end time, and the next look starts after it.
    if (ulResult == kErrReadFailed || ulResult == kErrSeekFailed)
        return ulResult;
    m_file.m_dlFileLength = dlLength;
    if (ulResult == kOk && dlEndTime > m_file.m_dlEndTime) {
        m_file.m_dlEndTime = dlEndTime;
        m_dlShownEndTime.store(dlEndTime);
    }
    TS_LOG(2, kOk, "[%s] %s the file[%s] has grown to %lld bytes, its end time is %lld", kFn,
           PortPrefix(m_ulPortID).text, m_strFilePath.c_str(), static_cast<long long>(dlLength),
           static_cast<long long>(m_file.m_dlEndTime));
    return kOk;
}

uint32_t RecordingReader::searchTailPcr(int64_t dlEnd, int64_t dlFloor, int64_t& dlPlayTime)
{
    int64_t dlPos = dlEnd;
    uint32_t ulReadLen = 0;
    uint32_t ulOffset = 0;
    while (dlPos > dlFloor) {
        const uint32_t ulResult = backSyncRead(dlPos, m_pReadBuf, ulReadLen);
        if (ulResult != kOk)
            return ulResult;
        if (getPcr(m_pReadBuf, static_cast<int32_t>(ulReadLen), dlPlayTime, ulOffset) == kOk)
            return kOk;
    }
    return kNoPcr;
}
