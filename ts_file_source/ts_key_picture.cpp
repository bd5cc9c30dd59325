/*
 * Finds pictures and programme tables by walking buffers packet by packet, without any file
 * access. The searches are stateless and answer with offsets into the caller's block, while
 * ProgrammeTables and KeyPictureEnd carry their state from one call to the next, so packets must
 * reach them in stream order. A PES start on the video PID is the common landmark: it begins a
 * candidate picture, bounds the search back for a PAT and marks where a delivered picture ends.
 */
#include "ts_key_picture.h"

#include <algorithm>

#include "ts_constants.h"

namespace ts {

namespace {

constexpr uint32_t kPesPtsEnd = 14;  // the PTS ends at byte 14 of the PES header
constexpr uint32_t kSectionHeader = 3;

// A packet that starts a PES of this PID.
bool startsPesOf(const uint8_t* pkt, uint32_t ulPid)
{
    return hasSyncByte(pkt) && pid(pkt) == ulPid && payloadUnitStart(pkt);
}

// Bytes a section starting in this packet takes from its pointer_field on:
// the pointer_field, the bytes it skips, the header and section_length.
std::optional<uint32_t> sectionSpan(const uint8_t* pkt)
{
    const std::optional<uint32_t> at = sectionOffset(pkt);
    if (!at || *at + kSectionHeader > uint32_t(kPacketSize))
        return std::nullopt;
    // With a pointer_field of 0 and a section_length of 18 this gives 1 + 3 + 18 = 22 bytes.
    return *at - payloadOffset(pkt) + kSectionHeader + length12(pkt + *at + 1);
}

}  // namespace

std::optional<int64_t> pesPts(const uint8_t* pkt)
{
    if (!hasSyncByte(pkt) || !payloadUnitStart(pkt) || !hasPayload(pkt))
        return std::nullopt;
    const uint32_t ulAt = payloadOffset(pkt);
    if (ulAt + kPesPtsEnd > uint32_t(kPacketSize))
        return std::nullopt;
    const uint8_t* p = pkt + ulAt;
    // Requires the start code 00 00 01, the marker bits 10 at the top of byte 6 and the PTS flag
    // in byte 7; without them the bytes at 9 to 13 are no PTS.
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xC0) != 0x80 || (p[7] & 0x80) == 0)
        return std::nullopt;
    // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the masks and
    // the last shift drop. Bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000.
    return (int64_t(p[9] & 0x0E) << 29) | (int64_t(p[10]) << 22) | (int64_t(p[11] & 0xFE) << 14) |
           (int64_t(p[12]) << 7) | (int64_t(p[13]) >> 1);
}

std::optional<uint32_t> patBeforePicture(const uint8_t* pBlock, uint32_t ulPicture)
{
    const uint32_t ulVideoPid = pid(pBlock + ulPicture);
    // Steps back before looking, so the picture's own packet is not tested, and the condition
    // keeps the unsigned offset from wrapping below zero.
    for (uint32_t off = ulPicture; off >= uint32_t(kPacketSize);) {
        off -= kPacketSize;
        const uint8_t* pkt = pBlock + off;
        if (!hasSyncByte(pkt))
            continue;
        if (pid(pkt) == kPatPid)
            return off;
        if (startsPesOf(pkt, ulVideoPid))
            return std::nullopt;
    }
    return std::nullopt;
}

PictureSearch firstRandomAccessPicture(const uint8_t* pBlock, int64_t dlLen, uint32_t ulFrom, uint32_t ulVideoPid,
                                       VideoCodec codec)
{
    PictureSearch found;
    for (int64_t off = ulFrom; off + kPacketSize <= dlLen; off += kPacketSize) {
        if (!startsPesOf(pBlock + off, ulVideoPid))
            continue;
        const PictureStart answer = pictureStart(pBlock, dlLen, uint32_t(off), codec);
        if (answer == PictureStart::kRandomAccess) {
            found.picture = uint32_t(off);
            return found;
        }
        // An undecided start does not stop the scan; the earliest is kept, so both offsets can
        // come back set.
        if (answer == PictureStart::kUndecided && !found.undecidedAt)
            found.undecidedAt = uint32_t(off);
    }
    return found;
}

void ProgrammeTables::learn(const uint8_t* pkt, uint32_t ulPmtPid)
{
    if (!hasSyncByte(pkt) || !hasPayload(pkt))
        return;
    const uint32_t ulPid = pid(pkt);
    if (ulPid == kPatPid && payloadUnitStart(pkt)) {
        std::copy(pkt, pkt + kPacketSize, m_pat.begin());
        m_bPat = true;
        // A PAT that names another PMT than the one held makes it stale: the
        // copies hold a PAT and the PMT it names.
        const std::optional<uint32_t> sectionAt = sectionOffset(pkt);
        m_namedPmtPid = sectionAt ? followedPmtPid(pkt + *sectionAt, kPacketSize - *sectionAt) : std::nullopt;
        if (m_namedPmtPid && *m_namedPmtPid != m_ulHeldPmtPid) {
            // Zero packets make complete() false until a section from the newly named PID is
            // whole; the one being collected is dropped too.
            m_ulPmtPackets = 0;
            m_dlPendingNeed = -1;
        }
        return;
    }
    // A wanted PID equal to the PAT's means that no PMT PID is known yet.
    const uint32_t ulWanted = pmtPidFor(ulPmtPid);
    if (ulPid != ulWanted || ulWanted == kPatPid)
        return;
    if (payloadUnitStart(pkt)) {
        const std::optional<uint32_t> span = sectionSpan(pkt);
        m_ulPendingPackets = 0;
        m_dlPendingNeed = span ? int64_t(*span) : -1;
    }
    // Continuation packets with no section under way are ignored, and a section that would outgrow
    // the buffer is abandoned before the copy could write past it.
    if (m_dlPendingNeed < 0 || m_ulPendingPackets == kMaxPmtPackets) {
        m_dlPendingNeed = -1;
        return;
    }
    std::copy(pkt, pkt + kPacketSize, m_pending.begin() + m_ulPendingPackets * kPacketSize);
    ++m_ulPendingPackets;
    // Only payload bytes count towards the need. With 184 of them per packet, a span of 300 leaves
    // 116 after the first packet and -68 after the second, which completes it.
    m_dlPendingNeed -= int64_t(kPacketSize) - int64_t(std::min<uint32_t>(payloadOffset(pkt), kPacketSize));
    if (m_dlPendingNeed <= 0) {
        // Replaced only by a whole section, so copyTo cannot hand out a half-collected one.
        m_pmt = m_pending;
        m_ulPmtPackets = m_ulPendingPackets;
        m_ulHeldPmtPid = ulPid;
        m_dlPendingNeed = -1;
    }
}

uint32_t ProgrammeTables::copyTo(uint8_t* pOut, uint32_t ulRoom) const
{
    // All or nothing: with too little room, nothing is written.
    if (!complete() || ulRoom < size())
        return 0;
    std::copy(m_pat.begin(), m_pat.end(), pOut);
    std::copy(m_pmt.begin(), m_pmt.begin() + m_ulPmtPackets * kPacketSize, pOut + kPacketSize);
    return size();
}

std::optional<uint32_t> KeyPictureEnd::observe(const uint8_t* pBlock, uint32_t ulLen, uint32_t ulVideoPid)
{
    for (uint32_t off = 0; off + kPacketSize <= ulLen && !m_bComplete; off += kPacketSize) {
        const uint8_t* pkt = pBlock + off;
        if (!startsPesOf(pkt, ulVideoPid))
            continue;
        const std::optional<int64_t> pts = pesPts(pkt);
        if (!m_bPictureSeen) {
            m_bPictureSeen = true;
            m_keyPts = pts;
            continue;
        }
        // At 90 ticks per millisecond the limit is 2250. After a key PTS of 90000, a start at
        // 91800 is the second field, while one at 93600 ends the picture. A missing or equal PTS
        // ends it too, as does any further start once a second field was seen.
        const bool bSecondField = !m_bSecondFieldSeen && pts && m_keyPts && pcrDistance(*m_keyPts, *pts) > 0 &&
                                  pcrDistance(*m_keyPts, *pts) <= kSecondFieldTicks;
        if (bSecondField) {
            m_bSecondFieldSeen = true;
            continue;
        }
        m_bComplete = true;
        return off;
    }
    return std::nullopt;
}

}  // namespace ts
