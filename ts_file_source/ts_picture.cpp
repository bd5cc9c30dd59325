#include "ts_picture.h"

#include <array>
#include <optional>

#include "ts_packet.h"

namespace ts {

namespace {

// The payload of one PES as far as a decision reads it.
struct PesBytes
{
    std::array<uint8_t, kPictureScanBytes> bytes{};
    uint32_t ulSize = 0;
    // The PES ends within what was read: the next PES of the PID starts, so
    // a picture not found is not there.
    bool bWhole = false;
};

// Appends the payload of one packet, as much as fits.
void appendPayload(PesBytes& pes, const uint8_t* pkt)
{
    const uint32_t ulFrom = payloadOffset(pkt);
    for (uint32_t i = ulFrom; i < uint32_t(kPacketSize) && pes.ulSize < pes.bytes.size(); ++i)
        pes.bytes[pes.ulSize++] = pkt[i];
}

// Collects the payload of the PES starting in the packet at ulOffset: that
// packet's and that of the following packets of its PID, up to the next
// payload_unit_start of the PID, the end of the block or the scan bound.
void collectPes(PesBytes& pes, const uint8_t* pBlock, int64_t dlLen, uint32_t ulOffset)
{
    const uint32_t ulPid = pid(pBlock + ulOffset);
    appendPayload(pes, pBlock + ulOffset);
    for (int64_t off = int64_t(ulOffset) + kPacketSize; off + kPacketSize <= dlLen && pes.ulSize < pes.bytes.size();
         off += kPacketSize) {
        const uint8_t* pkt = pBlock + off;
        if (!hasSyncByte(pkt) || pid(pkt) != ulPid)
            continue;
        if (payloadUnitStart(pkt)) {
            pes.bWhole = true;
            return;
        }
        if (hasPayload(pkt) && !scrambled(pkt))
            appendPayload(pes, pkt);
    }
}

constexpr uint32_t kNoStartCode = ~uint32_t{0};

// Offset of the first start code prefix (00 00 01) at or after ulFrom whose
// prefix lies within the bytes read; kNoStartCode when there is none.
uint32_t nextStartCode(const PesBytes& pes, uint32_t ulFrom)
{
    for (uint32_t i = ulFrom; i + 3 <= pes.ulSize; ++i)
        if (pes.bytes[i] == 0 && pes.bytes[i + 1] == 0 && pes.bytes[i + 2] == 1)
            return i;
    return kNoStartCode;
}

// What to answer when the elementary stream read ends before a picture's type.
PictureStart outOfBytes(const PesBytes& pes)
{
    return pes.bWhole ? PictureStart::kNone : PictureStart::kUndecided;
}

// Bytes of a NAL unit's payload with the emulation prevention bytes taken out,
// up to the next start code; reads past the end give nothing.
class RbspReader
{
public:
    RbspReader(const PesBytes& pes, uint32_t ulFrom, uint32_t ulEnd) : m_pes(pes), m_ulPos(ulFrom), m_ulEnd(ulEnd) {}

    bool atEnd() const { return m_ulPos >= m_ulEnd; }
    uint32_t bytesLeft() const { return m_ulEnd > m_ulPos ? m_ulEnd - m_ulPos : 0; }

    std::optional<uint8_t> byte()
    {
        if (m_ulZeros >= 2 && m_ulPos < m_ulEnd && m_pes.bytes[m_ulPos] == 3) {
            ++m_ulPos;
            m_ulZeros = 0;
        }
        if (m_ulPos >= m_ulEnd)
            return std::nullopt;
        const uint8_t value = m_pes.bytes[m_ulPos++];
        m_ulZeros = value == 0 ? m_ulZeros + 1 : 0;
        return value;
    }

    // One bit, most significant first.
    std::optional<uint32_t> bit()
    {
        if (m_ulBitsLeft == 0) {
            const std::optional<uint8_t> next = byte();
            if (!next)
                return std::nullopt;
            m_ulBits = *next;
            m_ulBitsLeft = 8;
        }
        --m_ulBitsLeft;
        return (m_ulBits >> m_ulBitsLeft) & 1u;
    }

    // ue(v): an unsigned Exp-Golomb code of up to 31 leading zeros.
    std::optional<uint32_t> unsignedExpGolomb()
    {
        uint32_t ulZeros = 0;
        std::optional<uint32_t> b = bit();
        for (; b && *b == 0; b = bit())
            if (++ulZeros > 31)
                return std::nullopt;
        // The bytes ended before the code's marker bit: no value.
        if (!b)
            return std::nullopt;
        uint32_t ulValue = 1;
        for (uint32_t i = 0; i < ulZeros; ++i) {
            const std::optional<uint32_t> next = bit();
            if (!next)
                return std::nullopt;
            ulValue = (ulValue << 1) | *next;
        }
        return ulValue - 1;
    }

private:
    const PesBytes& m_pes;
    uint32_t m_ulPos;
    uint32_t m_ulEnd;
    uint32_t m_ulZeros = 0;
    uint32_t m_ulBits = 0;
    uint32_t m_ulBitsLeft = 0;
};

// An SEI value coded as a run of 0xFF bytes and a last byte (payloadType, payloadSize).
std::optional<uint32_t> seiValue(RbspReader& rbsp)
{
    uint32_t ulValue = 0;
    for (std::optional<uint8_t> b = rbsp.byte(); b; b = rbsp.byte()) {
        ulValue += *b;
        if (*b != 0xFF)
            return ulValue;
    }
    return std::nullopt;
}

constexpr uint32_t kSeiRecoveryPoint = 6;

// Whether an H.264 SEI NAL unit (its payload from ulFrom) carries a recovery point.
bool hasRecoveryPoint(const PesBytes& pes, uint32_t ulFrom, uint32_t ulEnd)
{
    RbspReader rbsp(pes, ulFrom, ulEnd);
    while (rbsp.bytesLeft() > 1) {  // the last byte holds the trailing bits
        const std::optional<uint32_t> type = seiValue(rbsp);
        const std::optional<uint32_t> size = seiValue(rbsp);
        if (!type || !size)
            return false;
        if (*type == kSeiRecoveryPoint)
            return true;
        for (uint32_t i = 0; i < *size; ++i)
            if (!rbsp.byte())
                return false;
    }
    return false;
}

enum H264NalType : uint32_t
{
    kH264Slice = 1,
    kH264PartitionA = 2,
    kH264PartitionC = 4,
    kH264IdrSlice = 5,
    kH264Sei = 6,
    kH264AccessUnitDelimiter = 9,
};

// What the H.264 slice NAL unit of this type says: nothing when it is not the
// first slice of its picture (a PES may begin with the tail of the picture
// before). An IDR picture is a random-access one; a non-IDR one is when it is
// intra (slice_type I or SI) and a recovery point came before it in its
// access unit.
std::optional<PictureStart> h264Slice(const PesBytes& pes, uint32_t ulNal, uint32_t ulEnd, bool bRecoveryPoint)
{
    RbspReader rbsp(pes, ulNal + 1, ulEnd);
    const std::optional<uint32_t> firstMb = rbsp.unsignedExpGolomb();
    if (!firstMb)
        return outOfBytes(pes);
    if (*firstMb != 0)
        return std::nullopt;
    const uint32_t ulType = pes.bytes[ulNal] & 0x1F;
    if (ulType == kH264IdrSlice)
        return PictureStart::kRandomAccess;
    if (ulType == kH264PartitionA)
        return PictureStart::kDependent;  // data partitioning: never an intra start here
    const std::optional<uint32_t> sliceType = rbsp.unsignedExpGolomb();
    if (!sliceType)
        return outOfBytes(pes);
    const bool bIntra = *sliceType % 5 == 2 || *sliceType % 5 == 4;
    return bIntra && bRecoveryPoint ? PictureStart::kRandomAccess : PictureStart::kDependent;
}

PictureStart h264Picture(const PesBytes& pes, uint32_t ulFrom)
{
    bool bRecoveryPoint = false;
    for (uint32_t sc = nextStartCode(pes, ulFrom); sc != kNoStartCode;) {
        const uint32_t ulNal = sc + 3;
        if (ulNal >= pes.ulSize)
            break;
        const uint32_t ulNext = nextStartCode(pes, ulNal);
        const uint32_t ulEnd = ulNext == kNoStartCode ? pes.ulSize : ulNext;
        const uint32_t ulType = pes.bytes[ulNal] & 0x1F;
        if (ulType == kH264Slice || ulType == kH264PartitionA || ulType == kH264IdrSlice) {
            if (const std::optional<PictureStart> answer = h264Slice(pes, ulNal, ulEnd, bRecoveryPoint))
                return *answer;
        } else if (ulType == kH264AccessUnitDelimiter) {
            bRecoveryPoint = false;
        } else if (ulType == kH264Sei) {
            bRecoveryPoint = bRecoveryPoint || hasRecoveryPoint(pes, ulNal + 1, ulEnd);
        }
        sc = ulNext;
    }
    return outOfBytes(pes);
}

constexpr uint32_t kHevcFirstIrap = 16;  // BLA_W_LP
constexpr uint32_t kHevcLastIrap = 23;   // the last reserved IRAP type
constexpr uint32_t kHevcFirstNonVcl = 32;

// HEVC: the NAL unit type of the first slice segment of a picture
// (first_slice_segment_in_pic_flag set); the segments of a picture begun
// before the PES are passed over.
PictureStart hevcPicture(const PesBytes& pes, uint32_t ulFrom)
{
    for (uint32_t sc = nextStartCode(pes, ulFrom); sc != kNoStartCode; sc = nextStartCode(pes, sc + 3)) {
        if (sc + 3 >= pes.ulSize)
            break;
        const uint32_t ulType = (pes.bytes[sc + 3] >> 1) & 0x3F;
        if (ulType >= kHevcFirstNonVcl)
            continue;
        if (sc + 5 >= pes.ulSize)
            break;
        if ((pes.bytes[sc + 5] & 0x80) == 0)
            continue;
        return ulType >= kHevcFirstIrap && ulType <= kHevcLastIrap ? PictureStart::kRandomAccess
                                                                   : PictureStart::kDependent;
    }
    return outOfBytes(pes);
}

constexpr uint8_t kMpeg2PictureStart = 0x00;
constexpr uint32_t kMpeg2IntraCoded = 1;

// MPEG-1/2 video: the picture header's picture_coding_type; slices before
// it end a picture begun before the PES.
PictureStart mpeg2Picture(const PesBytes& pes, uint32_t ulFrom)
{
    for (uint32_t sc = nextStartCode(pes, ulFrom); sc != kNoStartCode; sc = nextStartCode(pes, sc + 3)) {
        if (sc + 3 >= pes.ulSize)
            break;
        if (pes.bytes[sc + 3] != kMpeg2PictureStart)
            continue;
        if (sc + 5 >= pes.ulSize)
            break;
        const uint32_t ulCodingType = (pes.bytes[sc + 5] >> 3) & 0x07;
        return ulCodingType == kMpeg2IntraCoded ? PictureStart::kRandomAccess : PictureStart::kDependent;
    }
    return outOfBytes(pes);
}

constexpr uint8_t kMpeg4VopStart = 0xB6;

// MPEG-4 Visual: the VOP header's vop_coding_type, 0 for an I-VOP.
PictureStart mpeg4Picture(const PesBytes& pes, uint32_t ulFrom)
{
    for (uint32_t sc = nextStartCode(pes, ulFrom); sc != kNoStartCode; sc = nextStartCode(pes, sc + 3)) {
        if (sc + 4 >= pes.ulSize)
            break;
        if (pes.bytes[sc + 3] == kMpeg4VopStart)
            return (pes.bytes[sc + 4] >> 6) == 0 ? PictureStart::kRandomAccess : PictureStart::kDependent;
    }
    return outOfBytes(pes);
}

constexpr uint32_t kPesHeaderSize = 9;  // through PES_header_data_length
constexpr uint8_t kFirstVideoStreamId = 0xE0;
constexpr uint8_t kLastVideoStreamId = 0xEF;

// Offset of the elementary stream in the collected PES, after its header;
// nothing (with the answer in eAnswer) when the PES is no video PES or its
// header does not fit.
std::optional<uint32_t> elementaryStart(const PesBytes& pes, PictureStart& eAnswer)
{
    eAnswer = PictureStart::kUndecided;
    if (pes.ulSize < kPesHeaderSize)
        return std::nullopt;
    const uint8_t* p = pes.bytes.data();
    eAnswer = PictureStart::kNone;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < kFirstVideoStreamId || p[3] > kLastVideoStreamId ||
        (p[6] & 0xC0) != 0x80)
        return std::nullopt;
    const uint32_t ulStart = kPesHeaderSize + p[8];
    if (ulStart >= pes.ulSize) {
        eAnswer = outOfBytes(pes);
        return std::nullopt;
    }
    return ulStart;
}

}  // namespace

VideoCodec videoCodecOf(uint32_t ulStreamType)
{
    switch (ulStreamType) {
    case 0x01:
    case 0x02:
        return VideoCodec::kMpeg2;
    case 0x10:
        return VideoCodec::kMpeg4Part2;
    case 0x1B:
        return VideoCodec::kH264;
    case 0x24:
        return VideoCodec::kHevc;
    default:
        return VideoCodec::kUnknown;
    }
}

PictureStart pictureStart(const uint8_t* pBlock, int64_t dlLen, uint32_t ulOffset, VideoCodec codec)
{
    if (int64_t(ulOffset) + kPacketSize > dlLen)
        return PictureStart::kNone;
    const uint8_t* pkt = pBlock + ulOffset;
    if (!hasSyncByte(pkt) || !payloadUnitStart(pkt) || !hasPayload(pkt) || payloadOffset(pkt) >= kPacketSize)
        return PictureStart::kNone;
    if (scrambled(pkt) || codec == VideoCodec::kUnknown)
        return PictureStart::kUndecided;
    PesBytes pes;
    collectPes(pes, pBlock, dlLen, ulOffset);
    PictureStart eAnswer = PictureStart::kNone;
    const std::optional<uint32_t> es = elementaryStart(pes, eAnswer);
    if (!es)
        return eAnswer;
    switch (codec) {
    case VideoCodec::kMpeg2:
        return mpeg2Picture(pes, *es);
    case VideoCodec::kMpeg4Part2:
        return mpeg4Picture(pes, *es);
    case VideoCodec::kH264:
        return h264Picture(pes, *es);
    case VideoCodec::kHevc:
        return hevcPicture(pes, *es);
    case VideoCodec::kUnknown:
        break;
    }
    return PictureStart::kUndecided;
}

}  // namespace ts
