// Packet-level rewrites of recordings: clock shifts, joins, a two-programme
// multiplex and junk between packets.

#include "clock_fixtures.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace clockfx {
namespace {

// One hour on the PCR base clock, used by joinParts to set the parts of a forward jump apart.
constexpr uint64_t kHourTicks = 3600 * 1000 * tsw::kTicksPerMs;

// Tests the upper bit of the two-bit adaptation field control, which is set both for an adaptation
// field alone and for one followed by payload.
bool hasAdaptation(const uint8_t* packet)
{
    return (packet[3] & 0x20) != 0;
}

// The PID has 13 bits, and the mask removes the three flags above them: bytes 0x41 0x00 give
// 0x100.
uint16_t pidOf(const uint8_t* packet)
{
    return uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
}

uint64_t shifted(uint64_t base, int64_t ticks)
{
    const auto modulus = int64_t(tsw::kPcrBaseModulus);
    // The remainder in C++ takes the sign of the dividend, so the modulus is added before the
    // second reduction. Base 10 moved by -30 gives -20, then modulus - 20, which is the clock
    // wrapped backwards.
    return uint64_t(((int64_t(base) + ticks) % modulus + modulus) % modulus);
}

// A PTS or DTS field of a PES header: 4 bits of prefix, then 33 bits in three
// parts, each followed by a marker bit.
uint64_t readTimestamp(const uint8_t* p)
{
    // The masks drop the prefix and the marker bits, leaving bits 32-30, 29-22, 21-15, 14-7 and
    // 6-0 from the five bytes in turn.
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

void writeTimestamp(uint8_t* p, uint64_t value)
{
    // The prefix and marker already in the first byte are kept, while the other two markers are
    // set to 1. The value 90000 ends in the bytes 0x05 0xBF 0x21, which readTimestamp turns back
    // into 65536 + 24448 + 16 = 90000.
    p[0] = uint8_t((p[0] & 0xF1) | ((value >> 29) & 0x0E));
    p[1] = uint8_t(value >> 22);
    p[2] = uint8_t(((value >> 14) & 0xFE) | 0x01);
    p[3] = uint8_t(value >> 7);
    p[4] = uint8_t(((value << 1) & 0xFE) | 0x01);
}

void shiftPesTimestamps(uint8_t* packet, int64_t ticks)
{
    // A PES header can only begin in a packet that has the payload start flag and a payload.
    // Others are left alone.
    if ((packet[1] & 0x40) == 0 || (packet[3] & 0x10) == 0)
        return;
    // The payload follows the 4-byte header, or the adaptation field's length byte and the bytes
    // it counts: a length of 7 puts the payload at 12.
    const size_t start = hasAdaptation(packet) ? size_t(5) + packet[4] : 4;
    // start code, stream_id, length, two flag bytes, header length, PTS, DTS
    if (start + 19 > tsw::kPacketSize)
        return;
    // Table sections set the payload start flag too, so the 00 00 01 start code is what separates
    // PES headers from them.
    uint8_t* pes = packet + start;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
        return;
    // The top two bits are 2 for a PTS alone and 3 for a PTS followed by a DTS. Each timestamp
    // takes five bytes, hence the offsets 9 and 14.
    const uint8_t flags = pes[7] >> 6;
    if (flags & 0x2)
        writeTimestamp(pes + 9, shifted(readTimestamp(pes + 9), ticks));
    if (flags == 0x3)
        writeTimestamp(pes + 14, shifted(readTimestamp(pes + 14), ticks));
}

// Replaces the base of a PCR the packet already has and keeps its extension. It writes at the
// fixed PCR position, after the header, the length byte and the flags byte, and does not create an
// adaptation field, so callers check readPcr first.
void writePcrBase(uint8_t* packet, uint64_t base)
{
    const std::optional<tsw::Pcr> old = tsw::readPcr(packet);
    const auto bytes = tsw::encodePcr(tsw::Pcr{base, old ? old->extension : uint16_t(0)});
    std::copy(bytes.begin(), bytes.end(), packet + 6);
}

// Division drops an incomplete packet at the end, so the loops built on this count stay within the
// buffer.
size_t packetCount(const Bytes& stream)
{
    return stream.size() / tsw::kPacketSize;
}

}  // namespace

// Takes PCRs from whatever PID they are on, so the result describes one clock only if the stream
// carries one. A count of 0 means the other fields were not filled.
PcrSpan pcrSpan(const Bytes& stream)
{
    PcrSpan span;
    for (size_t i = 0; i < packetCount(stream); ++i) {
        const uint8_t* packet = stream.data() + i * tsw::kPacketSize;
        const auto pcr = tsw::readPcr(packet);
        if (!pcr)
            continue;
        // The old count is compared, so the first PCR fills both ends of the span and later ones
        // move only the last.
        if (span.count++ == 0) {
            span.firstOffset = i * tsw::kPacketSize;
            span.firstBase = pcr->base;
        }
        span.lastOffset = i * tsw::kPacketSize;
        span.lastBase = pcr->base;
    }
    return span;
}

// PCRs and PES timestamps move by the same amount, which keeps their distance and so the timing of
// the decoder. The stream must begin on a packet boundary.
void shiftClock(Bytes& stream, int64_t ticks)
{
    for (size_t i = 0; i < packetCount(stream); ++i) {
        uint8_t* packet = stream.data() + i * tsw::kPacketSize;
        if (const auto pcr = tsw::readPcr(packet))
            writePcrBase(packet, shifted(pcr->base, ticks));
        shiftPesTimestamps(packet, ticks);
    }
}

void flagFirstPcr(Bytes& stream)
{
    const PcrSpan span = pcrSpan(stream);
    if (span.count == 0)
        throw std::invalid_argument("flagFirstPcr: the stream has no PCR");
    // Byte 5 holds the adaptation field flags, and its top bit is the discontinuity indicator. The
    // byte is sure to exist because this packet carries a PCR.
    stream[span.firstOffset + 5] |= 0x80;
}

Bytes joinParts(const std::vector<Bytes>& parts, const JoinRecipe& recipe)
{
    Bytes out;
    uint64_t previousFirst = 0;
    uint64_t previousLast = 0;
    uint64_t previousTicks = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        Bytes part = parts[i];
        const PcrSpan span = pcrSpan(part);
        if (span.count < 2)
            throw std::invalid_argument("joinParts: every part needs two PCRs");
        // The part's first PCR goes to `first`; unset keeps it where it is.
        std::optional<uint64_t> first;
        // The average PCR spacing: n PCRs have n - 1 gaps, which is why fewer than two are refused
        // above.
        const uint64_t interval = span.ticks() / (span.count - 1);
        switch (recipe.join) {
        case Join::kReset:
            break;
        case Join::kForwardJump:
            // Counted from each part's own first PCR, so copies of one recording start at 0, 1, 2
            // hours past the original base.
            first = shifted(span.firstBase, int64_t(i * kHourTicks));
            break;
        case Join::kOverlap:
            // Starts half-way through the previous part's span. After a part running from 1000 to
            // 1600 the next begins at 1300, so the clock steps back by 300.
            if (i > 0)
                first = shifted(previousFirst, int64_t(previousTicks / 2));
            break;
        case Join::kAcrossWrap:
            // The first part starts so that the clock wraps half-way through
            // the whole; each later part runs on one PCR interval after the last.
            if (i == 0) {
                // Two parts of 600 ticks with an interval of 40 make 1280, so the first starts 640
                // before the modulus and ends 40 before it. The second then begins exactly at 0.
                uint64_t whole = 0;
                for (const Bytes& p : parts)
                    whole += pcrSpan(p).ticks() + interval;
                first = shifted(tsw::kPcrBaseModulus - whole / 2, 0);
            } else {
                first = shifted(previousLast, int64_t(interval));
            }
            break;
        }
        // The difference may be negative, and shifted wraps the result in either direction.
        if (first)
            shiftClock(part, int64_t(*first) - int64_t(span.firstBase));
        if (recipe.discontinuityFlag && i > 0)
            flagFirstPcr(part);
        // Measured again after the move, since the next part is placed relative to where this one
        // ended up.
        const PcrSpan placed = pcrSpan(part);
        previousFirst = placed.firstBase;
        previousLast = placed.lastBase;
        previousTicks = placed.ticks();
        // An incomplete last packet is cut off, or every later part would be out of packet
        // alignment.
        tsw::append(out, Bytes(part.begin(), part.begin() + std::ptrdiff_t(packetCount(part) * tsw::kPacketSize)));
    }
    return out;
}

// The number given counts repeats after the original, so 0 yields the recording once and 2 yields
// it three times.
Bytes joinCopies(const Bytes& recording, size_t copies, const JoinRecipe& recipe)
{
    return joinParts(std::vector<Bytes>(copies + 1, recording), recipe);
}

Bytes multiplexTwo(const Bytes& first, uint16_t firstProgram, uint16_t firstPmtPid, const Bytes& second,
                   uint16_t secondProgram, uint16_t secondPmtPid)
{
    // One PAT naming both programmes replaces those of the inputs. All other packets are copied
    // with their PIDs unchanged, so the two inputs must not share any.
    tsw::PatRecipe pat;
    pat.programs = {{firstProgram, firstPmtPid}, {secondProgram, secondPmtPid}};
    const Bytes patSection = tsw::patSection(pat);
    uint8_t patCounter = 0;
    const size_t firstPackets = packetCount(first);
    const size_t secondPackets = packetCount(second);
    Bytes out;
    size_t a = 0;
    size_t b = 0;
    // Progress is compared by cross-multiplying, which avoids fractions. With 100 and 300 packets
    // the output repeats one packet of the first and three of the second.
    while (a < firstPackets || b < secondPackets) {
        // The one that lags its share of the output goes next.
        const bool takeFirst = b >= secondPackets || (a < firstPackets && a * secondPackets <= b * firstPackets);
        const uint8_t* packet =
            takeFirst ? first.data() + a++ * tsw::kPacketSize : second.data() + b++ * tsw::kPacketSize;
        if (pidOf(packet) != tsw::kPatPid) {
            out.insert(out.end(), packet, packet + tsw::kPacketSize);
            continue;
        }
        // The joint PAT appears where the first input had a PAT packet. Those of the second are
        // dropped, so tables are not sent twice as often.
        if (takeFirst)
            tsw::append(out, tsw::sectionPackets(tsw::kPatPid, patSection, patCounter));
    }
    return out;
}

// Junk follows each full group of everyPackets packets, which must not be 0: with 3, a stream of 7
// gets it after the third and the sixth. The same seed gives the same lengths.
Bytes withJunk(const Bytes& stream, size_t everyPackets, uint32_t seed)
{
    constexpr size_t kShortest = 12;
    constexpr size_t kLongest = 169;
    Bytes out;
    uint32_t state = seed;
    for (size_t i = 0; i < packetCount(stream); ++i) {
        out.insert(out.end(), stream.begin() + std::ptrdiff_t(i * tsw::kPacketSize),
                   stream.begin() + std::ptrdiff_t((i + 1) * tsw::kPacketSize));
        if ((i + 1) % everyPackets != 0)
            continue;
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so they are shifted out. The remainder
        // runs from 0 to 157, giving lengths from 12 to 169.
        const size_t length = kShortest + (state >> 8) % (kLongest - kShortest + 1);
        tsw::append(out, tsw::garbage(length, state));
    }
    return out;
}

}  // namespace clockfx
