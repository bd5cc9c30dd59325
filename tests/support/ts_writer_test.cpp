// The fixture writer and the ffmpeg helpers, checked against independent
// references: a bit-serial CRC, hand-packed PCR and PTS bits, ffprobe's reading of
// what we write, and the PAT that ffmpeg itself writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "ts_writer.h"

namespace {

using tsw::Bytes;
using tsw::Packet;

// CRC-32/MPEG-2 shifted in one bit at a time, straight from the generator polynomial.
uint32_t bitSerialCrc(const uint8_t* data, size_t size)
{
    // The register starts with all bits set and the result is returned without a final xor. An
    // empty input therefore gives 0xFFFFFFFF, and leading zero bytes still change the result.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            // The inequality is an exclusive or of the incoming bit and the register's top bit. It
            // has to be taken before the shift, which drops that top bit. When a section's own CRC
            // is fed in after the section, each incoming bit equals the top bit, so the polynomial
            // is not applied and 32 plain shifts leave 0. The section tests rely on that.
            const bool feedback = (((data[i] >> bit) & 1) != 0) != ((crc & 0x80000000u) != 0);
            crc <<= 1;
            if (feedback)
                crc ^= 0x04C11DB7u;
        }
    return crc;
}

// Packs fields most significant bit first, as the stream carries them.
class BitPacker
{
public:
    // Appends the low bits of value and ignores higher ones; fields need not end on a byte
    // boundary. Putting 1 in 33 bits, 0x3F in 6 and 0 in 9 makes 48 bits, the bytes 00 00 00 00 FE
    // 00.
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A new zero byte is needed whenever the bit count is a multiple of 8, including the
            // very first bit, since back() on an empty vector is undefined. Starting from zero
            // means that only the 1 bits have to be written.
            if (m_used % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() = uint8_t(m_bytes.back() | (0x80 >> (m_used % 8)));
            ++m_used;
        }
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    // Bits written so far, not bytes. The remainder by 8 gives the position inside the last byte,
    // counted from its top bit: a remainder of 4 selects 0x08.
    size_t m_used = 0;
};

// Reads through the standard library rather than the fixture code, so what the fixture writes is
// checked by other means. Binary mode keeps the bytes unchanged, and a file that cannot be opened
// yields an empty result, not an error.
Bytes readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Needs the start of a packet with at least three readable bytes. The mask removes the three flag
// bits that share the byte with the upper five PID bits, so 0x5F 0xFF reads as 0x1FFF.
uint16_t pidOf(const uint8_t* packet)
{
    return uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
}
bool unitStart(const uint8_t* packet)
{
    return (packet[1] & 0x40) != 0;
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv
{
public:
    // Keeps the name as a bare pointer, so the string must outlive the object; the tests here pass
    // literals. The environment belongs to the whole process, so other threads that read it must
    // start after construction and finish before destruction.
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned. An empty optional means the variable was unset, which differs from being set
        // to an empty string.
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was set but empty comes back as empty; one that did not exist is removed
        // again. Code that tests for mere presence would notice the difference.
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// ---------------------------------------------------------------------------
// CRC and sections

TEST(TsWriterCrc, MatchesTheCheckValueAndTheBitSerialReference)
{
    const std::string check = "123456789";
    const auto* digits = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(tsw::crc32Mpeg2(digits, check.size()), 0x0376E6E7u);
    // The reference has to hit the published check value as well, otherwise two implementations
    // with the same mistake would still agree with each other.
    EXPECT_EQ(bitSerialCrc(digits, check.size()), 0x0376E6E7u);

    // A longer run with varied byte values compares the two implementations on far more register
    // states than nine digits reach.
    const Bytes noise = tsw::garbage(1000, 7);
    EXPECT_EQ(tsw::crc32Mpeg2(noise.data(), noise.size()), bitSerialCrc(noise.data(), noise.size()));
}

TEST(TsWriterCrc, PatSectionIsExactAndCarriesItsCrc)
{
    tsw::PatRecipe recipe;
    recipe.transportStreamId = 0x0001;
    recipe.programs = {{0, 0x0010}, {1, 0x1000}};
    const Bytes pat = tsw::patSection(recipe);

    // The section length 0x11 is 17: five bytes up to last_section_number, two entries of four
    // bytes and four CRC bytes. The reserved bits are ones, which turns PID 0x0010 into E0 10 and
    // PID 0x1000 into F0 00.
    const Bytes expectedHead = {0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xF0, 0x00};
    // Fatal on purpose: the comparisons below step back four bytes from the end and read the whole
    // expected head, so the size must be right first.
    ASSERT_EQ(pat.size(), expectedHead.size() + 4);
    EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), pat.begin()));

    const uint32_t crc = bitSerialCrc(pat.data(), pat.size() - 4);
    const Bytes crcBytes = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    EXPECT_TRUE(std::equal(crcBytes.begin(), crcBytes.end(), pat.end() - 4));
    // A section with its CRC_32 appended leaves no remainder.
    EXPECT_EQ(bitSerialCrc(pat.data(), pat.size()), 0u);
}

TEST(TsWriterSection, DescriptorsTakeExactlyTheLengthAsked)
{
    // The lengths cluster around 257, the most one descriptor can take: a tag byte, a length byte
    // and 255 data bytes. At 258 a full descriptor would leave a single byte, too little for
    // another, so the split must shift bytes between the two.
    for (size_t length : {size_t(0), size_t(2), size_t(3), size_t(257), size_t(258), size_t(259), size_t(600)}) {
        SCOPED_TRACE(length);
        const Bytes d = tsw::descriptors(length);
        ASSERT_EQ(d.size(), length);
        size_t at = 0;
        // Walks from tag to tag by the stored data lengths, as a demuxer would. The assertion
        // makes sure the length byte exists before it is read, and the check after the loop
        // catches a last descriptor that claims more bytes than were written.
        while (at < d.size()) {
            ASSERT_LE(at + 2, d.size());
            at += 2 + d[at + 1];
        }
        EXPECT_EQ(at, length);
    }
    // Kept out of the loop because a lone tag byte has no length byte, so the walk above would
    // fail on it.
    EXPECT_EQ(tsw::descriptors(1).size(), 1u);
}

TEST(TsWriterSection, PmtFieldsSitWhereTheyBelong)
{
    tsw::PmtRecipe recipe;
    recipe.programNumber = 7;
    // This PID has all 13 bits set, so a bit lost or misplaced in the field would show.
    recipe.pcrPid = 0x1FFF;
    recipe.programInfo = tsw::descriptors(6);
    recipe.streams = {{0x1B, 0x1234, tsw::descriptors(3)}, {0x0F, 0x0101, {}}};
    const Bytes pmt = tsw::pmtSection(recipe);

    // The length counts what follows its own field, hence the three bytes added for table_id and
    // the two length bytes.
    const size_t sectionLength = size_t((pmt[1] & 0x0F) << 8 | pmt[2]);
    EXPECT_EQ(sectionLength + 3, pmt.size());
    EXPECT_EQ(pmt[0], 0x02);
    EXPECT_EQ((pmt[3] << 8) | pmt[4], 7);
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 0x1FFF);
    EXPECT_EQ(((pmt[10] & 0x0F) << 8) | pmt[11], 6);
    // The fixed part ends with program_info_length at byte 11. The six descriptor bytes follow, so
    // the first stream entry begins at 18.
    const uint8_t* first = &pmt[12 + 6];
    EXPECT_EQ(first[0], 0x1B);
    EXPECT_EQ(((first[1] & 0x1F) << 8) | first[2], 0x1234);
    EXPECT_EQ(((first[3] & 0x0F) << 8) | first[4], 3);
    // A stream entry is five fixed bytes plus its descriptors, here three, so the next entry
    // starts eight bytes later.
    const uint8_t* second = first + 5 + 3;
    EXPECT_EQ(second[0], 0x0F);
    EXPECT_EQ(((second[1] & 0x1F) << 8) | second[2], 0x0101);
    // The second entry has no descriptors, so its five bytes and the four CRC bytes must end
    // exactly at the end of the section.
    EXPECT_EQ(second + 5 + 4, pmt.data() + pmt.size());
    EXPECT_EQ(bitSerialCrc(pmt.data(), pmt.size()), 0u);
}

TEST(TsWriterSection, LongPmtSplitsIntoContinuationPackets)
{
    tsw::PmtRecipe recipe;
    // Makes the section 386 bytes long: 12 fixed, 300 of program info, stream entries of 45 and
    // 25, and 4 of CRC. Two full payloads hold 368, so at least three packets are needed and one
    // of them is a middle packet.
    recipe.programInfo = tsw::descriptors(300);
    recipe.streams = {{0x1B, 0x0100, tsw::descriptors(40)}, {0x0F, 0x0101, tsw::descriptors(20)}};
    const Bytes pmt = tsw::pmtSection(recipe);
    ASSERT_GT(pmt.size(), 2 * tsw::kMaxPayload);

    struct Case
    {
        uint8_t pointerField;
        uint8_t firstCounter;
    };
    // Starting at 14, three packets carry the counters 14, 15 and 0, which exercises the wrap. The
    // second case moves the section start by five skipped bytes.
    for (const Case c : {Case{0, 14}, Case{5, 3}}) {
        SCOPED_TRACE(int(c.pointerField));
        uint8_t counter = c.firstCounter;
        // The skipped bytes get 0xAA so that they cannot be mistaken for the 0xFF padding after
        // the section. The call also advances counter, which is checked after the packets.
        const auto packets = tsw::sectionPackets(0x1000, pmt, counter, {c.pointerField, 0xAA, {}});
        const size_t firstRoom = tsw::kMaxPayload - 1 - c.pointerField;
        // Rounds up the division of what the first packet could not take. With pointer_field 0
        // that is 386 - 183 = 203 bytes, so two more packets and three in total; with 5 it is 208
        // bytes and again three packets.
        const size_t expectedCount = 1 + (pmt.size() - firstRoom + tsw::kMaxPayload - 1) / tsw::kMaxPayload;
        ASSERT_EQ(packets.size(), expectedCount);

        Bytes reassembled;
        for (size_t i = 0; i < packets.size(); ++i) {
            const Packet& p = packets[i];
            EXPECT_EQ(p[0], tsw::kSyncByte);
            EXPECT_EQ(pidOf(p.data()), 0x1000);
            EXPECT_EQ(unitStart(p.data()), i == 0);
            EXPECT_EQ(p[3] & 0x30, 0x10) << "payload only";
            EXPECT_EQ(p[3] & 0x0F, (c.firstCounter + i) % 16);
            size_t start = 4;
            if (i == 0) {
                EXPECT_EQ(p[4], c.pointerField);
                EXPECT_TRUE(std::all_of(p.begin() + 5, p.begin() + 5 + c.pointerField, [](uint8_t b) {
                    return b == 0xAA;
                }));
                // Skips the pointer_field and the bytes it jumps over, so that the reassembled
                // data starts with table_id.
                start = 5 + c.pointerField;
            }
            reassembled.insert(reassembled.end(), p.begin() + long(start), p.end());
        }
        EXPECT_EQ(counter, (c.firstCounter + packets.size()) % 16);
        // Must be fatal, because the comparisons below read as many bytes as the section has and
        // then go on from there.
        ASSERT_GE(reassembled.size(), pmt.size());
        EXPECT_TRUE(std::equal(pmt.begin(), pmt.end(), reassembled.begin()));
        EXPECT_TRUE(std::all_of(reassembled.begin() + long(pmt.size()), reassembled.end(), [](uint8_t b) {
            return b == 0xFF;
        }));
    }
}

TEST(TsWriterSection, PatPacketCanCarryAPcr)
{
    uint8_t counter = 0;
    tsw::SectionLayout layout;
    // The length is left unset, and the check below shows it comes out as 7: the flags byte and
    // six PCR bytes. Room left in the packet therefore goes to padding after the section, not to
    // stuffing before it.
    layout.firstAdaptation = tsw::AdaptationField{};
    layout.firstAdaptation->pcr = tsw::Pcr{123456, 0};
    const Bytes pat = tsw::patSection({});
    const auto packets = tsw::sectionPackets(tsw::kPatPid, pat, counter, layout);
    ASSERT_EQ(packets.size(), 1u);
    const Packet& p = packets[0];
    EXPECT_EQ(p[3] & 0x30, 0x30);
    EXPECT_EQ(p[4], 7);
    ASSERT_TRUE(tsw::readPcr(p.data()));
    EXPECT_EQ(tsw::readPcr(p.data())->base, 123456u);
    // The offset is 12: four header bytes, the length byte and the seven bytes it counts. The
    // section itself follows at 13.
    EXPECT_EQ(p[12], 0) << "pointer_field right after the adaptation field";
    EXPECT_TRUE(std::equal(pat.begin(), pat.end(), p.begin() + 13));
}

// ---------------------------------------------------------------------------
// Packets

TEST(TsWriterPacket, HeaderBitsAreExact)
{
    struct Case
    {
        tsw::PacketRecipe recipe;
        std::array<uint8_t, 4> header;
    };
    // Each recipe starts from the defaults and changes just the named fields, so a wrong header
    // points to the fields edited in that case.
    auto recipe = [](auto edit) {
        tsw::PacketRecipe s;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {recipe([](auto&) {}), {0x47, 0x00, 0x00, 0x10}},
        {recipe([](auto& s) {
             s.syncByte = 0x46;
         }),
         {0x46, 0x00, 0x00, 0x10}},
        {recipe([](auto& s) {
             s.transportError = true;
             s.payloadUnitStart = true;
             s.transportPriority = true;
         }),
         {0x47, 0xE0, 0x00, 0x10}},
        {recipe([](auto& s) {
             // The last header byte combines three fields: scrambling 2 gives 0x80, payload only
             // gives 0x10 and counter 15 gives 0x0F, together 0x9F.
             s.pid = 0x1FFF;
             s.continuityCounter = 15;
             s.scrambling = 2;
         }),
         {0x47, 0x1F, 0xFF, 0x9F}},
        {recipe([](auto& s) {
             // With no payload the derived control bits announce an adaptation field alone, 0x20.
             // The next case adds a payload and so turns them into 0x30.
             s.adaptation = tsw::AdaptationField{};
         }),
         {0x47, 0x00, 0x00, 0x20}},
        {recipe([](auto& s) {
             s.adaptation = tsw::AdaptationField{};
             s.payload = {1, 2, 3};
         }),
         {0x47, 0x00, 0x00, 0x30}},
        {recipe([](auto& s) {
             // An explicit 0 must reach the header and not be taken for an unset value, which
             // would be derived as 0x10.
             s.adaptationFieldControl = 0;
         }),
         {0x47, 0x00, 0x00, 0x00}},
        {recipe([](auto& s) {
             // The header claims payload only although the packet is built with an adaptation
             // field; the explicit value has to win over the derived 0x20.
             s.adaptation = tsw::AdaptationField{};
             s.adaptationFieldControl = 1;
         }),
         {0x47, 0x00, 0x00, 0x10}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Packet p = tsw::makePacket(cases[i].recipe);
        EXPECT_TRUE(std::equal(cases[i].header.begin(), cases[i].header.end(), p.begin()));
    }
}

TEST(TsWriterPacket, PcrRoundTripsThroughTheAdaptationField)
{
    // The values aim at the field edges: the largest base with the largest extension, 256 for the
    // extension's ninth bit, and a base with nothing but bit 32 set, which a 32-bit intermediate
    // would lose.
    const tsw::Pcr cases[] = {{0, 0}, {1, 0}, {0x1FFFFFFFFull, 299}, {0x123456789ull, 256}, {0x100000000ull, 1}};
    for (const tsw::Pcr& pcr : cases) {
        SCOPED_TRACE(pcr.base);
        const Packet p = tsw::pcrOnlyPacket(0x0100, 3, pcr);
        EXPECT_EQ(p[3], 0x23);
        // 183 is the packet size less the four header bytes and the length byte itself.
        EXPECT_EQ(p[4], 183) << "adaptation field fills the packet";
        EXPECT_EQ(p[5], 0x10);

        // The six bits between base and extension are reserved and written as ones. The three
        // fields make 48 bits, so the PCR takes bytes 6 to 11 and stuffing begins at 12.
        BitPacker expected;
        expected.put(pcr.base, 33);
        expected.put(0x3F, 6);
        expected.put(pcr.extension, 9);
        EXPECT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), p.begin() + 6));
        EXPECT_TRUE(std::all_of(p.begin() + 12, p.end(), [](uint8_t b) {
            return b == 0xFF;
        }));

        const auto back = tsw::readPcr(p.data());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->base, pcr.base);
        EXPECT_EQ(back->extension, pcr.extension);
    }
}

TEST(TsWriterPacket, AdaptationFieldLengthIsWrittenAsGiven)
{
    struct Case
    {
        uint8_t length;
        bool pcr;
        size_t payloadSize;
        bool pcrReadable;
    };
    const Case cases[] = {
        {0, false, 183, false},                       // a lone length byte, no flags
        {1, false, 10, false},  {6, true, 0, false},  // PCR_flag set, but the field is one byte short of the PCR
        {7, true, 176, true},   {7, true, 0, true},  {183, true, 0, true},  // fills the packet
        {200, false, 0, false},                                             // claims more than the packet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.length));
        tsw::PacketRecipe recipe;
        recipe.pid = 0x0100;
        recipe.adaptation = tsw::AdaptationField{};
        recipe.adaptation->length = c.length;
        if (c.pcr)
            recipe.adaptation->pcr = tsw::Pcr{0x1ABCDEF01ull, 5};
        // 0x5A differs from the 0xFF used for stuffing and padding, so a payload that starts or
        // ends in the wrong place is noticed.
        recipe.payload.assign(c.payloadSize, 0x5A);
        const Packet p = tsw::makePacket(recipe);

        EXPECT_EQ(p[4], c.length);
        // With length 0 there is no flags byte and byte 5 is already payload. Its value 0x5A
        // happens to have bit 0x10 set, so testing it would look like a PCR_flag.
        if (c.length >= 1) {
            EXPECT_EQ((p[5] & 0x10) != 0, c.pcr);
        }
        EXPECT_EQ(tsw::readPcr(p.data()).has_value(), c.pcrReadable);
        // The payload begins after the header, the length byte and the claimed length, but no
        // later than the packet end. Length 200 would give 205, so it is capped at 188 and the
        // room becomes 0.
        const size_t payloadStart = std::min<size_t>(188, 5 + c.length);
        EXPECT_EQ(tsw::payloadRoom(c.length), 188 - payloadStart);
        EXPECT_TRUE(
            std::all_of(p.begin() + long(payloadStart), p.begin() + long(payloadStart + c.payloadSize), [](uint8_t b) {
                return b == 0x5A;
            }));
        // What the payload leaves free must be padding. With length 1 and ten payload bytes, the
        // payload takes bytes 6 to 15 and the padding runs from 16 to 187.
        EXPECT_TRUE(std::all_of(p.begin() + long(payloadStart + c.payloadSize), p.end(), [](uint8_t b) {
            return b == 0xFF;
        }));
    }
}

TEST(TsWriterPacket, FlagsAndStuffingOfTheAdaptationField)
{
    tsw::PacketRecipe recipe;
    recipe.adaptation = tsw::AdaptationField{};
    recipe.adaptation->discontinuity = true;
    recipe.adaptation->randomAccess = true;
    // A value other than the default proves that the recipe's stuffing byte is the one used.
    recipe.adaptation->stuffing = 0x00;
    recipe.payload = {0xE1, 0xE2};
    const Packet p = tsw::makePacket(recipe);
    EXPECT_EQ(p[4], 183 - 2) << "an unset length fills the packet up to the payload";
    // Discontinuity is 0x80 and random access 0x40. The PCR_flag stays clear, so stuffing starts
    // directly after this byte.
    EXPECT_EQ(p[5], 0xC0);
    EXPECT_TRUE(std::all_of(p.begin() + 6, p.end() - 2, [](uint8_t b) {
        return b == 0x00;
    }));
    EXPECT_EQ(p[186], 0xE1);
    EXPECT_EQ(p[187], 0xE2);
}

TEST(TsWriterPacket, OversizedContentThrows)
{
    tsw::PacketRecipe payloadOnly;
    // One byte more than the 184 that fit behind the header.
    payloadOnly.payload.assign(185, 0);
    EXPECT_THROW(tsw::makePacket(payloadOnly), std::length_error);

    tsw::PacketRecipe withPcr;
    withPcr.adaptation = tsw::AdaptationField{};
    withPcr.adaptation->pcr = tsw::Pcr{};
    withPcr.payload.assign(177, 0);  // one more than the room beside a PCR
    EXPECT_THROW(tsw::makePacket(withPcr), std::length_error);

    tsw::PesStart pes;
    // The PES header takes 14 of the 184 payload bytes: nine up to the header length byte and five
    // of PTS. At most 170 elementary bytes fit, so 171 is the first size that must fail.
    pes.elementary.assign(171, 0);
    EXPECT_THROW(tsw::pesStartPacket(pes), std::length_error);
}

TEST(TsWriterPacket, PesStartCarriesHeaderAndPts)
{
    // Zero and all ones cover the ends of the 33-bit range. The alternating pattern reveals bit
    // groups that are shifted by one or swapped with a marker bit.
    for (uint64_t pts : {uint64_t(0), uint64_t(900000), uint64_t(0x1FFFFFFFF), uint64_t(0x155555555)}) {
        SCOPED_TRACE(pts);
        tsw::PesStart start;
        start.pid = 0x0100;
        start.continuityCounter = 9;
        start.pts = pts;
        // The PCR gives the adaptation field a fixed content of seven bytes, and the elementary
        // data is padded behind, so the PES header sits at offset 12.
        start.pcr = tsw::Pcr{pts, 0};
        start.randomAccess = true;
        start.elementary = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
        const Packet p = tsw::pesStartPacket(start);
        EXPECT_TRUE(unitStart(p.data()));
        EXPECT_EQ(p[3], 0x39);
        EXPECT_EQ(p[5], 0x50) << "random_access_indicator and PCR_flag";

        const uint8_t* pes = p.data() + 12;
        // After the start code and stream id come a zero, unbounded length, the two flag bytes, of
        // which the second announces a PTS alone, and the count of five PTS bytes.
        const Bytes prefix = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), pes));
        BitPacker expected;
        // The 33 bits are split into groups of 3, 15 and 15, each followed by a marker bit of 1.
        // With the four leading bits that makes 40 bits, or five bytes. For 900000 the groups are
        // 0, 27 and 15264.
        expected.put(0x2, 4);
        expected.put(pts >> 30, 3);
        expected.put(1, 1);
        expected.put((pts >> 15) & 0x7FFF, 15);
        expected.put(1, 1);
        expected.put(pts & 0x7FFF, 15);
        expected.put(1, 1);
        EXPECT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), pes + 9));
        EXPECT_EQ(tsw::readPts(pes), pts);
        EXPECT_TRUE(std::equal(start.elementary.begin(), start.elementary.end(), pes + 14));
    }
}

TEST(TsWriterPacket, NullPacketsAndGarbage)
{
    const Packet null = tsw::nullPacket(4);
    EXPECT_EQ(pidOf(null.data()), 0x1FFF);
    EXPECT_EQ(null[3], 0x14);
    EXPECT_TRUE(std::all_of(null.begin() + 4, null.end(), [](uint8_t b) {
        return b == 0xFF;
    }));

    // Over 20000 bytes, an even spread across 256 values would contain the sync byte about 78
    // times, so a generator that fails to exclude it would hardly pass by luck.
    const Bytes a = tsw::garbage(20000, 1);
    EXPECT_EQ(std::count(a.begin(), a.end(), tsw::kSyncByte), 0);
    EXPECT_EQ(a, tsw::garbage(20000, 1));
    EXPECT_NE(a, tsw::garbage(20000, 2));
    // Spread over all other values, not a constant run.
    EXPECT_GT(std::set<uint8_t>(a.begin(), a.end()).size(), 250u);
}

// ---------------------------------------------------------------------------
// Synthetic programme

void expectIndexMatchesBytes(const tsw::Programme& programme, const tsw::ProgrammeRecipe& recipe)
{
    const Bytes& bytes = programme.bytes;
    // Later loops step by 188 and read inside each packet, so the size has to be settled first. A
    // fatal assertion in this helper ends just the helper; the calling test continues.
    ASSERT_EQ(bytes.size(), recipe.packets * 188);
    for (size_t at = 0; at < bytes.size(); at += 188)
        ASSERT_EQ(bytes[at], tsw::kSyncByte) << at;

    // Checks that each indexed offset really holds a PAT start. It does not look for PATs absent
    // from the index, unlike the PCR and frame checks below, which scan the whole stream.
    for (size_t at : programme.index.patOffsets) {
        EXPECT_EQ(pidOf(&bytes[at]), 0);
        EXPECT_TRUE(unitStart(&bytes[at]));
    }
    for (size_t at : programme.index.pmtOffsets) {
        EXPECT_EQ(pidOf(&bytes[at]), recipe.pmtPid);
        // Byte 5 is table_id only if the packet has no adaptation field and a pointer_field of 0.
        EXPECT_EQ(bytes[at + 5], 0x02) << "table_id after pointer_field";
    }
    const uint16_t pcrPid = recipe.pcrPid.value_or(recipe.videoPid);
    // Collects the PCRs from the bytes alone, so both a missing and a surplus index entry show up
    // as a difference in count.
    std::vector<size_t> pcrOffsets;
    for (size_t at = 0; at < bytes.size(); at += 188)
        if (tsw::readPcr(&bytes[at])) {
            pcrOffsets.push_back(at);
            EXPECT_EQ(pidOf(&bytes[at]), pcrPid);
        }
    // Fatal because the loop uses one index for both lists.
    ASSERT_EQ(pcrOffsets.size(), programme.index.pcrs.size());
    for (size_t i = 0; i < pcrOffsets.size(); ++i) {
        EXPECT_EQ(programme.index.pcrs[i].offset, pcrOffsets[i]);
        EXPECT_EQ(programme.index.pcrs[i].base, tsw::readPcr(&bytes[pcrOffsets[i]])->base);
    }
    std::vector<size_t> frameOffsets;
    for (size_t at = 0; at < bytes.size(); at += 188)
        if (pidOf(&bytes[at]) == recipe.videoPid && unitStart(&bytes[at]))
            frameOffsets.push_back(at);
    // Comparing whole vectors checks count, order and offsets at once.
    EXPECT_EQ(frameOffsets, programme.index.frameStarts);
}

TEST(TsWriterProgramme, DefaultsPutEachItemOnItsSlotAsIndexed)
{
    tsw::ProgrammeRecipe recipe;
    recipe.audioPid = 0x0101;
    const tsw::Programme programme = tsw::buildProgramme(recipe);
    expectIndexMatchesBytes(programme, recipe);

    // With the defaults nothing collides with the PSI, so every item sits on its slot.
    std::vector<size_t> pats;
    for (size_t slot = 0; slot < recipe.packets; slot += recipe.psiInterval)
        pats.push_back(slot * 188);
    EXPECT_EQ(programme.index.patOffsets, pats);
    // The division is exact: 500 packets with a PCR every 10 give 50, and the phase of 2 is below
    // the interval, so the last one still falls inside the stream.
    ASSERT_EQ(programme.index.pcrs.size(), recipe.packets / recipe.pcrInterval);
    for (size_t i = 0; i < programme.index.pcrs.size(); ++i) {
        EXPECT_EQ(programme.index.pcrs[i].offset, (i * recipe.pcrInterval + recipe.pcrPhase) * 188);
        // One step is 40 ms times 90 ticks, or 3600. PCR 1 at slot 12 thus has base 93600. The sum
        // stays far below 2^33, so no wrap has to be computed here.
        EXPECT_EQ(programme.index.pcrs[i].base, recipe.firstPcrBase + i * uint64_t(recipe.pcrStepMs) * 90);
    }
    ASSERT_EQ(programme.index.frameStarts.size(), recipe.packets / recipe.frameInterval);
    // Frame 1 is due at slot 27, which is not a PCR slot, so this checks frameInterval and
    // framePhase on their own.
    EXPECT_EQ(programme.index.frameStarts[1], (recipe.frameInterval + recipe.framePhase) * 188);
    EXPECT_FALSE(programme.index.audioOffsets.empty());
    // Audio gives way to other due items, so exact slots are not asserted, just that the indexed
    // packets carry the audio PID.
    for (size_t at : programme.index.audioOffsets)
        EXPECT_EQ(pidOf(&programme.bytes[at]), 0x0101);
}

TEST(TsWriterProgramme, SeparatePcrPidChosenFramesAndWrap)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 200;
    recipe.psiInterval = 0;
    // With its own PID a PCR can no longer ride in a video packet, so it occupies a slot that a
    // frame start may also want.
    recipe.pcrPid = 0x0300;
    recipe.firstPcrBase = tsw::kPcrBaseModulus - 2 * 40 * 90;  // wraps at the third PCR
    recipe.frameInterval = 0;
    recipe.frameStarts = {2, 3, 150};  // 2 is taken by the PCR and moves on
    const tsw::Programme programme = tsw::buildProgramme(recipe);
    expectIndexMatchesBytes(programme, recipe);

    EXPECT_EQ(programme.index.patOffsets, std::vector<size_t>{0});
    // The delay carries over: the frame due at 2 takes slot 3, which pushes the one due at 3 to
    // slot 4. Slot 150 is free, as the nearest PCRs are due at 142 and 152.
    EXPECT_EQ(programme.index.frameStarts, (std::vector<size_t>{3 * 188, 4 * 188, 150 * 188}));
    const auto& pcrs = programme.index.pcrs;
    ASSERT_GE(pcrs.size(), 4u);
    // PCRs 0 to 3 have the bases 2^33 - 7200, 2^33 - 3600, 0 and 3600, so the wrap lands exactly
    // on zero.
    EXPECT_EQ(pcrs[2].base, 0u);
    EXPECT_EQ(pcrs[3].base, 40u * 90);
    EXPECT_EQ(pcrs[1].base, tsw::kPcrBaseModulus - 40 * 90);
}

TEST(TsWriterProgramme, RejectsRecipesThatCannotBeLaidOut)
{
    tsw::ProgrammeRecipe clash;
    // Video and audio on one PID could not be told apart in the stream, so the recipe has to be
    // refused.
    clash.audioPid = clash.videoPid;
    EXPECT_THROW(tsw::buildProgramme(clash), std::invalid_argument);
    tsw::ProgrammeRecipe phase;
    // The phase must stay below the interval; equal to it is the first value that has to be
    // rejected.
    phase.pcrPhase = phase.pcrInterval;
    EXPECT_THROW(tsw::buildProgramme(phase), std::invalid_argument);
}

// Returns the first match, or null when no stream has the PID. The pointer refers into the vector
// passed in, so callers must keep that vector in a variable; a temporary would leave it dangling.
const tsmedia::StreamInfo* streamWithPid(const std::vector<tsmedia::StreamInfo>& streams, int pid)
{
    for (const auto& s : streams)
        if (s.pid == pid)
            return &s;
    return nullptr;
}

TEST(TsWriterProgramme, FfprobeReadsTheSyntheticProgramme)
{
    ASSERT_TRUE(tsmedia::haveFfmpeg()) << "ffprobe is needed to check the writer";
    tsw::TempDir dir;

    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;
    recipe.psiInterval = 0;  // one PAT and one PMT, so ffprobe cannot fall back on a later copy
    recipe.videoPid = 0x0123;
    recipe.audioPid = 0x0456;
    const tsw::Programme programme = tsw::buildProgramme(recipe);
    const std::string path = dir.write("programme.ts", programme.bytes);

    const auto streams = tsmedia::ffprobeStreams(path);
    const auto* video = streamWithPid(streams, 0x0123);
    ASSERT_NE(video, nullptr) << "ffprobe found " << streams.size() << " streams";
    EXPECT_EQ(video->codecType, "video");
    EXPECT_EQ(video->codecName, "h264");
    // Offset 12 holds because the first frame packet also carries a PCR: four header bytes, the
    // length byte, the flags byte and six PCR bytes come before the PES header.
    const uint64_t firstPts = tsw::readPts(&programme.bytes[programme.index.frameStarts[0] + 12]);
    EXPECT_EQ(video->fields.at("start_pts"), std::to_string(firstPts));
    const auto* audio = streamWithPid(streams, 0x0456);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codecType, "audio");
    const auto duration = tsmedia::ffprobeDuration(path);
    ASSERT_TRUE(duration);
    // 2000 packets at 40 ms per 10 packets make 8 seconds. The tolerance allows for the first and
    // last timestamps not lying exactly at the ends of the stream.
    EXPECT_NEAR(*duration, double(recipe.packets / recipe.pcrInterval * size_t(recipe.pcrStepMs)) / 1000, 0.1);

    // With its CRC_32 broken the PMT is dropped and the stream types stay unknown:
    // ffprobe really checks the CRC we write.
    Bytes damaged = programme.bytes;
    const size_t pmt = programme.index.pmtOffsets.at(0);
    // The packet header takes four bytes and the pointer_field one, so table_id is at 5 and the
    // section length at 6 and 7.
    const size_t sectionLength = size_t((damaged[pmt + 6] & 0x0F) << 8 | damaged[pmt + 7]);
    // Flips one bit in the last CRC byte and leaves the table itself intact, so a changed result
    // can come from nothing but the CRC check. A section length of 23, for instance, puts that
    // byte at offset 30 of the packet.
    damaged[pmt + 5 + 3 + sectionLength - 1] ^= 0x01;
    const auto damagedStreams = tsmedia::ffprobeStreams(dir.write("damaged.ts", damaged));
    const auto* guessed = streamWithPid(damagedStreams, 0x0123);
    // Either outcome is accepted: ffprobe may drop the stream or list it with another codec. What
    // must not happen is that it still learns the type from the damaged table.
    EXPECT_TRUE(guessed == nullptr || guessed->codecName != "h264");
}

TEST(TsWriterProgramme, FfprobeReadsALongPmt)
{
    ASSERT_TRUE(tsmedia::haveFfmpeg()) << "ffprobe is needed to check the writer";
    tsw::TempDir dir;

    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.pmt = tsw::PmtRecipe{};
    recipe.pmt->programInfo = tsw::descriptors(400);
    // The section grows to 571 bytes: 12 fixed, 400 of program info, 155 for the stream and 4 of
    // CRC. Three packets hold 183 + 184 + 184 = 551, so a fourth is needed.
    recipe.pmt->streams = {{0x1B, 0x0100, tsw::descriptors(150)}};
    const tsw::Programme programme = tsw::buildProgramme(recipe);
    ASSERT_EQ(programme.index.pmtOffsets[0], 188u);
    // The PAT takes slot 0 and the PMT slots 1 to 4, so the PCR due at slot 2 first finds room at
    // 5.
    EXPECT_EQ(programme.index.pcrs[0].offset, 5 * 188u) << "PCR waits for the four PMT packets";

    const auto streams = tsmedia::ffprobeStreams(dir.write("long_pmt.ts", programme.bytes));
    const auto* video = streamWithPid(streams, 0x0100);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->codecName, "h264");
}

// ---------------------------------------------------------------------------
// Helpers around ffmpeg, ffprobe and the corpus

TEST(MediaFixtures, FfmpegRecordingHasWholePacketsAndTheAskedDuration)
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 2.0;
    recipe.gop = 25;
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, recipe);

    const auto size = std::filesystem::file_size(path);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 188, 0u);
    const auto duration = tsmedia::ffprobeDuration(path);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, recipe.seconds, 0.2);

    const auto streams = tsmedia::ffprobeStreams(path);
    // 0x100 and 0x101 are the PIDs that ffmpeg's muxer gives to the first two streams by default.
    ASSERT_NE(streamWithPid(streams, 0x100), nullptr);
    EXPECT_EQ(streamWithPid(streams, 0x100)->codecName, "h264");
    ASSERT_NE(streamWithPid(streams, 0x101), nullptr);
    EXPECT_EQ(streamWithPid(streams, 0x101)->codecName, "aac");

    // ffmpeg's PAT is the writer's default PAT: an outside check of the CRC.
    const Bytes bytes = readAll(path);
    const auto pat = std::find_if(bytes.begin(), bytes.end(), [&](const uint8_t& b) {
        const size_t at = size_t(&b - bytes.data());
        // The boundary test comes first because pidOf reads two bytes beyond b. At the start of a
        // whole packet those exist; at the last bytes of the file they would not.
        return at % 188 == 0 && pidOf(&b) == 0 && unitStart(&b);
    });
    ASSERT_NE(pat, bytes.end());
    const Bytes ours = tsw::patSection({});
    // Skips the four header bytes and a pointer_field of 0. The comparison covers the full
    // section, so the CRC bytes are included.
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), pat + 5));

    // The second request is served from the cache.
    struct stat before
    {
    };
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string again;
    ASSERT_FFMPEG_RECORDING(again, recipe);
    struct stat after
    {
    };
    ASSERT_EQ(stat(again.c_str(), &after), 0);
    EXPECT_EQ(again, path);
    // An equal path alone would not prove reuse, since a new recording could have been moved to
    // the same name. Such a file would have another inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(MediaFixtures, MuxerArgumentsMakeADistinctRecording)
{
    tsmedia::RecordingRecipe plain;
    plain.seconds = 1.0;
    // Without audio each recording has a single stream, so element 0 below is the video.
    plain.audio = false;
    tsmedia::RecordingRecipe shifted = plain;
    shifted.muxerArgs = {"-output_ts_offset", "30"};
    std::string plainPath;
    std::string shiftedPath;
    ASSERT_FFMPEG_RECORDING(plainPath, plain);
    ASSERT_FFMPEG_RECORDING(shiftedPath, shifted);
    // If the extra arguments did not affect the path, the cache could hand out the plain recording
    // for the shifted recipe.
    EXPECT_NE(plainPath, shiftedPath);

    const auto plainVideo = tsmedia::ffprobeStreams(plainPath);
    const auto shiftedVideo = tsmedia::ffprobeStreams(shiftedPath);
    ASSERT_EQ(plainVideo.size(), 1u);
    ASSERT_EQ(shiftedVideo.size(), 1u);
    // Comparing two recordings cancels the start delay that the muxer adds by itself, which leaves
    // just the requested offset.
    const double shift =
        std::stod(shiftedVideo[0].fields.at("start_time")) - std::stod(plainVideo[0].fields.at("start_time"));
    EXPECT_NEAR(shift, 30.0, 0.2);
}

TEST(MediaFixtures, ConcurrentCallersShareOneRecording)
{
    if (!tsmedia::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed; this test needs both";
    // A new, empty cache makes sure the recording does not exist yet when the callers start. It is
    // declared before the environment guard so that the variable is restored before the directory
    // is removed.
    tsw::TempDir cache;
    const ScopedEnv env("TS_FIXTURE_CACHE", cache.path());

    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 1.0;
    recipe.audio = false;
    // Both vectors get their final size before the threads start. Each thread writes its own
    // elements and nothing is reallocated, so no lock is needed here.
    std::vector<std::string> paths(3);
    std::vector<std::string> errors(3);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < paths.size(); ++i)
        callers.emplace_back([&, i] {
            paths[i] = tsmedia::makeFfmpegRecording(recipe, errors[i]);
        });
    // Joining comes before the results are read and before the guard restores the environment
    // variable at the end of the test.
    for (auto& caller : callers)
        caller.join();

    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(paths[i], paths[0]);
    }
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(cache.path()))
        entries.push_back(entry.path().string());
    // The directory must hold the one recording and nothing else, so a leftover partial file or a
    // second copy fails the comparison.
    EXPECT_EQ(entries, std::vector<std::string>{paths[0]}) << "no temporary file left behind";
    const auto duration = tsmedia::ffprobeDuration(paths[0]);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 1.0, 0.2);
}

TEST(MediaFixtures, FfprobeHelpersReportNothingForANonStream)
{
    ASSERT_TRUE(tsmedia::haveFfmpeg()) << "ffprobe is needed to check its helpers";
    tsw::TempDir dir;
    // The noise contains no sync byte, so there is no packet boundary that ffprobe could lock on
    // to.
    const std::string path = dir.write("noise.bin", tsw::garbage(4096, 3));
    EXPECT_TRUE(tsmedia::ffprobeStreams(path).empty());
    EXPECT_FALSE(tsmedia::ffprobeDuration(dir.file("missing.ts")));

    // A program that cannot be started is reported through the result, with status -1 and its name
    // in the error text, so callers can tell it from a program that ran and returned its own
    // status.
    const auto missing = tsmedia::runCommand({"no-such-program-for-ts-tests"});
    EXPECT_EQ(missing.exitStatus, -1);
    EXPECT_NE(missing.err.find("no-such-program-for-ts-tests"), std::string::npos);
}

TEST(MediaFixtures, SamplesDirComesFromTheEnvironmentWhenItExists)
{
    tsw::TempDir dir;
    {
        // The inner scope ends the override before the next one begins, and both end before the
        // directory is deleted.
        const ScopedEnv env("TS_SAMPLES_DIR", dir.path());
        EXPECT_EQ(tsmedia::samplesDir(), dir.path());
    }
    {
        const ScopedEnv env("TS_SAMPLES_DIR", dir.file("absent"));
        // A configured directory that does not exist must give an empty string, not the unusable
        // path.
        EXPECT_EQ(tsmedia::samplesDir(), "");
    }
}

TEST(TsWriterFiles, TempDirIsPrivateToTheTestAndRemoved)
{
    std::string path;
    {
        tsw::TempDir first;
        // Both directories belong to the same running test and exist at the same time, so the test
        // name in the path cannot separate them; the suffix has to.
        tsw::TempDir second;
        path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_NE(path.find("TsWriterFiles.TempDirIsPrivateToTheTestAndRemoved"), std::string::npos);
        // Leaves a file behind on purpose, so the removal checked below has to deal with a
        // directory that is not empty.
        const std::string file = first.write("a.ts", Bytes{1, 2, 3});
        EXPECT_EQ(readAll(file), (Bytes{1, 2, 3}));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
