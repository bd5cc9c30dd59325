// Readers for 188-byte transport stream packets and the PAT and PMT sections
// they carry, shared by the filter, the host's probe and the benchmarks, so
// that all three read a stream by the same rules. Each takes a whole packet
// (or a section with the bytes left of its packet) and reads only inside it.
#pragma once

#include <cstdint>
#include <optional>

namespace ts {

// ---- units of the stream

constexpr int32_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint32_t kPatPid = 0x0000;
constexpr uint32_t kNullPid = 0x1FFF;

constexpr int64_t kPcrModulus = int64_t{1} << 33;  // the 33-bit PCR base wraps here
constexpr int64_t kPcrTicksPerMs = 90;
constexpr int64_t kPlayTimePeriod = kPcrModulus / kPcrTicksPerMs;  // 95443717 ms: the PCR base's period
static_assert(kPlayTimePeriod == 95443717, "the play time wraps where the PCR base does");

// PCR ticks from one base to a later one, across a wrap; both lie in [0, kPcrModulus).
constexpr int64_t pcrDistance(int64_t from, int64_t to)
{
    return (to + kPcrModulus - from) % kPcrModulus;
}

// ---- packets

inline bool hasSyncByte(const uint8_t* pkt)
{
    return pkt[0] == kSyncByte;
}

// payload_unit_start_indicator (1 bit)
inline bool payloadUnitStart(const uint8_t* pkt)
{
    return (pkt[1] & 0x40) != 0;
}

// PID (13 bits)
inline uint32_t pid(const uint8_t* pkt)
{
    return (uint32_t(pkt[1] & 0x1F) << 8) | pkt[2];
}

// transport_scrambling_control (2 bits) is not 0: the payload is scrambled
inline bool scrambled(const uint8_t* pkt)
{
    return (pkt[3] & 0xC0) != 0;
}

// adaptation_field_control, high bit: an adaptation field follows the header
inline bool hasAdaptationField(const uint8_t* pkt)
{
    return (pkt[3] & 0x20) != 0;
}

// adaptation_field_control, low bit: the packet carries payload
inline bool hasPayload(const uint8_t* pkt)
{
    return (pkt[3] & 0x10) != 0;
}

// adaptation_field_length (8 bits); meaningful only with hasAdaptationField
inline uint32_t adaptationFieldLength(const uint8_t* pkt)
{
    return pkt[4];
}

// PCR_flag of an adaptation field long enough to hold the PCR (flags byte plus 6 bytes)
inline bool hasPcr(const uint8_t* pkt)
{
    return hasAdaptationField(pkt) && adaptationFieldLength(pkt) >= 7 && (pkt[5] & 0x10) != 0;
}

// discontinuity_indicator: the clock or the continuity counter restarts here
inline bool discontinuityIndicator(const uint8_t* pkt)
{
    return hasAdaptationField(pkt) && adaptationFieldLength(pkt) >= 1 && (pkt[5] & 0x80) != 0;
}

// program_clock_reference_base (33 bits, 90 kHz); meaningful only with hasPcr
inline int64_t pcrBase(const uint8_t* pkt)
{
    return (int64_t(pkt[6]) << 25) | (int64_t(pkt[7]) << 17) | (int64_t(pkt[8]) << 9) | (int64_t(pkt[9]) << 1) |
           (int64_t(pkt[10]) >> 7);
}

// Offset of the first payload byte: after the header and the adaptation field.
// May be kPacketSize or more when the adaptation field claims the whole packet.
inline uint32_t payloadOffset(const uint8_t* pkt)
{
    return hasAdaptationField(pkt) ? 5 + adaptationFieldLength(pkt) : 4;
}

// 12-bit length fields of PSI sections (section_length, program_info_length, ES_info_length)
inline uint32_t length12(const uint8_t* p)
{
    return (uint32_t(p[0] & 0x0F) << 8) | p[1];
}

// 13-bit PID fields of PSI sections (program_map_PID, elementary_PID)
inline uint32_t pid13(const uint8_t* p)
{
    return (uint32_t(p[0] & 0x1F) << 8) | p[1];
}

// Whether every whole packet of the block starts with the sync byte; the bytes
// of a trailing incomplete packet are not looked at.
inline bool allPacketsSynced(const uint8_t* pBlock, uint32_t ulLen)
{
    for (uint32_t off = 0; off + kPacketSize <= ulLen; off += kPacketSize)
        if (!hasSyncByte(pBlock + off))
            return false;
    return true;
}

// Offset of the first k below (count - 564) with sync bytes at k, k+188 and
// k+376: 0 and the offset, or 14498 (and offset 0) when there is none.
uint32_t findSyncPos(const uint8_t* pData, int32_t lCount, uint32_t& ulOffset);

// Offsets of the first PAT packet and of the first packet with a PCR (of any
// PID) among the whole packets of a block; nothing when there is none.
std::optional<uint32_t> firstPatPacket(const uint8_t* pBlock, int64_t dlLen);
std::optional<uint32_t> firstPcrPacket(const uint8_t* pBlock, int64_t dlLen);

// Where the filter reads a section in a packet of a PSI PID: after the header
// and the adaptation field and, in a packet that starts a section, after the
// pointer_field; in any other packet right at the payload. Nothing when that
// lies outside the packet.
std::optional<uint32_t> sectionOffset(const uint8_t* pkt);

// ---- PAT

struct PatEntry
{
    uint32_t programNumber = 0;  // 0: the entry names the network PID (NIT)
    uint32_t pid = 0;            // program_map_PID, or network_PID for program 0
};

// Entries of a PAT section of which ulRoom bytes lie in the packet: those that
// end before the CRC and within the packet.
uint32_t patEntryCount(const uint8_t* pSection, uint32_t ulRoom);
PatEntry patEntry(const uint8_t* pSection, uint32_t ulIndex);

// The PMT PID the filter follows: that of the first programme whose
// program_number is not 0. Nothing when the section names none.
std::optional<uint32_t> followedPmtPid(const uint8_t* pSection, uint32_t ulRoom);

// ---- PMT

// The stream types the filter takes as video, and the audio types it knows.
bool isVideoStreamType(uint32_t ulStreamType);
bool isKnownAudioStreamType(uint32_t ulStreamType);

// The part of a PMT section that lies in its first packet, as the filter reads it.
struct PmtView
{
    // program_info ends inside the packet; when false nothing else is read.
    bool bProgramInfoFits = false;
    // section_length is larger than the room in the packet: the streams
    // listed in later packets are never read.
    bool bLongerThanPacket = false;
    uint32_t ulPcrPid = 0;
    uint32_t ulFirstStream = 0;  // section offset of the first stream entry
    uint32_t ulStreamsEnd = 0;   // entries must end at or before this offset
};

struct PmtStream
{
    uint32_t ulStreamType = 0;
    uint32_t ulPid = 0;  // elementary_PID
};

PmtView viewPmt(const uint8_t* pSection, uint32_t ulRoom);

// Reads the entry at ulCursor (start at view.ulFirstStream) and moves the
// cursor past it and its ES_info; false when no further entry fits.
bool nextPmtStream(const uint8_t* pSection, const PmtView& view, uint32_t& ulCursor, PmtStream& stream);

// PCR_PID of a PMT section: the PID whose PCRs time the programme, 0x1FFF when
// it names none. Nothing when the field does not lie in the packet.
std::optional<uint32_t> pmtPcrPid(const uint8_t* pSection, uint32_t ulRoom);

// Which PCRs time the play. Until the followed programme's PMT names a PCR PID
// and a PCR has come on it, any PCR serves; from then on only that PID's. So a
// multiplex is timed by the followed programme's clock alone, and a PMT that
// names 0x1FFF, or a PID without PCRs, leaves the play timed as before.
class PcrPidRule
{
public:
    // The followed programme's PMT named this PCR_PID; a new name forgets
    // whether the old one carried PCRs.
    void nameFromPmt(uint32_t ulPcrPid);
    // A PCR was seen on the named PID: from now on only that PID's count.
    void sawNamedPcr();
    // The PID the followed programme's PMT named, 0x1FFF included; nothing before.
    std::optional<uint32_t> namedPid() const { return m_namedPid; }
    // The PID whose PCRs alone count; nothing while any PCR serves.
    std::optional<uint32_t> timingPid() const;
    // Offset of the first PCR among the whole packets of a block that times the
    // play. Before the named PID is known to carry PCRs, a PCR on it is taken
    // over an earlier one of another PID, and from then on only that PID counts.
    std::optional<uint32_t> firstTimingPcr(const uint8_t* pBlock, int64_t dlLen);
    // Offset of the last PCR that times the play in a region of any alignment,
    // as a backward search wants it: the region's packets are walked forwards
    // from its first sync triple, resynchronising at the next triple after
    // bytes that break the 188-byte rhythm, as normal play does over junk.
    // The same preference and learning as firstTimingPcr.
    std::optional<uint32_t> lastTimingPcr(const uint8_t* pRegion, int64_t dlLen);

private:
    std::optional<uint32_t> m_namedPid;
    bool m_bNamedCarriesPcr = false;
};

// The first packet with a PCR on that PID; nothing when the block has none.
std::optional<uint32_t> firstPcrPacketOfPid(const uint8_t* pBlock, int64_t dlLen, uint32_t ulPid);

// The video stream the filter follows: the last stream of a video type, with
// the stream_type that tells its codec. Nothing when the section lists none.
std::optional<PmtStream> pmtVideoStream(const uint8_t* pSection, const PmtView& view);

// The video PID the filter learns from the section: that of pmtVideoStream.
// Nothing when the section lists none (the filter then keeps the one it had).
std::optional<uint32_t> pmtVideoPid(const uint8_t* pSection, const PmtView& view);

}  // namespace ts
