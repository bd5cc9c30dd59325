// Packet inspection: PAT, PCR and video-frame starts in a block, and the PMT
// and video PIDs learned from the PSI sections.

#include "ts_log.h"
#include "ts_packet.h"
#include "ts_recording_reader.h"
#include "ts_time.h"

using namespace ts;

namespace {

const char* const kParsePidFn = "CTsSrcFilter::parsePid";

}  // namespace

uint32_t RecordingReader::getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset)
{
    const auto patAt = firstPatPacket(pData, lLen);
    if (!patAt)
        return kNoPat;
    ulOffset = *patAt;
    return kOk;
}

uint32_t RecordingReader::getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset)
{
    const auto pcrAt = m_file.m_pcrRule.firstTimingPcr(pData, lLen);
    if (!pcrAt)
        return kNoPcr;
    dlPlayTime = playTimeFromOrigin(pcrBase(pData + *pcrAt) / kPcrTicksPerMs, m_file.m_dlPcrBase);
    ulOffset = *pcrAt;
    return kOk;
}

void RecordingReader::setClockOrigin(int64_t dlFirstPcrMs)
{
    m_file.m_dlPcrBase = dlFirstPcrMs;
    m_file.m_dlBeginTime = playTimeFromOrigin(dlFirstPcrMs, dlFirstPcrMs);
}

uint32_t RecordingReader::getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset) const
{
    if (m_file.m_ulVideoPid == 0)
        return kNoVideoFrame;
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        const uint8_t* pPacket = pData + off;
        if (pid(pPacket) == m_file.m_ulVideoPid && payloadUnitStart(pPacket)) {
            ulOffset = static_cast<uint32_t>(off);
            return kOk;
        }
    }
    return kNoVideoFrame;
}

void RecordingReader::parsePid(const uint8_t* pData, int32_t lLen)
{
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        const uint8_t* pPacket = pData + off;
        if (!hasSyncByte(pPacket))
            continue;
        const uint32_t ulPid = pid(pPacket);
        if (!hasPayload(pPacket) || ulPid == kNullPid) {
            // The text is fixed: "NULL" stands for a packet without payload as
            // much as for a null packet (PID 0x1FFF); neither carries a section.
            TS_LOG(1, kErrGeneric, "[%s] The packet is NULL.", kParsePidFn);
            continue;
        }
        const bool bPat = ulPid == kPatPid;
        const bool bPmt = !bPat && ulPid == m_file.m_ulPmtPid;
        if (!bPat && !bPmt)
            continue;
        // A PMT section that starts in an earlier packet is not read from the
        // middle: its bytes would be taken for a section header.
        if (bPmt && !payloadUnitStart(pPacket))
            continue;

        const auto sectionAt = sectionOffset(pPacket);
        if (!sectionAt)
            continue;
        const uint8_t* pSection = pPacket + *sectionAt;
        const uint32_t ulRoom = kPacketSize - *sectionAt;

        if (bPat) {
            if (const auto pmtPid = followedPmtPid(pSection, ulRoom))
                m_file.m_ulPmtPid = *pmtPid;
            continue;
        }

        const PmtView view = viewPmt(pSection, ulRoom);
        if (!view.bProgramInfoFits) {
            TS_LOG(1, kErrGeneric, "[%s] program_info_length oversize!", kParsePidFn);
            continue;
        }
        if (view.bLongerThanPacket)
            TS_LOG(1, kErrGeneric, "[%s] section_length oversize!", kParsePidFn);
        if (const auto pcrPid = pmtPcrPid(pSection, ulRoom))
            m_file.m_pcrRule.nameFromPmt(*pcrPid);
        // A section longer than the packet still names its first streams here.
        if (const std::optional<PmtStream> video = pmtVideoStream(pSection, view)) {
            m_file.m_ulVideoPid = video->ulPid;
            m_file.m_keys.codec = videoCodecOf(video->ulStreamType);
        }
        uint32_t ulCursor = view.ulFirstStream;
        PmtStream stream;
        while (nextPmtStream(pSection, view, ulCursor, stream))
            if (!isVideoStreamType(stream.ulStreamType) && !isKnownAudioStreamType(stream.ulStreamType))
                TS_LOG(1, kErrGeneric, "[%s] unknown elementary_PID!", kParsePidFn);
    }
}
