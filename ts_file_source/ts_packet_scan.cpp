// Packet inspection: PAT, PCR and video-frame starts in a block, and the PMT
// and video PIDs learned from the PSI sections.

#include <algorithm>

#include "ts_log.h"
#include "ts_packet.h"
#include "ts_srcfilter.h"
#include "ts_time.h"

using namespace ts;

namespace {

const char* const kParsePidFn = "CTsSrcFilter::parsePid";

// Byte offsets within PSI sections, counted from table_id.
constexpr uint32_t kSectionLengthAt = 1;
constexpr uint32_t kPatFirstProgramAt = 8;
constexpr uint32_t kPatEntrySize = 4;
constexpr uint32_t kSectionHeaderSize = 3;  // table_id and section_length
constexpr uint32_t kCrcSize = 4;
constexpr uint32_t kPmtProgramInfoLengthAt = 10;
constexpr uint32_t kPmtFirstStreamAt = 12;
constexpr uint32_t kPmtStreamEntrySize = 5;

bool isVideoStreamType(uint8_t ucType)
{
    switch (ucType) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
    case 0x10:  // MPEG-4 Visual
    case 0x1B:  // H.264 / AVC
    case 0x90:  // user private, used for video by some recorders
        return true;
    default:
        return false;
    }
}

bool isKnownAudioStreamType(uint8_t ucType)
{
    return ucType == 0x03 || ucType == 0x04 || ucType == 0x0F || ucType == 0x80;
}

}  // namespace

uint32_t CTsSrcFilter::getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset)
{
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        if (pid(pData + off) == kPatPid) {
            ulOffset = static_cast<uint32_t>(off);
            return kOk;
        }
    }
    return kNoPat;
}

uint32_t CTsSrcFilter::getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset)
{
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        const uint8_t* pPacket = pData + off;
        if (!hasPcr(pPacket))
            continue;
        // The absolute time goes to the output first: the begin-time search
        // passes m_dlBeginTime itself, which then becomes the clock's origin.
        dlPlayTime = pcrBase(pPacket) / kPcrTicksPerMs;
        if (m_dlPcrBase == 0)
            m_dlPcrBase = m_dlBeginTime;
        dlPlayTime = playTimeFromOrigin(dlPlayTime, m_dlPcrBase);
        ulOffset = static_cast<uint32_t>(off);
        return kOk;
    }
    return kNoPcr;
}

uint32_t CTsSrcFilter::getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset)
{
    if (m_ulVideoPid == 0)
        return kNoVideoFrame;
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        const uint8_t* pPacket = pData + off;
        if (pid(pPacket) == m_ulVideoPid && payloadUnitStart(pPacket)) {
            ulOffset = static_cast<uint32_t>(off);
            return kOk;
        }
    }
    return kNoVideoFrame;
}

void CTsSrcFilter::parsePid(const uint8_t* pData, const int32_t& lLen)
{
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize) {
        const uint8_t* pPacket = pData + off;
        if (!hasSyncByte(pPacket))
            continue;
        const uint32_t ulPid = pid(pPacket);
        if (!hasPayload(pPacket) || ulPid == kNullPid) {
            TS_LOG(1, kErrGeneric, "[%s] The packet is NULL.", kParsePidFn);
            continue;
        }
        const bool bPat = ulPid == kPatPid;
        const bool bPmt = !bPat && ulPid == m_ulPmtPid;
        if (!bPat && !bPmt)
            continue;
        // A PMT section that starts in an earlier packet is not read from the
        // middle: its bytes would be taken for a section header.
        if (bPmt && !payloadUnitStart(pPacket))
            continue;

        uint32_t ulStart = payloadOffset(pPacket);
        if (payloadUnitStart(pPacket)) {
            if (ulStart >= uint32_t(kPacketSize))
                continue;
            ulStart += 1u + pPacket[ulStart];  // pointer_field
        }
        if (ulStart >= uint32_t(kPacketSize))
            continue;
        const uint8_t* pSection = pPacket + ulStart;
        const uint32_t ulRoom = kPacketSize - ulStart;

        if (bPat) {
            // program_map_PID of the first programme; program 0 names the network PID instead.
            if (ulRoom < kSectionHeaderSize)
                continue;
            const uint32_t ulSectionEnd = kSectionHeaderSize + length12(pSection + kSectionLengthAt);
            for (uint32_t e = kPatFirstProgramAt;
                 e + kPatEntrySize + kCrcSize <= ulSectionEnd && e + kPatEntrySize <= ulRoom; e += kPatEntrySize) {
                const uint32_t ulProgram = (uint32_t(pSection[e]) << 8) | pSection[e + 1];
                if (ulProgram != 0) {
                    m_ulPmtPid = pid13(pSection + e + 2);
                    break;
                }
            }
            continue;
        }

        if (ulRoom < kPmtFirstStreamAt || ulRoom < kPmtFirstStreamAt + length12(pSection + kPmtProgramInfoLengthAt)) {
            TS_LOG(1, kErrGeneric, "[%s] program_info_length oversize!", kParsePidFn);
            continue;
        }
        const uint32_t ulSectionLength = length12(pSection + kSectionLengthAt);
        if (ulSectionLength > ulRoom)
            TS_LOG(1, kErrGeneric, "[%s] section_length oversize!", kParsePidFn);
        // A section longer than the packet still names its first streams here.
        const uint32_t ulLimit = std::min(ulSectionLength, ulRoom);
        for (uint32_t e = kPmtFirstStreamAt + length12(pSection + kPmtProgramInfoLengthAt);
             e + kPmtStreamEntrySize <= ulLimit; e += kPmtStreamEntrySize + length12(pSection + e + 3)) {
            const uint8_t ucStreamType = pSection[e];
            if (isVideoStreamType(ucStreamType))
                m_ulVideoPid = pid13(pSection + e + 1);
            else if (!isKnownAudioStreamType(ucStreamType))
                TS_LOG(1, kErrGeneric, "[%s] unknown elementary_PID!", kParsePidFn);
        }
    }
}
