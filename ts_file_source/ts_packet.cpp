// The PAT and PMT rules of the filter, in pure functions over packets and
// sections in memory.

#include "ts_packet.h"

#include <algorithm>
#include <cstdint>

#include "ts_constants.h"

namespace ts {
namespace {

// Byte offsets within PSI sections, counted from table_id.
constexpr uint32_t kSectionLengthAt = 1;
constexpr uint32_t kSectionHeaderSize = 3;  // table_id and section_length
constexpr uint32_t kCrcSize = 4;
constexpr uint32_t kPatFirstProgramAt = 8;
constexpr uint32_t kPatEntrySize = 4;
constexpr uint32_t kPmtPcrPidAt = 8;
constexpr uint32_t kPmtProgramInfoLengthAt = 10;
constexpr uint32_t kPmtFirstStreamAt = 12;
constexpr uint32_t kPmtStreamEntrySize = 5;
constexpr uint32_t kPmtEsInfoLengthInEntry = 3;

// Unsigned copy of kPacketSize, so that comparing it with the uint32_t offsets below does not mix
// signed and unsigned values.
constexpr uint32_t kPacketBytes = uint32_t(kPacketSize);

}  // namespace

std::optional<uint32_t> firstPatPacket(const uint8_t* pBlock, int64_t dlLen)
{
    // The block must start on a packet boundary, since sync bytes are not checked here. A trailing
    // partial packet is left out: 400 bytes give the offsets 0 and 188 only.
    for (int64_t off = 0; off + kPacketSize <= dlLen; off += kPacketSize)
        if (pid(pBlock + off) == kPatPid)
            return static_cast<uint32_t>(off);
    return std::nullopt;
}

std::optional<uint32_t> firstPcrPacket(const uint8_t* pBlock, int64_t dlLen)
{
    for (int64_t off = 0; off + kPacketSize <= dlLen; off += kPacketSize)
        if (hasPcr(pBlock + off))
            return static_cast<uint32_t>(off);
    return std::nullopt;
}

std::optional<uint32_t> firstPcrPacketOfPid(const uint8_t* pBlock, int64_t dlLen, uint32_t ulPid)
{
    for (int64_t off = 0; off + kPacketSize <= dlLen; off += kPacketSize)
        if (hasPcr(pBlock + off) && pid(pBlock + off) == ulPid)
            return static_cast<uint32_t>(off);
    return std::nullopt;
}

void PcrPidRule::nameFromPmt(uint32_t ulPcrPid)
{
    // A repeated PMT with the same PID must leave m_bNamedCarriesPcr alone; clearing it would let
    // PCRs of other PIDs time the play again until the next one on the named PID.
    if (m_namedPid == ulPcrPid)
        return;
    m_namedPid = ulPcrPid;
    m_bNamedCarriesPcr = false;
}

void PcrPidRule::sawNamedPcr()
{
    // With no name yet, or with the null PID as the name, the flag stays false, so timingPid never
    // returns the null PID.
    m_bNamedCarriesPcr = m_namedPid.has_value() && *m_namedPid != kNullPid;
}

std::optional<uint32_t> PcrPidRule::timingPid() const
{
    if (m_bNamedCarriesPcr)
        return m_namedPid;
    return std::nullopt;
}

std::optional<uint32_t> PcrPidRule::firstTimingPcr(const uint8_t* pBlock, int64_t dlLen)
{
    if (!m_namedPid || *m_namedPid == kNullPid)
        return firstPcrPacket(pBlock, dlLen);
    const auto namedAt = firstPcrPacketOfPid(pBlock, dlLen, *m_namedPid);
    // Once the named PID is known to carry PCRs, a block without one yields nothing, even if other
    // PIDs have PCRs in it. Falling through then would mix two clocks.
    if (namedAt || m_bNamedCarriesPcr) {
        m_bNamedCarriesPcr = m_bNamedCarriesPcr || namedAt.has_value();
        return namedAt;
    }
    return firstPcrPacket(pBlock, dlLen);
}

std::optional<uint32_t> PcrPidRule::lastTimingPcr(const uint8_t* pRegion, int64_t dlLen)
{
    const bool bNamed = m_namedPid && *m_namedPid != kNullPid;
    std::optional<uint32_t> lastNamed;
    std::optional<uint32_t> lastAny;
    int64_t off = 0;
    for (;;) {
        uint32_t ulTriple = 0;
        // findSyncPos counts in int32_t, so the rest of a larger region is clamped before the
        // cast.
        const int64_t dlRest = std::min<int64_t>(dlLen - off, INT32_MAX);
        if (findSyncPos(pRegion + off, static_cast<int32_t>(dlRest), ulTriple) != kOk)
            break;
        // A triple found guarantees three whole packets from here, so each outer pass moves off
        // forward and the loop ends. When the rhythm breaks, off stays on the byte that is not a
        // sync byte, and the next search starts there.
        for (off += ulTriple; off + kPacketSize <= dlLen && hasSyncByte(pRegion + off); off += kPacketSize) {
            const uint8_t* pPacket = pRegion + off;
            if (!hasPcr(pPacket))
                continue;
            lastAny = static_cast<uint32_t>(off);
            if (bNamed && pid(pPacket) == *m_namedPid)
                lastNamed = lastAny;
        }
    }
    // A PCR on the named PID wins even when one of another PID lies later in the region.
    if (lastNamed || m_bNamedCarriesPcr) {
        m_bNamedCarriesPcr = m_bNamedCarriesPcr || lastNamed.has_value();
        return lastNamed;
    }
    return lastAny;
}

std::optional<uint32_t> sectionOffset(const uint8_t* pkt)
{
    uint32_t ulStart = payloadOffset(pkt);
    if (payloadUnitStart(pkt)) {
        // An adaptation field of length 183 puts the payload at 5 + 183 = 188, so this test must
        // come before pointer_field is read. The test is repeated below because pointer_field can
        // itself move the start past the packet.
        if (ulStart >= kPacketBytes)
            return std::nullopt;
        ulStart += 1u + pkt[ulStart];  // pointer_field
    }
    if (ulStart >= kPacketBytes)
        return std::nullopt;
    return ulStart;
}

uint32_t patEntryCount(const uint8_t* pSection, uint32_t ulRoom)
{
    if (ulRoom < kSectionHeaderSize)
        return 0;
    // This end includes the CRC. With section_length 13 it is 16, and the entry at 8 just fits, as
    // 8 + 4 + 4 = 16; with 17 there are two entries.
    const uint32_t ulSectionEnd = kSectionHeaderSize + length12(pSection + kSectionLengthAt);
    uint32_t ulCount = 0;
    for (uint32_t e = kPatFirstProgramAt; e + kPatEntrySize + kCrcSize <= ulSectionEnd && e + kPatEntrySize <= ulRoom;
         e += kPatEntrySize)
        ++ulCount;
    return ulCount;
}

PatEntry patEntry(const uint8_t* pSection, uint32_t ulIndex)
{
    // No bounds are checked here: ulIndex must be below patEntryCount for the same section.
    const uint8_t* pEntry = pSection + kPatFirstProgramAt + ulIndex * kPatEntrySize;
    PatEntry entry;
    entry.programNumber = (uint32_t(pEntry[0]) << 8) | pEntry[1];
    entry.pid = pid13(pEntry + 2);
    return entry;
}

std::optional<uint32_t> followedPmtPid(const uint8_t* pSection, uint32_t ulRoom)
{
    const uint32_t ulCount = patEntryCount(pSection, ulRoom);
    for (uint32_t i = 0; i < ulCount; ++i) {
        const PatEntry entry = patEntry(pSection, i);
        if (entry.programNumber != 0)
            return entry.pid;
    }
    return std::nullopt;
}

bool isVideoStreamType(uint32_t ulStreamType)
{
    switch (ulStreamType) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
    case 0x10:  // MPEG-4 Visual
    case 0x1B:  // H.264 / AVC
    case 0x24:  // H.265 / HEVC
    case 0x90:  // user private, used for video by some recorders
        return true;
    default:
        return false;
    }
}

bool isKnownAudioStreamType(uint32_t ulStreamType)
{
    return ulStreamType == 0x03 || ulStreamType == 0x04 || ulStreamType == 0x0F || ulStreamType == 0x80;
}

PmtView viewPmt(const uint8_t* pSection, uint32_t ulRoom)
{
    PmtView view;
    // The first test must stay first: it ensures that the bytes of program_info_length at 10 and
    // 11 lie within the room before the second test reads them.
    if (ulRoom < kPmtFirstStreamAt || ulRoom < kPmtFirstStreamAt + length12(pSection + kPmtProgramInfoLengthAt))
        return view;
    view.bProgramInfoFits = true;
    // The optional holds a value here, because ulRoom is at least 12 and pmtPcrPid needs only 10.
    view.ulPcrPid = *pmtPcrPid(pSection, ulRoom);
    const uint32_t ulSectionLength = length12(pSection + kSectionLengthAt);
    view.bLongerThanPacket = ulSectionLength > ulRoom;
    view.ulFirstStream = kPmtFirstStreamAt + length12(pSection + kPmtProgramInfoLengthAt);
    // section_length counts from after itself, so this end lies a byte into
    // the CRC of a well-formed section: no entry fits there.
    view.ulStreamsEnd = std::min(ulSectionLength, ulRoom);
    return view;
}

bool nextPmtStream(const uint8_t* pSection, const PmtView& view, uint32_t& ulCursor, PmtStream& stream)
{
    // Only the five fixed bytes must fit; an ES_info running past the end just makes the next call
    // return false. With section_length 23, enough room and no descriptors, entries are read at 12
    // and 17, and the cursor at 22 stops the walk since 27 > 23.
    if (!view.bProgramInfoFits || ulCursor + kPmtStreamEntrySize > view.ulStreamsEnd)
        return false;
    stream.ulStreamType = pSection[ulCursor];
    stream.ulPid = pid13(pSection + ulCursor + 1);
    ulCursor += kPmtStreamEntrySize + length12(pSection + ulCursor + kPmtEsInfoLengthInEntry);
    return true;
}

std::optional<uint32_t> pmtPcrPid(const uint8_t* pSection, uint32_t ulRoom)
{
    if (ulRoom < kPmtPcrPidAt + 2)
        return std::nullopt;
    return pid13(pSection + kPmtPcrPidAt);
}

std::optional<PmtStream> pmtVideoStream(const uint8_t* pSection, const PmtView& view)
{
    std::optional<PmtStream> video;
    uint32_t ulCursor = view.ulFirstStream;
    PmtStream stream;
    // The walk does not stop at a match, so a later video entry replaces an earlier one.
    while (nextPmtStream(pSection, view, ulCursor, stream))
        if (isVideoStreamType(stream.ulStreamType))
            video = stream;
    return video;
}

std::optional<uint32_t> pmtVideoPid(const uint8_t* pSection, const PmtView& view)
{
    const std::optional<PmtStream> video = pmtVideoStream(pSection, view);
    return video ? std::optional<uint32_t>(video->ulPid) : std::nullopt;
}

uint32_t findSyncPos(const uint8_t* pData, int32_t lCount, uint32_t& ulOffset)
{
    // Exactly three packets are not enough: k must lie below the count less the span, so at least
    // one byte has to follow the third packet.
    if (lCount <= kSyncTripleSpan)
        return kNoSyncTriple;
    const int32_t lEnd = lCount - kSyncTripleSpan;
    for (int32_t k = 0; k < lEnd; ++k) {
        // A payload byte can equal the sync byte by chance, so one match proves little; three at
        // packet distance are required.
        if (pData[k] == kSyncByte && pData[k + kPacketSize] == kSyncByte && pData[k + 2 * kPacketSize] == kSyncByte) {
            ulOffset = static_cast<uint32_t>(k);
            return kOk;
        }
    }
    ulOffset = 0;
    return kNoSyncTriple;
}

}  // namespace ts
