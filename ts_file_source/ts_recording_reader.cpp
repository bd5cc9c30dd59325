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
    KeyPictureState& keys = m_file.m_keys;
    if (m_file.m_dlCurPos != keys.dlDeliveredEnd)
        keys.dlRunStart = m_file.m_dlCurPos;
    return syncRead(m_file.m_dlCurPos, pBuf, ulReadLen);
}

uint32_t RecordingReader::cutAtFirstPcr(const uint8_t* pData, uint32_t ulReadLen, uint32_t& ulDelivered,
                                        std::optional<uint32_t>& pcrOffset)
{
    const int64_t dlPrevTime = m_file.m_dlCurTime;
    parsePid(pData, static_cast<int32_t>(ulReadLen));
    // The block's first PCR that times the play, and its place on the timeline.
    const auto pcrAt = m_file.m_pcrRule.firstTimingPcr(pData, ulReadLen);
    PcrProbe pcr;
    int64_t dlPlayTime = 0;
    if (pcrAt) {
        pcr = PcrProbe{m_file.m_dlCurPos - int64_t(ulReadLen) + *pcrAt, pcrBase(pData + *pcrAt)};
        dlPlayTime = deliveredPlayTime(pcr);
    }
    const uint32_t ulPcrOffset = pcrAt.value_or(0);
    uint32_t ulPcrResult = pcrAt ? kOk : kNoPcr;
    // A block without a PCR that times the play leaves the play time as it
    // is: no lock to take.
    if (pcrAt) {
        ACE_Guard<CTsMutex> guard(m_playTimeLock);
        if (!guard.locked())
            ulPcrResult = kErrLockFailed;
        else
            m_file.m_dlCurTime = dlPlayTime;
    }
    if (ulPcrResult == kErrLockFailed) {
        // Nothing of the block counts as delivered: the next call reads it again.
        m_file.m_dlCurPos -= ulReadLen;
        if (seekTo(m_file.m_dlCurPos, kReadPacketFn) != kOk)
            return leftFilePointerAway(kErrSeekFailed);
        return kErrLockFailed;
    }
    if (ulPcrResult != kOk) {
        m_file.m_keys.dlDeliveredEnd = m_file.m_dlCurPos;
        return kOk;
    }
    // The block ends with its PCR packet; a PCR in the first packet takes the
    // next packet along.
    const uint32_t ulWanted = ulPcrOffset >= uint32_t(kPacketSize) ? ulPcrOffset + kPacketSize : 2 * kPacketSize;
    ulDelivered = std::min(ulWanted, ulReadLen);
    m_file.m_dlCurPos -= ulReadLen - ulDelivered;
    // A restart the PCR showed is narrowed by probes that move the file
    // pointer; the move to the end of the delivered part puts it back.
    settleTimeline();
    if (seekTo(m_file.m_dlCurPos, kReadPacketFn, SeekMessage::kDeliveredBlockEnd) != kOk) {
        // Nothing is delivered: the next call reads the block again, as if
        // this one had not read it, so neither its time nor the frame it
        // completes counts yet.
        m_file.m_dlCurPos -= ulDelivered;
        commitPlayTime(dlPrevTime);
        return leftFilePointerAway(kErrSeekFailed);
    }
    pcrOffset = ulPcrOffset;
    m_file.m_lastPcr = pcr;
    m_file.m_keys.dlDeliveredEnd = m_file.m_dlCurPos;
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
