// Field readers for 188-byte transport stream packets and PSI sections.
// Each takes a whole packet and reads only inside it.
#pragma once

#include <cstdint>

#include "ts_constants.h"

namespace ts {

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

}  // namespace ts

namespace ts {

// Whether every whole packet of the block starts with the sync byte; the bytes
// of a trailing incomplete packet are not looked at.
inline bool allPacketsSynced(const uint8_t* pBlock, uint32_t ulLen)
{
    for (uint32_t off = 0; off + kPacketSize <= ulLen; off += kPacketSize)
        if (!hasSyncByte(pBlock + off))
            return false;
    return true;
}

}  // namespace ts
