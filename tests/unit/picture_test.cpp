// The random-access picture test: hand-built PES of each codec, cut and
// hostile ones, and recordings ffmpeg made, judged against what FFmpeg's own
// decoder calls a key frame; then the pieces of a move to a key picture: the
// PAT before it, the tables sent where none stands there, the end of the
// picture. Every block lives in a buffer of exactly its own size, so that a
// read past it is caught.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_fixtures.h"
#include "trick_judge.h"
#include "ts_key_picture.h"
#include "ts_packet.h"
#include "ts_picture.h"
#include "ts_writer.h"

using ts::PictureStart;
using ts::VideoCodec;

namespace {

// pesPackets defaults to kVideoPid and the searches below look for it. Packets on kAudioPid are
// put between to show that another PID neither hides a picture nor counts as one.
constexpr uint16_t kVideoPid = 0x0100;
constexpr uint16_t kAudioPid = 0x0101;

// ---- elementary stream pieces

// Bits written most significant first, then the RBSP stop bit and zero padding.
class BitWriter
{
public:
    // Only the lowest bit is kept, so expGolomb can pass a shifted value without masking it first.
    void bit(uint32_t value) { m_bits.push_back(value & 1u); }
    // Unsigned Exp-Golomb: value + 1 is written in binary, preceded by one zero for each bit after
    // its leading one. For 7, coded is 8 and width 3, giving 000 then 1000; for 0 it is the single
    // bit 1. The value must stay below 0xFFFFFFFF, or coded wraps to 0.
    void expGolomb(uint32_t value)
    {
        const uint32_t coded = value + 1;
        int width = 0;
        while ((coded >> width) > 1)
            ++width;
        for (int i = 0; i < width; ++i)
            bit(0);
        // The loop runs from width down to 0, so it writes width + 1 bits and begins with the
        // leading one, which tells a reader where the zeros end.
        for (int i = width; i >= 0; --i)
            bit(coded >> i);
    }
    // Call this once, after the last field: the stop bit and padding go into m_bits itself, so a
    // second call would add another stop bit. A slice header with first macroblock 0 and slice
    // type 7 is 1 0001000, and with the stop bit and padding becomes the bytes 0x88 0x80.
    tsw::Bytes rbsp()
    {
        bit(1);
        while (m_bits.size() % 8 != 0)
            bit(0);
        tsw::Bytes out(m_bits.size() / 8, 0);
        // Bit i lands in byte i / 8 at position 7 - i % 8, so bit 0 is the top bit of the first
        // byte and bit 8 the top bit of the second.
        for (size_t i = 0; i < m_bits.size(); ++i)
            out[i / 8] = uint8_t(out[i / 8] | (m_bits[i] << (7 - i % 8)));
        return out;
    }

private:
    std::vector<uint32_t> m_bits;
};

// The header and body are copied as they are behind a four-byte start code. No emulation
// prevention is added, so a body that holds 00 00 01 must come already escaped, as in
// kEscapedThenRecoverySei, or it would read as a new start code.
tsw::Bytes nal(std::initializer_list<uint8_t> header, const tsw::Bytes& body = {})
{
    tsw::Bytes out = {0, 0, 0, 1};
    out.insert(out.end(), header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An H.264 slice of nal_ref_idc 3 with this slice_type, the first of its
// picture unless firstMb says otherwise.
tsw::Bytes h264Slice(uint8_t nalType, uint32_t sliceType, uint32_t firstMb = 0)
{
    // The header stops after the first macroblock number and the slice type. That is enough to
    // classify the slice, but no decoder could decode a picture from it.
    BitWriter header;
    header.expGolomb(firstMb);
    header.expGolomb(sliceType);
    // 0x60 puts 3 into the two nal_ref_idc bits, and the type fills the low five: type 5 gives
    // 0x65, type 1 gives 0x61.
    return nal({uint8_t(0x60 | nalType)}, header.rbsp());
}

// An access unit delimiter opens a new access unit. The cases put it between the tail of one
// picture and the start of the next, so that what stood before it must not count for what follows.
const tsw::Bytes kH264Aud = nal({0x09, 0xF0});
const tsw::Bytes kH264Sps = nal({0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8});
// SEI with a recovery point (payloadType 6, one byte: recovery_frame_cnt 0, exact_match).
const tsw::Bytes kRecoverySei = nal({0x06, 0x06, 0x01, 0x84, 0x80});
// SEI with user data unregistered (payloadType 5) whose bytes hold 00 00 01,
// escaped to 00 00 03 01, then a recovery point: the size counts unescaped bytes.
const tsw::Bytes kEscapedThenRecoverySei =
    nal({0x06, 0x05, 0x04, 0x00, 0x00, 0x03, 0x01, 0x07, 0x06, 0x01, 0x84, 0x80});
// SEI with only a picture timing message (payloadType 1).
const tsw::Bytes kTimingSei = nal({0x06, 0x01, 0x02, 0x12, 0x34, 0x80});
// SEI whose payloadType is a run of 0xFF to the end of the PES.
const tsw::Bytes kEndlessSei = nal({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});

// An HEVC NAL unit; a slice segment of it is the first of its picture unless
// firstInPicture says otherwise.
tsw::Bytes hevcNal(uint8_t type, bool firstInPicture = true)
{
    // The type sits one bit up in the first header byte, so type 19 becomes 0x26. 0xAF and 0x2F
    // differ only in the top bit, which in a slice segment is the first-in-picture flag. Parameter
    // sets and delimiters made here carry the same two bytes, though the flag has no meaning in
    // them.
    return nal({uint8_t(type << 1), 0x01}, {uint8_t(firstInPicture ? 0xAF : 0x2F), 0x09});
}

// MPEG-2 video: sequence header, GOP header, picture header of this coding type.
tsw::Bytes mpeg2Picture(uint8_t codingType)
{
    // In the picture header, ten bits of temporal reference come before the three-bit coding type,
    // so the type lands in bits 5 to 3 of the second byte: type 2 gives 0x10. A slice start code
    // follows, so the picture header is not the last thing in the stream.
    tsw::Bytes out = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    out.insert(out.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40});
    out.insert(out.end(), {0, 0, 1, 0x00, 0x00, uint8_t(codingType << 3), 0xFF, 0xF8});
    out.insert(out.end(), {0, 0, 1, 0x01, 0x12, 0x34});
    return out;
}

// MPEG-4 Visual: VOS, VO and VOL starts, then a VOP of this vop_coding_type.
tsw::Bytes mpeg4Vop(uint8_t codingType)
{
    // The rows do not all break at start codes: the last 0 of the third row is the first byte of
    // the VOL start code 00 00 01 20. The coding type takes the top two bits after 0xB6, so a
    // P-VOP (1) gives 0x40 and a B-VOP (2) gives 0x80.
    return {0,   0, 1,    0xB0, 0x01,
            0,   0, 1,    0xB5, 0x09,
            0,   0, 1,    0x00, 0,
            0,   1, 0x20, 0x08, 0xC8,
            0,   0, 1,    0xB6, uint8_t(codingType << 6),
            0x12};
}

tsw::Bytes concat(std::initializer_list<tsw::Bytes> parts)
{
    tsw::Bytes out;
    for (const tsw::Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- packets

// The PES header and the elementary bytes in packets of the PID, 184 payload
// bytes each; the last is padded with 0xFF, which is no start code.
std::vector<tsw::Packet> pesPackets(const tsw::Bytes& elementary, uint16_t pid = kVideoPid, uint64_t pts = 90000)
{
    // The header goes in front before the cut, so it takes room from the first packet's 184 bytes,
    // and the result holds at least one packet even for a tiny stream. Callers rely on that when
    // they take element 0.
    tsw::Bytes pes = tsw::pesHeader(tsw::kVideoStreamId, pts);
    pes.insert(pes.end(), elementary.begin(), elementary.end());
    std::vector<tsw::Packet> packets;
    for (size_t from = 0; from < pes.size(); from += tsw::kMaxPayload) {
        tsw::PacketRecipe recipe;
        recipe.pid = pid;
        // Only the first packet announces a PES start. Later ones are continuations, which is how
        // a reader tells where this PES ends and the next begins.
        recipe.payloadUnitStart = from == 0;
        // The counter restarts at 0 with each call, so PES joined from several calls do not
        // continue each other's count. Code that judged continuity would see jumps in these
        // blocks.
        recipe.continuityCounter = uint8_t(packets.size());
        recipe.payload.assign(pes.begin() + std::ptrdiff_t(from),
                              pes.begin() + std::ptrdiff_t(std::min(pes.size(), from + tsw::kMaxPayload)));
        packets.push_back(tsw::makePacket(recipe));
    }
    return packets;
}

tsw::Bytes blockOf(const std::vector<tsw::Packet>& packets)
{
    tsw::Bytes out;
    for (const tsw::Packet& packet : packets)
        tsw::append(out, packet);
    return out;
}

// The verdict on the first packet of the block, read from a buffer of exactly its size.
PictureStart judge(const tsw::Bytes& block, VideoCodec codec, uint32_t offset = 0)
{
    std::vector<uint8_t> exact(block.begin(), block.end());
    // The offset counts bytes, not packets: the second packet of a block is at tsw::kPacketSize,
    // and an offset of 1 leaves less than a packet in a one-packet block.
    return ts::pictureStart(exact.data(), int64_t(exact.size()), offset, codec);
}

// Each answer has its own word, so comparing the names is as strict as comparing the values, and a
// failed check prints a readable verdict.
const char* nameOf(PictureStart answer)
{
    switch (answer) {
    case PictureStart::kNone:
        return "none";
    case PictureStart::kRandomAccess:
        return "random access";
    case PictureStart::kDependent:
        return "dependent";
    case PictureStart::kUndecided:
        return "undecided";
    }
    return "?";
}

struct EsCase
{
    // The name is printed when the row fails. The elementary bytes carry no PES header; pesPackets
    // adds it.
    const char* name;
    VideoCodec codec;
    tsw::Bytes elementary;
    PictureStart expected;
};

TEST(PictureStart, ElementaryStreamsOfEachCodec)
{
    const auto RA = PictureStart::kRandomAccess;
    const auto DEP = PictureStart::kDependent;
    const auto H264 = VideoCodec::kH264;
    const auto HEVC = VideoCodec::kHevc;
    const std::vector<EsCase> cases = {
        {"H.264 IDR after AUD and SPS", H264, concat({kH264Aud, kH264Sps, h264Slice(5, 7)}), RA},
        {"H.264 IDR with no NAL before it", H264, h264Slice(5, 2), RA},
        {"H.264 I slice with a recovery point", H264, concat({kH264Aud, kRecoverySei, h264Slice(1, 7)}), RA},
        {"H.264 I slice, recovery point after an escaped SEI", H264, concat({kEscapedThenRecoverySei, h264Slice(1, 2)}),
         RA},
        {"H.264 SI slice with a recovery point", H264, concat({kRecoverySei, h264Slice(1, 9)}), RA},
        {"H.264 I slice without a recovery point", H264, concat({kH264Aud, kTimingSei, h264Slice(1, 7)}), DEP},
        {"H.264 P slice with a recovery point", H264, concat({kRecoverySei, h264Slice(1, 5)}), DEP},
        {"H.264 B slice", H264, concat({kH264Aud, h264Slice(1, 6)}), DEP},
        {"H.264 data partition A", H264, concat({kH264Aud, nal({0x62, 0x88})}), DEP},
        {"H.264 tail of a P picture, then an IDR", H264,
         concat({{0x55, 0x66}, h264Slice(1, 5, 30), kH264Aud, kH264Sps, h264Slice(5, 7)}), RA},
        {"H.264 tail of an IDR, then a P picture", H264, concat({h264Slice(5, 7, 99), kH264Aud, h264Slice(1, 5)}), DEP},
        {"H.264 recovery point of the access unit before", H264,
         concat({kRecoverySei, h264Slice(1, 7, 40), kH264Aud, h264Slice(1, 7)}), DEP},
        {"H.264 tail slices only", H264, concat({h264Slice(1, 5, 30), h264Slice(1, 5, 60)}), PictureStart::kNone},
        {"H.264 SEI running to the end", H264, kEndlessSei, PictureStart::kNone},
        {"H.264 slice header of 40 zero bits", H264, concat({kRecoverySei, nal({0x61, 0, 0, 0, 0, 0})}),
         PictureStart::kNone},
        {"HEVC IDR_W_RADL after AUD, VPS, SPS", HEVC, concat({hevcNal(35), hevcNal(32), hevcNal(33), hevcNal(19)}), RA},
        {"HEVC CRA", HEVC, concat({hevcNal(35), hevcNal(39), hevcNal(21)}), RA},
        {"HEVC BLA_W_LP", HEVC, hevcNal(16), RA},
        {"HEVC TRAIL_R", HEVC, concat({hevcNal(35), hevcNal(1)}), DEP},
        {"HEVC RASL_N", HEVC, hevcNal(8), DEP},
        {"HEVC reserved non-IRAP VCL", HEVC, hevcNal(24), DEP},
        {"HEVC tail of a picture, then an IDR", HEVC, concat({hevcNal(1, false), hevcNal(35), hevcNal(20)}), RA},
        {"HEVC tail of a CRA, then a TRAIL_N", HEVC, concat({hevcNal(21, false), hevcNal(35), hevcNal(0)}), DEP},
        {"MPEG-2 I picture", VideoCodec::kMpeg2, mpeg2Picture(1), RA},
        {"MPEG-2 P picture", VideoCodec::kMpeg2, mpeg2Picture(2), DEP},
        {"MPEG-2 B picture", VideoCodec::kMpeg2, mpeg2Picture(3), DEP},
        {"MPEG-2 slices of a picture before, then an I picture", VideoCodec::kMpeg2,
         concat({{0x12, 0, 0, 1, 0x05, 0x12, 0, 0, 1, 0x06, 0x34}, mpeg2Picture(1)}), RA},
        {"MPEG-2 slices only", VideoCodec::kMpeg2, {0, 0, 1, 0x01, 0x12, 0, 0, 1, 0x02, 0x34}, PictureStart::kNone},
        {"MPEG-4 I-VOP", VideoCodec::kMpeg4Part2, mpeg4Vop(0), RA},
        {"MPEG-4 P-VOP", VideoCodec::kMpeg4Part2, mpeg4Vop(1), DEP},
        {"MPEG-4 B-VOP", VideoCodec::kMpeg4Part2, mpeg4Vop(2), DEP},
        {"no start code at all", H264, tsw::Bytes(100, 0x55), PictureStart::kNone},
    };
    for (const EsCase& c : cases) {
        // A whole PES: the next PES of the PID follows, so what is not found is not there.
        std::vector<tsw::Packet> packets = pesPackets(c.elementary);
        // One byte is enough, as only the PES start matters. It is what makes kNone the right
        // answer for tails and endless SEI; a block that just stops before the picture is expected
        // to be undecided, as the next test shows.
        packets.push_back(pesPackets({0x00})[0]);
        EXPECT_STREQ(nameOf(judge(blockOf(packets), c.codec)), nameOf(c.expected)) << c.name;
    }
}

// One IDR spread over three packets is judged whole, interleaved, cut short, interrupted by
// another PES and moved off the start of the block. The pair to keep apart is kUndecided, where
// more data could still bring the picture, and kNone, where the PES has ended without one.
TEST(PictureStart, ReadsOnAcrossPacketsOfThePidOnly)
{
    // 500 bytes of SEI (user data unregistered) put the IDR into the third
    // packet of the PID; audio packets stand between.
    tsw::Bytes longSei = nal({0x06, 0x05, 0xFF, 0xFF, 0x01});  // payloadSize 255 + 255 + 1
    longSei.insert(longSei.end(), 511, 0x44);
    longSei.push_back(0x80);
    // The stream is 6 bytes of delimiter, 521 of SEI and 7 of slice. The slice thus begins after
    // 527 bytes, beyond the 368 that two packets carry, and the whole still fits three payloads,
    // 552 bytes.
    const std::vector<tsw::Packet> video = pesPackets(concat({kH264Aud, longSei, h264Slice(5, 7)}));
    // The blocks below index packets 0 to 2, so any other count must end the test here.
    ASSERT_EQ(video.size(), 3u);
    const tsw::Packet audio = pesPackets({0x12, 0x34}, kAudioPid)[0];
    const tsw::Bytes interleaved = blockOf({video[0], audio, video[1], audio, audio, video[2]});
    EXPECT_EQ(judge(interleaved, VideoCodec::kH264), PictureStart::kRandomAccess);

    // The block ends before the picture: undecided, not dependent.
    tsw::Bytes cut = blockOf({video[0], audio, video[1]});
    // video[1] ends inside the SEI, so nothing read so far says what kind of picture follows.
    EXPECT_EQ(judge(cut, VideoCodec::kH264), PictureStart::kUndecided);
    // A partial packet at the end is not read.
    cut.insert(cut.end(), video[2].begin(), video[2].begin() + 100);
    EXPECT_EQ(judge(cut, VideoCodec::kH264), PictureStart::kUndecided);
    // A new PES of the PID before the picture: this one holds none.
    const tsw::Bytes restarted = blockOf({video[0], video[1], pesPackets({0x00})[0], video[2]});
    EXPECT_EQ(judge(restarted, VideoCodec::kH264), PictureStart::kNone);
    // At the second packet of the block.
    const tsw::Bytes later = blockOf({audio, video[0], video[1], video[2]});
    EXPECT_EQ(judge(later, VideoCodec::kH264, tsw::kPacketSize), PictureStart::kRandomAccess);
}

TEST(PictureStart, StopsAtTheScanBound)
{
    // An SEI longer than the bound before the IDR: never read that far.
    tsw::Bytes hugeSei = nal({0x06, 0x05});
    for (uint32_t size = ts::kPictureScanBytes + 10; size >= 255; size -= 255)
        hugeSei.push_back(0xFF);
    hugeSei.push_back(0x00);
    hugeSei.insert(hugeSei.end(), ts::kPictureScanBytes + 10, 0x44);
    // The IDR is in the block, behind more than kPictureScanBytes of filler without a start code.
    // A scan with no bound would reach it and answer random access, so the expected kUndecided can
    // only come from the bound.
    const tsw::Bytes block = blockOf(pesPackets(concat({hugeSei, h264Slice(5, 7)})));
    EXPECT_EQ(judge(block, VideoCodec::kH264), PictureStart::kUndecided);
}

// Each case takes one well-formed packet and spoils a single thing. Damage that shows there is no
// video PES start gives kNone; damage that only keeps the reader from seeing the picture gives
// kUndecided.
TEST(PictureStart, PacketsThatStartNoVideoPes)
{
    const tsw::Bytes idr = concat({kH264Aud, h264Slice(5, 7)});
    struct Case
    {
        const char* name;
        tsw::PacketRecipe recipe;
        PictureStart expected;
    };
    // Header and IDR share one packet, so the intact recipe needs no further data and any other
    // answer below is due to the change made.
    tsw::PacketRecipe good;
    good.pid = kVideoPid;
    good.payloadUnitStart = true;
    good.payload = tsw::pesHeader(tsw::kVideoStreamId, 90000);
    good.payload.insert(good.payload.end(), idr.begin(), idr.end());
    std::vector<Case> cases;
    cases.push_back({"well formed", good, PictureStart::kRandomAccess});
    Case c{"no payload_unit_start", good, PictureStart::kNone};
    c.recipe.payloadUnitStart = false;
    cases.push_back(c);
    // The whole case is assigned again from good, so the change made for the row before does not
    // carry over. Keep this when adding a row.
    c = {"scrambled", good, PictureStart::kUndecided};
    // A scrambled payload cannot be read, which says nothing about whether a key picture is in it,
    // hence undecided.
    c.recipe.scrambling = 2;
    cases.push_back(c);
    c = {"audio stream_id", good, PictureStart::kNone};
    c.recipe.payload[3] = tsw::kAudioStreamId;
    cases.push_back(c);
    c = {"no start code prefix", good, PictureStart::kNone};
    c.recipe.payload[2] = 0x02;
    cases.push_back(c);
    c = {"MPEG-1 PES header", good, PictureStart::kNone};
    // An MPEG-2 PES header has the bits 10 at the top of payload byte 6; 0x0F has 00 there.
    c.recipe.payload[6] = 0x0F;
    cases.push_back(c);
    c = {"PES header reaching past the block", good, PictureStart::kUndecided};
    // Payload byte 8 is the length of the rest of the PES header. With 255 the elementary bytes
    // would begin at 9 + 255 = 264, beyond this packet's 184, and the block has no second packet
    // to go on with.
    c.recipe.payload[8] = 0xFF;
    cases.push_back(c);
    c = {"header claims payload it has not", good, PictureStart::kNone};
    c.recipe.payload.clear();
    c.recipe.adaptationFieldControl = 0b01;
    c.recipe.adaptation = tsw::AdaptationField{};
    c.recipe.adaptation->length = 183;
    cases.push_back(c);
    c = {"adaptation field past the packet", good, PictureStart::kNone};
    c.recipe.payload.clear();
    c.recipe.adaptationFieldControl = 0b11;
    c.recipe.adaptation = tsw::AdaptationField{};
    // With its length byte, a field of 183 takes all 184 bytes after the packet header. The
    // payload that 0b11 announces would start at 4 + 1 + 183 = 188, the packet's end, so there is
    // nothing to read.
    c.recipe.adaptation->length = 183;
    cases.push_back(c);
    c = {"PES header cut by the packet end", good, PictureStart::kUndecided};
    // Six bytes keep the start code, stream_id and PES length but lose the flags and header
    // length. The rest could come in a next packet, which the block does not have.
    c.recipe.payload.resize(6);
    c.recipe.adaptation = tsw::AdaptationField{};  // fills the packet before the payload
    cases.push_back(c);
    for (Case& each : cases) {
        const tsw::Bytes block = blockOf({tsw::makePacket(each.recipe)});
        EXPECT_STREQ(nameOf(judge(block, VideoCodec::kH264)), nameOf(each.expected)) << each.name;
    }
    const tsw::Bytes block = blockOf({tsw::makePacket(good)});
    // The same intact packet that gave random access is undecided here: without a codec the start
    // codes cannot be interpreted.
    EXPECT_EQ(judge(block, VideoCodec::kUnknown), PictureStart::kUndecided);
    tsw::Bytes lostSync = block;
    lostSync[0] = 0x48;
    // 0x48 replaces the sync byte 0x47, so these 188 bytes are no packet and nothing else in them
    // counts.
    EXPECT_EQ(judge(lostSync, VideoCodec::kH264), PictureStart::kNone);
    EXPECT_EQ(judge(block, VideoCodec::kH264, 1), PictureStart::kNone) << "an offset with no whole packet";
    // One byte short of a packet is treated as no packet, although the missing byte lies far
    // behind the picture.
    EXPECT_EQ(judge(tsw::Bytes(block.begin(), block.end() - 1), VideoCodec::kH264), PictureStart::kNone);
}

TEST(PictureStart, CodecsOfStreamTypes)
{
    EXPECT_EQ(ts::videoCodecOf(0x01), VideoCodec::kMpeg2);
    EXPECT_EQ(ts::videoCodecOf(0x02), VideoCodec::kMpeg2);
    EXPECT_EQ(ts::videoCodecOf(0x10), VideoCodec::kMpeg4Part2);
    EXPECT_EQ(ts::videoCodecOf(0x1B), VideoCodec::kH264);
    EXPECT_EQ(ts::videoCodecOf(0x24), VideoCodec::kHevc);
    // Stream types outside the five above must map to kUnknown and not to a near codec, because
    // the picture test then answers undecided instead of misreading the bytes.
    for (uint32_t other : {0x00u, 0x03u, 0x0Fu, 0x20u, 0x42u, 0xEAu})
        EXPECT_EQ(ts::videoCodecOf(other), VideoCodec::kUnknown) << other;
}

// ---- recordings made by ffmpeg

// PTS of the PES that the test calls random-access pictures; any undecided
// PES is reported.
std::set<int64_t> randomAccessPts(const tsw::Bytes& file, uint16_t videoPid, VideoCodec codec, int& undecided)
{
    // A set drops repeats and sorts, so pictures sent in decoding order can be compared directly
    // with frames that the decoder reports in display order.
    std::set<int64_t> pts;
    // The walk goes in fixed steps from byte 0 with no search for sync, so the file must start on
    // a packet and hold no stray bytes. A partial packet at the end is left out.
    for (size_t off = 0; off + tsw::kPacketSize <= file.size(); off += tsw::kPacketSize) {
        const uint8_t* pkt = file.data() + off;
        if (ts::pid(pkt) != videoPid || !ts::payloadUnitStart(pkt))
            continue;
        // The whole file is passed as the block, so a picture may be looked for in later packets
        // up to the next PES start. The offset is 32 bits wide, which limits this helper to files
        // below 4 GiB.
        const PictureStart answer = ts::pictureStart(file.data(), int64_t(file.size()), uint32_t(off), codec);
        // The count is added to and never reset here, so the caller starts it at 0.
        if (answer == PictureStart::kUndecided)
            ++undecided;
        if (answer == PictureStart::kRandomAccess)
            pts.insert(int64_t(tsw::readPts(pkt + ts::payloadOffset(pkt))));
    }
    return pts;
}

// PTS of the frames FFmpeg's decoder marks as key frames in the stream
// selected, and the frames it decoded.
std::set<int64_t> ffprobeKeyFramePts(const std::string& path, size_t& frames, const std::string& stream = "v:0")
{
    const tsmedia::CommandResult run =
        tsmedia::runCommand({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                             "frame=pts,key_frame,pict_type", "-of", "json", path});
    std::set<int64_t> pts;
    // The last argument turns exceptions off: output that is no JSON, as when ffprobe fails, gives
    // a discarded value. The function then returns an empty set and leaves frames as it was, so
    // callers set it to 0 first.
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    if (report.is_discarded() || !report.contains("frames"))
        return pts;
    frames = report["frames"].size();
    for (const nlohmann::json& frame : report["frames"])
        if (frame.value("key_frame", 0) == 1 && frame.contains("pts"))
            pts.insert(frame["pts"].get<int64_t>());
    return pts;
}

struct RecordingCase
{
    const char* name;
    std::string encoder;
    std::vector<std::string> encoderArgs;
    VideoCodec codec;
};

// The encoders are chosen so that both kinds of random-access picture occur: IDR in closed GOPs,
// recovery points or CRA in open ones. B pictures make decoding and display order differ.
TEST(PictureStart, AgreesWithFfmpegsDecoderOnEachCodec)
{
    const std::vector<RecordingCase> cases = {
        {"H.264 closed GOP with B pictures", "libx264", {"-bf", "2"}, VideoCodec::kH264},
        {"H.264 open GOP (recovery points)", "libx264", {"-bf", "3", "-x264-params", "open-gop=1"}, VideoCodec::kH264},
        {"HEVC closed GOP (IDR)", "libx265", {"-x265-params", "log-level=error:open-gop=0"}, VideoCodec::kHevc},
        {"HEVC open GOP (CRA)", "libx265", {"-x265-params", "log-level=error"}, VideoCodec::kHevc},
        {"MPEG-2 video with B pictures", "mpeg2video", {"-bf", "2"}, VideoCodec::kMpeg2},
        {"MPEG-4 Visual", "mpeg4", {}, VideoCodec::kMpeg4Part2},
    };
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        tsmedia::RecordingRecipe recipe;
        recipe.seconds = 4.0;
        recipe.videoCodec = c.encoder;
        recipe.gop = 12;
        recipe.audio = true;
        // The encoder's options reach the ffmpeg command through this field of the recipe.
        recipe.muxerArgs = c.encoderArgs;
        std::string path;
        ASSERT_FFMPEG_RECORDING(path, recipe);
        const std::vector<tsmedia::StreamInfo> streams = tsmedia::ffprobeStreams(path);
        ASSERT_FALSE(streams.empty());
        // The PID below is taken from stream 0, so that has to be the video and not the audio.
        ASSERT_EQ(streams[0].codecType, "video");
        const tsw::Bytes file = tsw::readWholeFile(path);
        int undecided = 0;
        const std::set<int64_t> ours = randomAccessPts(file, uint16_t(streams[0].pid), c.codec, undecided);
        size_t frames = 0;
        const std::set<int64_t> decoders = ffprobeKeyFramePts(path, frames);
        EXPECT_EQ(undecided, 0);
        // These two minimums keep the last comparison from passing on two empty or nearly empty
        // sets. With 100 frames and a GOP of 12, key frames fall on 0, 12 and so on to 96, nine in
        // all, so 8 leaves one to spare.
        EXPECT_GE(frames, 90u);
        EXPECT_GE(decoders.size(), 8u) << "a key frame every 12 of 100 frames";
        // Both sides are in the same unit, as ffprobe reports MPEG-TS timestamps on the 90 kHz
        // clock that the PES headers use.
        EXPECT_EQ(ours, decoders);
    }
}

// ---- the pieces of a move to a key picture

const tsw::Bytes kIdr = concat({kH264Aud, kH264Sps, h264Slice(5, 7)});
// Slice type 5 with no recovery point: a picture start that is never random access.
const tsw::Bytes kPSlice = concat({kH264Aud, h264Slice(1, 5)});

// Only the first packet is returned, so the section must fit in one. pmtPackets keeps them all for
// longer sections.
tsw::Packet sectionPacket(uint16_t pid, const tsw::Bytes& section)
{
    uint8_t counter = 0;
    return tsw::sectionPackets(pid, section, counter).front();
}

// The version changes the section's bytes, which lets a test tell an earlier PAT from a later one.
tsw::Packet patPacket(uint8_t version = 0)
{
    tsw::PatRecipe pat;
    pat.version = version;
    return sectionPacket(tsw::kPatPid, tsw::patSection(pat));
}

// This has to be the PMT PID that a default PatRecipe names; otherwise patPacket and pmtPackets
// would not make a complete pair in the tables test.
constexpr uint16_t kPmtPid = 0x1000;

std::vector<tsw::Packet> pmtPackets(size_t descriptorBytes)
{
    tsw::PmtRecipe pmt;
    // Descriptors are what stretches the section: 0 bytes of them leave it in one packet, and 300
    // push it into a second.
    pmt.programInfo = tsw::descriptors(descriptorBytes);
    uint8_t counter = 0;
    return tsw::sectionPackets(kPmtPid, tsw::pmtSection(pmt), counter);
}

TEST(KeyPicture, PtsOfAPesStart)
{
    // This PTS needs all 33 bits, so a reader that kept only 32 would lose the top one. The next
    // line checks that a PTS of 0 is returned as a value and not taken for a missing one.
    EXPECT_EQ(ts::pesPts(pesPackets(kIdr, kVideoPid, 0x1FEDCBA98)[0].data()), 0x1FEDCBA98);
    EXPECT_EQ(ts::pesPts(pesPackets(kIdr, kVideoPid, 0)[0].data()), 0);
    tsw::Packet noPts = pesPackets(kIdr)[0];
    // 4 skips the packet header and 7 is the flags byte of the PES header. The sum holds because
    // pesPackets makes packets without an adaptation field.
    noPts[4 + 7] = 0x00;  // PTS_DTS_flags
    EXPECT_FALSE(ts::pesPts(noPts.data()));
    tsw::Packet continuation = pesPackets(kIdr)[0];
    continuation[1] &= 0xBF;  // no payload_unit_start
    EXPECT_FALSE(ts::pesPts(continuation.data()));
    tsw::PacketRecipe cut;
    cut.pid = kVideoPid;
    cut.payloadUnitStart = true;
    cut.adaptation = tsw::AdaptationField{};
    cut.payload = tsw::pesHeader(tsw::kVideoStreamId, 90000);
    // Ten bytes are the nine fixed ones and the first of the PTS's five. The adaptation field
    // moves them to the end of the packet, so the other four are really missing and not replaced
    // by padding.
    cut.payload.resize(10);
    EXPECT_FALSE(ts::pesPts(tsw::makePacket(cut).data())) << "a PTS cut by the packet's end";
}

// The search covers what lies between the picture and the nearest PAT before it. Audio, PMT and
// unsynced packets may stand there, but another video PES start means that PAT belongs to an
// earlier picture.
TEST(KeyPicture, PatRightBeforeThePicture)
{
    const tsw::Packet pat = patPacket();
    const tsw::Packet pmt = pmtPackets(0)[0];
    const tsw::Packet audio = pesPackets({0x12}, kAudioPid)[0];
    const tsw::Packet idr = pesPackets(kIdr)[0];
    const tsw::Packet other = pesPackets(kPSlice)[0];
    tsw::Packet lostSync = audio;
    lostSync[0] = 0x00;
    struct Case
    {
        const char* name;
        std::vector<tsw::Packet> packets;  // the picture last
        std::optional<uint32_t> expected;
    };
    const uint32_t P = tsw::kPacketSize;
    const std::vector<Case> cases = {
        {"PAT, PMT, audio, picture", {pat, pmt, audio, idr}, 0},
        {"the later of two PATs", {pat, audio, pat, pmt, idr}, 2 * P},
        {"a picture between", {pat, pmt, other, audio, idr}, std::nullopt},
        {"an unsynced packet between", {audio, pat, lostSync, idr}, P},
        {"no PAT in the block", {audio, other, idr}, std::nullopt},
        {"the picture first", {idr}, std::nullopt},
    };
    for (const Case& c : cases) {
        const tsw::Bytes block = blockOf(c.packets);
        const std::vector<uint8_t> exact(block.begin(), block.end());
        // The picture is the last packet in each row, so its offset is the block's size less one
        // packet. Results are byte offsets too: the third packet is 2 * P.
        EXPECT_EQ(ts::patBeforePicture(exact.data(), uint32_t(exact.size() - P)), c.expected) << c.name;
    }
}

TEST(KeyPicture, FirstRandomAccessPictureOfTheBlock)
{
    const tsw::Packet audio = pesPackets({0x12}, kAudioPid)[0];
    const uint32_t P = tsw::kPacketSize;
    auto search = [](const tsw::Bytes& block, uint32_t from) {
        const std::vector<uint8_t> exact(block.begin(), block.end());
        return ts::firstRandomAccessPicture(exact.data(), int64_t(exact.size()), from, kVideoPid, VideoCodec::kH264);
    };
    // The packets are a P picture at 0, audio at P, and IDRs at 2 * P and 3 * P. A search from 0
    // must pass the first two, one from 3 * P must accept the packet it starts on, and one from 4
    // * P has nothing left.
    const tsw::Bytes block = blockOf({pesPackets(kPSlice)[0], audio, pesPackets(kIdr)[0], pesPackets(kIdr)[0]});
    EXPECT_EQ(search(block, 0).picture, 2 * P);
    EXPECT_FALSE(search(block, 0).undecidedAt);
    EXPECT_EQ(search(block, 3 * P).picture, 3 * P);
    EXPECT_FALSE(search(block, 4 * P).picture);
    // An IDR whose slice lies in a packet the block does not hold, then one whole.
    tsw::Bytes longSei = nal({0x06, 0x05, 0xFF, 0x01});
    // 0xFF 0x01 declares 255 + 1 = 256 bytes. Delimiter and SEI come to 270 bytes before the
    // slice, more than the first packet's 184, so the slice falls in the second.
    longSei.insert(longSei.end(), 256, 0x44);
    const std::vector<tsw::Packet> cutIdr = pesPackets(concat({kH264Aud, longSei, h264Slice(5, 7)}));
    ASSERT_EQ(cutIdr.size(), 2u);
    // The last packet does hold an IDR, but on the audio PID. It must neither be found as the
    // picture nor end the video PES, which stays undecided at P.
    const ts::PictureSearch undecided = search(blockOf({audio, cutIdr[0], pesPackets(kIdr, kAudioPid)[0]}), 0);
    EXPECT_FALSE(undecided.picture);
    EXPECT_EQ(undecided.undecidedAt, P);
    const ts::PictureSearch later = search(blockOf({cutIdr[0], audio, pesPackets(kIdr)[0]}), 0);
    EXPECT_EQ(later.picture, 2 * P) << "the next PES starts, so the first holds no picture";
}

TEST(KeyPicture, ProgrammeTablesAreTheLatestWholeOnesUnchanged)
{
    ts::ProgrammeTables tables;
    const std::vector<tsw::Packet> shortPmt = pmtPackets(0);
    const std::vector<tsw::Packet> longPmt = pmtPackets(300);  // two packets
    ASSERT_EQ(shortPmt.size(), 1u);
    ASSERT_EQ(longPmt.size(), 2u);
    // Room for the longest PMT and one PAT packet, so a copy of 0 bytes is a refusal by the tables
    // and not a lack of space.
    std::vector<uint8_t> out(ts::ProgrammeTables::kMaxPmtPackets * tsw::kPacketSize + tsw::kPacketSize);

    // The PMT comes before any PAT and is kept: the next learn, with only the PAT, completes the
    // pair.
    tables.learn(shortPmt[0].data(), kPmtPid);
    EXPECT_FALSE(tables.complete()) << "no PAT yet";
    EXPECT_EQ(tables.copyTo(out.data(), uint32_t(out.size())), 0u);
    tables.learn(patPacket(1).data(), kPmtPid);
    ASSERT_TRUE(tables.complete());
    ASSERT_EQ(tables.copyTo(out.data(), uint32_t(out.size())), 2 * tsw::kPacketSize);
    // The copy has the PAT first, though the PMT was learned first, and both packets are unchanged
    // to the byte.
    EXPECT_EQ(tsw::Bytes(out.begin(), out.begin() + 2 * tsw::kPacketSize), blockOf({patPacket(1), shortPmt[0]}));

    // A later PAT and a two-packet PMT replace them; the room must hold them all.
    tables.learn(patPacket(2).data(), kPmtPid);
    tables.learn(longPmt[0].data(), kPmtPid);
    tables.learn(pesPackets(kIdr)[0].data(), kPmtPid);  // other PIDs are not looked at
    tables.learn(longPmt[1].data(), kPmtPid);
    ASSERT_EQ(tables.size(), 3 * tsw::kPacketSize);
    // With one byte too little nothing is written and 0 returned, so a caller never gets a PAT
    // with part of its PMT.
    EXPECT_EQ(tables.copyTo(out.data(), 3 * tsw::kPacketSize - 1), 0u);
    ASSERT_EQ(tables.copyTo(out.data(), uint32_t(out.size())), 3 * tsw::kPacketSize);
    EXPECT_EQ(tsw::Bytes(out.begin(), out.begin() + 3 * tsw::kPacketSize),
              blockOf({patPacket(2), longPmt[0], longPmt[1]}));

    // A section cut off by a new one, and a continuation without its start, keep the whole one.
    tables.learn(longPmt[0].data(), kPmtPid);
    tables.learn(shortPmt[0].data(), kPmtPid);
    // This packet belongs to the long section begun two calls earlier, which the short PMT has
    // since replaced. Joining it to anything would damage the whole section now held.
    tables.learn(longPmt[1].data(), kPmtPid);
    ASSERT_EQ(tables.copyTo(out.data(), uint32_t(out.size())), 2 * tsw::kPacketSize);
    EXPECT_EQ(tsw::Bytes(out.begin() + tsw::kPacketSize, out.begin() + 2 * tsw::kPacketSize), blockOf({shortPmt[0]}));

    // A PAT that names another PMT: the held one is of no use with it, and
    // that PMT is taken whatever PID the caller has learned.
    tsw::PatRecipe moved;
    moved.programs = {tsw::PatEntry{1, 0x1200}};
    const tsw::Packet movedPat = sectionPacket(tsw::kPatPid, tsw::patSection(moved));
    tables.learn(movedPat.data(), kPmtPid);
    EXPECT_FALSE(tables.complete()) << "the PMT held is not the one the PAT names";
    tsw::PmtRecipe pmt;
    uint8_t counter = 0;
    const tsw::Packet movedPmt = tsw::sectionPackets(0x1200, tsw::pmtSection(pmt), counter)[0];
    // This PMT is valid and on the PID the caller passes, yet the PAT now names 0x1200, so it must
    // not complete the pair.
    tables.learn(shortPmt[0].data(), kPmtPid);
    EXPECT_FALSE(tables.complete());
    tables.learn(movedPmt.data(), kPmtPid);
    ASSERT_EQ(tables.copyTo(out.data(), uint32_t(out.size())), 2 * tsw::kPacketSize);
    EXPECT_EQ(tsw::Bytes(out.begin(), out.begin() + 2 * tsw::kPacketSize), blockOf({movedPat, movedPmt}));
    tables.forget();
    EXPECT_FALSE(tables.complete());
}

// An interlaced key picture may come as two fields, each in its own PES. The rows place the limit
// by PTS: a start 1501 or 1800 ticks after the key picture is its second field, while one 3600
// later, or one earlier, is another picture. Only one second field is allowed.
TEST(KeyPicture, EndsAtTheNextPictureNotAtItsSecondField)
{
    const tsw::Packet pat = patPacket();
    const tsw::Packet audio = pesPackets({0x12}, kAudioPid)[0];
    // The 300 filler bytes stretch the picture over two packets, so the opening also shows that a
    // continuation does not end it.
    const std::vector<tsw::Packet> key = pesPackets(concat({kIdr, tsw::Bytes(300, 0x44)}), kVideoPid, 90000);
    auto picture = [](uint64_t pts) {
        return pesPackets(kPSlice, kVideoPid, pts)[0];
    };
    struct Case
    {
        const char* name;
        std::vector<tsw::Packet> after;  // what follows the key picture's packets
        std::vector<bool> completeAfterEach;
    };
    const std::vector<Case> cases = {
        {"progressive: the next picture ends it", {audio, picture(90000 + 3600)}, {false, true}},
        {"a B picture shown before it ends it", {picture(90000 - 3600)}, {true}},
        {"the second field at 50 Hz, then the next picture",
         {picture(90000 + 1800), audio, picture(90000 + 7200)},
         {false, false, true}},
        {"the second field at 60 Hz", {picture(90000 + 1501), picture(90000 + 4505)}, {false, true}},
        {"only one second field", {picture(90000 + 1800), picture(90000 + 2000)}, {false, true}},
        {"a picture without PTS ends it", {pesPackets(kPSlice, kVideoPid)[0]}, {true}},
    };
    // A copy, because one row's packet is changed below while the table is const.
    for (Case c : cases) {
        // The row is found by its name, so the two strings must change together. Without the patch
        // its packet would keep the default PTS of 90000, the same as the key picture's.
        if (std::string(c.name) == "a picture without PTS ends it")
            c.after[0][4 + 7] = 0x00;
        ts::KeyPictureEnd end;
        end.start();
        const tsw::Bytes opening = blockOf({pat, key[0], audio, key[1]});
        // The opening has the key picture's own PES start with a PAT before it and audio inside
        // it. None of these may end the picture.
        end.observe(opening.data(), uint32_t(opening.size()), kVideoPid);
        EXPECT_FALSE(end.complete()) << c.name;
        for (size_t i = 0; i < c.after.size(); ++i) {
            // Packets go in one at a time, so what was learned about the key picture and its
            // second field has to last from call to call.
            end.observe(c.after[i].data(), uint32_t(tsw::kPacketSize), kVideoPid);
            EXPECT_EQ(end.complete(), c.completeAfterEach[i]) << c.name << ", packet " << i;
        }
    }
}

TEST(PictureStart, AgreesWithFfmpegsDecoderOnTheSamples)
{
    if (tsmedia::samplesDir().empty() || !tsmedia::haveFfmpeg())
        GTEST_SKIP() << "needs the sample corpus and ffmpeg";
    for (const auto& entry : std::filesystem::directory_iterator(tsmedia::samplesDir())) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".ts")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const tsw::Bytes file = tsw::readWholeFile(path);
        const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(file);
        if (!video || video->codec == VideoCodec::kUnknown)
            continue;
        int undecided = 0;
        const std::set<int64_t> ours = randomAccessPts(file, uint16_t(video->videoPid), video->codec, undecided);
        size_t frames = 0;
        // The i: form selects a stream by its id, which in MPEG-TS is the PID. ffprobe then judges
        // the stream that was scanned above, even where a sample has several video streams.
        const std::set<int64_t> decoders = ffprobeKeyFramePts(path, frames, "i:" + std::to_string(video->videoPid));
        EXPECT_EQ(ours, decoders);
    }
}

}  // namespace
