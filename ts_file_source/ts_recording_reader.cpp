// The reader's part of delivery: the next block at the read position, its cut
// after the first PCR with the play time it carries, and the frames its PCRs mark.

#include "ts_recording_reader.h"

#include <algorithm>

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_packet.h"

using namespace ts;

namespace {

const char* const kReadPacketFn = "CTsSrcFilter::readPacket";

}  // namespace

uint32_t RecordingReader::readNextBlock(uint8_t* pBuf, uint32_t& ulReadLen, const char* pszFunction)
{
    if (restoreFilePointer(pszFunction) != kOk)
        return kErrSeekFailed;
    return syncRead(m_file.m_dlCurPos, pBuf, ulReadLen);
}

uint32_t RecordingReader::cutAtFirstPcr(const uint8_t* pData, uint32_t ulReadLen, uint32_t& ulDelivered,
                                        std::optional<uint32_t>& pcrOffset)
{
    const int64_t dlPrevTime = m_file.m_dlCurTime;
    const int32_t lReadLen = static_cast<int32_t>(ulReadLen);
    parsePid(pData, lReadLen);
    // A block without a PCR leaves the play time as it is: nothing to commit.
    if (!firstPcrPacket(pData, lReadLen))
        return kOk;
    uint32_t ulPcrOffset = 0;
    uint32_t ulPcrResult = kNoPcr;
    {
        ACE_Guard<CTsMutex> guard(m_playTimeLock);
        if (guard.locked())
            ulPcrResult = getPcr(pData, lReadLen, m_file.m_dlCurTime, ulPcrOffset);
        else
            ulPcrResult = kErrLockFailed;
    }
    if (ulPcrResult == kErrLockFailed) {
        // Nothing of the block counts as delivered: the next call reads it again.
        m_file.m_dlCurPos -= ulReadLen;
        if (seekTo(m_file.m_dlCurPos, kReadPacketFn) != kOk)
            return leftFilePointerAway(kErrSeekFailed);
        return kErrLockFailed;
    }
    if (ulPcrResult != kOk)
        return kOk;
    // The block ends with its PCR packet; a PCR in the first packet takes the
    // next packet along.
    const uint32_t ulWanted = ulPcrOffset >= uint32_t(kPacketSize) ? ulPcrOffset + kPacketSize : 2 * kPacketSize;
    ulDelivered = std::min(ulWanted, ulReadLen);
    m_file.m_dlCurPos -= ulReadLen - ulDelivered;
    if (seekTo(m_file.m_dlCurPos, kReadPacketFn, SeekMessage::kDeliveredBlockEnd) != kOk) {
        // Nothing is delivered: the next call reads the block again, as if
        // this one had not read it, so neither its time nor the frame it
        // completes counts yet.
        m_file.m_dlCurPos -= ulDelivered;
        commitPlayTime(dlPrevTime);
        return leftFilePointerAway(kErrSeekFailed);
    }
    pcrOffset = ulPcrOffset;
    return kOk;
}

std::optional<int64_t> RecordingReader::takeFrameMark(const uint8_t* pPcrPacket)
{
    // Frames are marked by the PCRs carried in video packets. A recording that
    // has shown none there (audio only, the PCR on a PID of its own, no known
    // video type) marks them by its PCRs on whatever PID carries them, so that
    // one frame and a forward step still end.
    const bool bVideoPcr = m_file.m_ulVideoPid != 0 && pid(pPcrPacket) == m_file.m_ulVideoPid;
    if (bVideoPcr)
        m_file.m_bVideoPcrSeen = true;
    else if (m_file.m_bVideoPcrSeen)
        return std::nullopt;
    const int64_t dlLastFrameTime = m_file.m_dlLastFrameTime;
    m_file.m_dlLastFrameTime = m_file.m_dlCurTime;
    return dlLastFrameTime;
}
