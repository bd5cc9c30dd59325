// The pieces a move to a key picture is made of, over packets in a buffer:
// where its delivery starts (the PAT right before the picture, if one stands
// there), the programme's latest tables to send first where none does, and
// when the picture has gone out whole, both fields of a field-coded one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "ts_packet.h"
#include "ts_picture.h"

namespace ts {

// The PTS of a PES that starts in the packet; nothing when the packet starts
// none or its header carries none within the packet.
std::optional<int64_t> pesPts(const uint8_t* pkt);

// The packet that starts the PES of a picture two decodable fields make
// follows the first by one field period: 20 ms at 50 Hz, 16.7 ms at 60 Hz.
// A picture PES that follows the key picture by up to this much is taken for
// its second field.
constexpr int64_t kSecondFieldTicks = 25 * kPcrTicksPerMs;

// The PAT packet that stands right before the picture starting at
// ulPicture: the last PAT among the whole packets before it back to the
// previous PES start of the picture's PID, which bounds the search. Nothing
// when none stands there within the block.
std::optional<uint32_t> patBeforePicture(const uint8_t* pBlock, uint32_t ulPicture);

// The first packet at or after ulFrom of the block that starts a
// random-access picture of the PID. undecidedAt, when set, is the first
// picture start before it whose answer needs bytes past the block: a caller
// reads on from there to judge it.
struct PictureSearch
{
    std::optional<uint32_t> picture;
    std::optional<uint32_t> undecidedAt;
};
PictureSearch firstRandomAccessPicture(const uint8_t* pBlock, int64_t dlLen, uint32_t ulFrom, uint32_t ulVideoPid,
                                       VideoCodec codec);

// Copies of the latest PAT packet and of the packets of the latest whole PMT
// section of the followed programme, in the order they came, so that a move
// that starts at a picture with no PAT before it can hand the host's
// demultiplexer its tables first. The copies are the file's bytes, unchanged.
class ProgrammeTables
{
public:
    static constexpr uint32_t kMaxPmtPackets = 6;  // a PMT section is at most 1024 bytes

    // Takes a packet read from the file: PAT packets, and those of the PMT
    // the latest PAT names, or of ulPmtPid while none does (a section from its
    // first packet on).
    void learn(const uint8_t* pkt, uint32_t ulPmtPid);
    // The PID whose packets learn takes for the PMT, given the caller's.
    uint32_t pmtPidFor(uint32_t ulPmtPid) const { return m_namedPmtPid.value_or(ulPmtPid); }
    void forget() { *this = ProgrammeTables{}; }
    // A PAT and a whole PMT section are held.
    bool complete() const { return m_bPat && m_ulPmtPackets != 0; }
    // The PAT packet, then the PMT section's packets: what the first block of
    // such a move delivers.
    uint32_t copyTo(uint8_t* pOut, uint32_t ulRoom) const;
    uint32_t size() const { return complete() ? (1 + m_ulPmtPackets) * uint32_t(kPacketSize) : 0; }

private:
    std::array<uint8_t, kPacketSize> m_pat{};
    bool m_bPat = false;
    std::array<uint8_t, kMaxPmtPackets * kPacketSize> m_pmt{};
    uint32_t m_ulPmtPackets = 0;            // of the last whole section; 0 none
    uint32_t m_ulHeldPmtPid = 0;            // the PID of that section
    std::optional<uint32_t> m_namedPmtPid;  // the PMT PID the held PAT names
    // The section being collected: its packets so far and the bytes it still needs.
    std::array<uint8_t, kMaxPmtPackets * kPacketSize> m_pending{};
    uint32_t m_ulPendingPackets = 0;
    int64_t m_dlPendingNeed = -1;  // -1 none under way
};

// Tells when the key picture of a move has gone out whole: at the next PES
// start of the video PID that is not its second field.
class KeyPictureEnd
{
public:
    // A move starts; its blocks follow, from the move's start.
    void start() { *this = KeyPictureEnd{}; }
    // Looks at the whole packets of a block that went out; the offset of the
    // packet that completes the picture (the next picture's first), when it is
    // in this block.
    std::optional<uint32_t> observe(const uint8_t* pBlock, uint32_t ulLen, uint32_t ulVideoPid);
    bool complete() const { return m_bComplete; }

private:
    bool m_bPictureSeen = false;
    std::optional<int64_t> m_keyPts;
    bool m_bSecondFieldSeen = false;
    bool m_bComplete = false;
};

}  // namespace ts
