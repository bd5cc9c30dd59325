/*
 * Builds MPEG transport streams in memory for tests: single packets, PAT and PMT sections, PES
 * headers and whole programmes with an index of where their items landed. Packet makers fill a
 * PacketRecipe and hand it to makePacket, which lays out the bytes; sections get their length and
 * CRC in longSection and are split into packets by sectionPackets. ProgrammeBuilder sits on top
 * and picks one packet for each slot, keeping a continuity counter per PID. Payloads and sections
 * that do not fit throw std::length_error rather than being cut. Small file helpers and a
 * temporary directory put the bytes on disk.
 */
#include "ts_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

namespace tsw {

namespace {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kPrivateDescriptorTag = 0xF0;
// Tag byte, length byte and the 255 bytes an 8-bit length can count, 257 in all.
constexpr size_t kMaxDescriptorSize = 2 + 255;
constexpr size_t kMaxSectionLength = 1021;  // section_length limit of PAT and PMT
constexpr size_t kPesHeaderSize = 14;       // with a PTS and nothing else
// This and the next two are bits of the flags byte that follows adaptation_field_length.
constexpr uint8_t kPcrFlag = 0x10;
constexpr uint8_t kRandomAccessFlag = 0x40;
constexpr uint8_t kDiscontinuityFlag = 0x80;

uint8_t hi(size_t value)
{
    return uint8_t((value >> 8) & 0xFF);
}
uint8_t lo(size_t value)
{
    return uint8_t(value & 0xFF);
}

void appendU16(Bytes& out, size_t value)
{
    out.push_back(hi(value));
    out.push_back(lo(value));
}

// 13-bit PID with the three reserved bits above it set.
void appendPid(Bytes& out, uint16_t pid)
{
    appendU16(out, 0xE000u | (pid & 0x1FFFu));
}

// 12-bit length with the four reserved bits above it set.
void appendLength12(Bytes& out, size_t length)
{
    appendU16(out, 0xF000u | (length & 0x0FFFu));
}

uint64_t wrap33(int64_t ticks)
{
    const auto modulus = int64_t(kPcrBaseModulus);
    // The remainder of a negative number is negative in C++, so the modulus is added and the
    // remainder taken again: -1 becomes kPcrBaseModulus - 1.
    return uint64_t(((ticks % modulus) + modulus) % modulus);
}

}  // namespace

size_t payloadRoom(uint8_t adaptationFieldLength)
{
    // Header, length byte and the field itself. A field of 7 uses 4 + 1 + 7 = 12 of 188 bytes and
    // leaves 176; from 183 up nothing is left, and the test below keeps the unsigned subtraction
    // from wrapping.
    const size_t used = kHeaderSize + 1 + adaptationFieldLength;
    return used >= kPacketSize ? 0 : kPacketSize - used;
}

uint8_t minimalAdaptationLength(const AdaptationField& field)
{
    // The flags byte, plus six bytes when there is a PCR.
    return field.pcr ? 7 : 1;
}

std::array<uint8_t, 6> encodePcr(const Pcr& pcr)
{
    const uint64_t base = pcr.base & (kPcrBaseModulus - 1);
    const uint16_t extension = pcr.extension & 0x1FF;
    // The 33-bit base takes four bytes and the top bit of the fifth, then come six reserved bits
    // set to 1 (0x7E) and the 9-bit extension. Base 1 with extension 0 gives 00 00 00 00 FE 00.
    return {uint8_t(base >> 25),
            uint8_t(base >> 17),
            uint8_t(base >> 9),
            uint8_t(base >> 1),
            uint8_t(((base & 1) << 7) | 0x7E | (extension >> 8)),
            uint8_t(extension & 0xFF)};
}

// p must point at the start of a packet with 12 readable bytes; neither the sync byte nor the PID
// is checked.
std::optional<Pcr> readPcr(const uint8_t* p)
{
    // The length must be at least 7, flags plus six PCR bytes, or the flag would promise a PCR
    // that the field cannot hold.
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & kPcrFlag) == 0)
        return std::nullopt;
    Pcr pcr;
    pcr.base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
               (uint64_t(p[10]) >> 7);
    pcr.extension = uint16_t(((p[10] & 0x01) << 8) | p[11]);
    return pcr;
}

// Fills the packet with padding first, then writes header, adaptation field and payload over it,
// so bytes nobody claims stay padding. A field length or control value set in the recipe is used
// even when it disagrees with the contents, which lets tests make malformed packets.
Packet makePacket(const PacketRecipe& recipe)
{
    Packet packet;
    packet.fill(recipe.payloadPadding);
    packet[0] = recipe.syncByte;
    packet[1] = uint8_t((recipe.transportError ? 0x80 : 0) | (recipe.payloadUnitStart ? 0x40 : 0) |
                        (recipe.transportPriority ? 0x20 : 0) | ((recipe.pid >> 8) & 0x1F));
    packet[2] = lo(recipe.pid);

    size_t payloadStart = kHeaderSize;
    if (recipe.adaptation) {
        const AdaptationField& field = *recipe.adaptation;
        const uint8_t minimal = minimalAdaptationLength(field);
        uint8_t length = 0;
        if (field.length) {
            length = *field.length;
        } else {
            if (recipe.payload.size() + 1 + minimal > kMaxPayload)
                throw std::length_error("payload leaves no room for the adaptation field");
            // An unset length stretches the field so that the payload ends with the packet: for
            // 100 payload bytes it is 184 - 1 - 100 = 83, and 4 + 1 + 83 + 100 = 188.
            length = uint8_t(kMaxPayload - 1 - recipe.payload.size());
        }

        // The field as it would be when complete, then cut to the length declared.
        Bytes body;
        body.push_back(uint8_t((field.discontinuity ? kDiscontinuityFlag : 0) |
                               (field.randomAccess ? kRandomAccessFlag : 0) | (field.pcr ? kPcrFlag : 0)));
        if (field.pcr) {
            const auto pcrBytes = encodePcr(*field.pcr);
            body.insert(body.end(), pcrBytes.begin(), pcrBytes.end());
        }
        if (body.size() < length)
            body.resize(length, field.stuffing);

        packet[4] = length;
        // A declared length shorter than the body cuts it: 3 with a PCR writes the flags and two
        // PCR bytes. One too long for the packet is still stored in byte 4, but the copy stops at
        // the packet's end.
        const size_t written = std::min<size_t>({length, body.size(), kPacketSize - 5});
        std::copy_n(body.begin(), written, packet.begin() + 5);
        // Capped at the packet size so that the unsigned subtraction below cannot wrap.
        payloadStart = std::min(kPacketSize, size_t(5) + length);
    }

    if (recipe.payload.size() > kPacketSize - payloadStart)
        throw std::length_error("payload does not fit the packet");
    std::copy(recipe.payload.begin(), recipe.payload.end(), packet.begin() + long(payloadStart));

    // Unless the recipe sets it, the value follows from the contents: 1 is payload alone, 2 field
    // alone, 3 both. Without a field it is 1 even for an empty payload, since the padding then
    // stands as payload.
    uint8_t control = 0;
    if (recipe.adaptationFieldControl)
        control = *recipe.adaptationFieldControl & 0x03;
    else if (!recipe.adaptation)
        control = 0x01;
    else
        control = recipe.payload.empty() ? 0x02 : 0x03;
    // Each part is masked so that an oversized value cannot spill into its neighbours.
    packet[3] = uint8_t((recipe.scrambling & 0x03) << 6 | control << 4 | (recipe.continuityCounter & 0x0F));
    return packet;
}

Packet nullPacket(uint8_t continuityCounter)
{
    PacketRecipe recipe;
    recipe.pid = kNullPid;
    recipe.continuityCounter = continuityCounter;
    return makePacket(recipe);
}

// Works from the most significant bit, starts from all ones and has no final inversion, so running
// it over a section with its CRC appended gives 0. Empty input returns the starting value.
uint32_t crc32Mpeg2(const uint8_t* data, size_t size)
{
    // Built on the first call and kept; entry i is what the byte i leaves after eight single-bit
    // steps.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

Bytes longSection(uint8_t tableId, uint16_t tableIdExtension, uint8_t version, const Bytes& body)
{
    // section_length counts from after itself: the five bytes up to last_section_number,
    // the body and the CRC.
    const size_t sectionLength = 5 + body.size() + 4;
    // Nine of the counted bytes are fixed, so the body can have at most 1021 - 9 = 1012.
    if (sectionLength > kMaxSectionLength)
        throw std::length_error("section too long for section_length");
    Bytes section;
    section.push_back(tableId);
    // The check above keeps the length clear of the flag bits. A PAT with one programme has 5 + 4
    // + 4 = 13, stored as B0 0D.
    appendU16(section, 0xB000u | sectionLength);  // section_syntax_indicator, '0', reserved
    appendU16(section, tableIdExtension);
    section.push_back(uint8_t(0xC1 | ((version & 0x1F) << 1)));  // reserved, version, current_next
    section.push_back(0);                                        // section_number
    section.push_back(0);                                        // last_section_number
    section.insert(section.end(), body.begin(), body.end());
    // Taken before the CRC bytes are added, over everything from the table id on; they follow most
    // significant byte first.
    const uint32_t crc = crc32Mpeg2(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section.push_back(uint8_t(crc >> shift));
    return section;
}

Bytes patSection(const PatRecipe& recipe)
{
    Bytes body;
    for (const PatEntry& entry : recipe.programs) {
        appendU16(body, entry.programNumber);
        appendPid(body, entry.pid);
    }
    return longSection(kPatTableId, recipe.transportStreamId, recipe.version, body);
}

Bytes pmtSection(const PmtRecipe& recipe)
{
    Bytes body;
    appendPid(body, recipe.pcrPid);
    // A size beyond 12 bits would be masked here, but longSection then throws because the body is
    // too long.
    appendLength12(body, recipe.programInfo.size());
    body.insert(body.end(), recipe.programInfo.begin(), recipe.programInfo.end());
    for (const PmtStream& stream : recipe.streams) {
        body.push_back(stream.streamType);
        appendPid(body, stream.pid);
        appendLength12(body, stream.esInfo.size());
        body.insert(body.end(), stream.esInfo.begin(), stream.esInfo.end());
    }
    return longSection(kPmtTableId, recipe.programNumber, recipe.version, body);
}

// Returns exactly totalLength bytes of descriptors with zeroed contents, to bring a descriptor
// loop to a wanted size.
Bytes descriptors(size_t totalLength)
{
    Bytes out;
    size_t remaining = totalLength;
    while (remaining > 0) {
        // For 258 bytes a full 257 would leave one over, so this takes 256 and the next turn
        // writes an empty two-byte descriptor.
        size_t size = std::min(remaining, kMaxDescriptorSize);
        if (remaining - size == 1)
            --size;  // never leave a single byte, which cannot be a descriptor
        out.push_back(kPrivateDescriptorTag);
        // Size 1 occurs only for a total of 1, which yields the tag byte alone.
        if (size >= 2) {
            out.push_back(uint8_t(size - 2));
            out.insert(out.end(), size - 2, 0);
        }
        remaining -= size;
    }
    return out;
}

// continuityCounter is the caller's: it is used for the first packet and moved on once per packet,
// so the next section on the same PID carries on from it.
std::vector<Packet> sectionPackets(uint16_t pid, const Bytes& section, uint8_t& continuityCounter,
                                   const SectionLayout& layout)
{
    std::vector<Packet> packets;
    size_t sent = 0;
    // The loop runs at least once, so an empty section still gives one packet.
    do {
        PacketRecipe recipe;
        recipe.pid = pid;
        recipe.continuityCounter = continuityCounter;
        continuityCounter = uint8_t((continuityCounter + 1) & 0x0F);

        size_t room = kMaxPayload;
        if (packets.empty()) {
            recipe.payloadUnitStart = true;
            if (layout.firstAdaptation) {
                // An unset length would swallow the room the section needs.
                recipe.adaptation = layout.firstAdaptation;
                if (!recipe.adaptation->length)
                    recipe.adaptation->length = minimalAdaptationLength(*recipe.adaptation);
                room = payloadRoom(*recipe.adaptation->length);
            }
            if (room < 1 + size_t(layout.pointerField))
                throw std::length_error("pointer_field does not fit the first packet");
            recipe.payload.push_back(layout.pointerField);
            recipe.payload.insert(recipe.payload.end(), layout.pointerField, layout.pointerFill);
            // Takes off the pointer_field byte and its filler, which share the payload with the
            // section.
            room -= recipe.payload.size();
        }
        // With pointer_field 0 and no adaptation field, a 300-byte section puts 183 bytes in the
        // first packet and 117 in the second, where makePacket leaves padding after them.
        const size_t chunk = std::min(room, section.size() - sent);
        recipe.payload.insert(recipe.payload.end(), section.begin() + long(sent), section.begin() + long(sent + chunk));
        sent += chunk;
        packets.push_back(makePacket(recipe));
    } while (sent < section.size());
    return packets;
}

Bytes pesHeader(uint8_t streamId, uint64_t pts, uint16_t pesPacketLength)
{
    // The PTS is cut to 33 bits and spread as 3, 15 and 15 bits, each group closed by a marker bit
    // of 1. 90000 becomes 21 00 05 BF 21.
    const uint64_t p = pts & (kPcrBaseModulus - 1);
    return {0x00,
            0x00,
            0x01,
            streamId,
            hi(pesPacketLength),
            lo(pesPacketLength),
            0x80,  // '10', no scrambling, no priority, no alignment, no copyright, copy
            0x80,  // PTS_DTS_flags '10': PTS only
            0x05,  // PES_header_data_length
            uint8_t(0x21 | ((p >> 29) & 0x0E)),
            uint8_t(p >> 22),
            uint8_t(((p >> 14) & 0xFE) | 1),
            uint8_t(p >> 7),
            uint8_t(((p << 1) & 0xFE) | 1)};
}

// Undoes the split in pesHeader, dropping the marker bits. h must point at the start code with 14
// readable bytes, and the PTS flag is not checked.
uint64_t readPts(const uint8_t* h)
{
    return (uint64_t(h[9] & 0x0E) << 29) | (uint64_t(h[10]) << 22) | (uint64_t(h[11] & 0xFE) << 14) |
           (uint64_t(h[12]) << 7) | (uint64_t(h[13]) >> 1);
}

Packet pesStartPacket(const PesStart& start)
{
    PacketRecipe recipe;
    recipe.pid = start.pid;
    recipe.continuityCounter = start.continuityCounter;
    recipe.payloadUnitStart = true;
    recipe.payloadPadding = kElementaryFill;
    size_t room = kMaxPayload;
    // A field is added only when it has something to carry, at its smallest length, leaving the
    // rest of the packet to the payload.
    if (start.pcr || start.randomAccess) {
        AdaptationField field;
        field.pcr = start.pcr;
        field.randomAccess = start.randomAccess;
        field.length = minimalAdaptationLength(field);
        room = payloadRoom(*field.length);
        recipe.adaptation = field;
    }
    recipe.payload = pesHeader(start.streamId, start.pts, start.pesPacketLength);
    // Room is 184 bytes without a field, 182 with flags alone and 176 with a PCR, so the
    // elementary data may have up to 170, 168 or 162 bytes.
    if (kPesHeaderSize + start.elementary.size() > room)
        throw std::length_error("elementary data does not fit the PES start packet");
    recipe.payload.insert(recipe.payload.end(), start.elementary.begin(), start.elementary.end());
    // Can only grow the payload, given the check above, and makes it end exactly with the packet.
    recipe.payload.resize(room, kElementaryFill);
    return makePacket(recipe);
}

Packet pesContinuationPacket(uint16_t pid, uint8_t continuityCounter, std::optional<Pcr> pcr)
{
    PacketRecipe recipe;
    recipe.pid = pid;
    recipe.continuityCounter = continuityCounter;
    recipe.payloadPadding = kElementaryFill;
    size_t room = kMaxPayload;
    if (pcr) {
        AdaptationField field;
        field.pcr = pcr;
        field.length = minimalAdaptationLength(field);
        room = payloadRoom(*field.length);
        recipe.adaptation = field;
    }
    // The payload is written out in full rather than left to padding, because makePacket would
    // take an empty one beside a PCR for a packet without payload.
    recipe.payload.assign(room, kElementaryFill);
    return makePacket(recipe);
}

Packet pcrOnlyPacket(uint16_t pid, uint8_t continuityCounter, const Pcr& pcr)
{
    PacketRecipe recipe;
    recipe.pid = pid;
    recipe.continuityCounter = continuityCounter;
    // With no length and no payload, makePacket stretches the field to 183 bytes and marks the
    // packet as adaptation field only.
    recipe.adaptation = AdaptationField{};
    recipe.adaptation->pcr = pcr;
    return makePacket(recipe);
}

Bytes garbage(size_t size, uint32_t seed)
{
    std::minstd_rand generator(seed == 0 ? 1 : seed);  // the same run on every platform
    Bytes out(size);
    for (uint8_t& byte : out) {
        byte = uint8_t(generator() >> 7);
        // No byte of the result equals kSyncByte, so a search for sync cannot find one inside the
        // garbage.
        if (byte == kSyncByte)
            byte = uint8_t(~kSyncByte);
    }
    return out;
}

// Like the other overloads, returns the offset at which the added bytes begin.
size_t append(Bytes& out, const Packet& packet)
{
    const size_t offset = out.size();
    out.insert(out.end(), packet.begin(), packet.end());
    return offset;
}

size_t append(Bytes& out, const std::vector<Packet>& packets)
{
    const size_t offset = out.size();
    for (const Packet& packet : packets)
        append(out, packet);
    return offset;
}

size_t append(Bytes& out, const Bytes& raw)
{
    const size_t offset = out.size();
    out.insert(out.end(), raw.begin(), raw.end());
    return offset;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        append(out, part);
    return out;
}

Bytes readWholeFile(const std::string& path)
{
    // A file that cannot be opened gives empty Bytes, the same as an empty file.
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closed before the test because buffered bytes may fail only when they are flushed.
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir()
{
    std::string name = "tsw";
    // Null when no test is running; the name is then just "tsw".
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("-") + test->test_suite_name() + "." + test->name();
        // Parameterised tests have slashes in their names.
        std::replace(name.begin(), name.end(), '/', '_');
    }
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    // mkdtemp replaces the X's in pattern itself, so afterwards it holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code form does not throw for a failed removal, which matters in a destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& name) const
{
    return m_path + "/" + name;
}

std::string TempDir::write(const std::string& name, const Bytes& bytes) const
{
    const std::string path = file(name);
    writeFile(path, bytes);
    return path;
}

namespace {

// Lays a programme out slot by slot; see ProgrammeRecipe for the order of precedence.
class ProgrammeBuilder
{
public:
    // Keeps a reference to the recipe, which must outlive the builder. Both sections are built
    // once and sent unchanged at every repetition.
    explicit ProgrammeBuilder(const ProgrammeRecipe& recipe) : m_recipe(recipe)
    {
        validate();
        m_patSection = patSection(recipe.pat.value_or(defaultPat()));
        m_pmtSection = pmtSection(recipe.pmt.value_or(defaultPmt()));
        m_frameSlots.insert(recipe.frameStarts.begin(), recipe.frameStarts.end());
    }

    Programme build()
    {
        // Each slot first notes what has become due, then sends one packet. Whatever loses its
        // slot stays due and goes out later, so items can appear after their nominal slot.
        for (size_t slot = 0; slot < m_recipe.packets; ++slot) {
            noteDueItems(slot);
            const size_t offset = slot * kPacketSize;
            append(m_out.bytes, nextPacket(slot, offset));
        }
        // Moves the result out, so a builder is good for one call.
        return std::move(m_out);
    }

private:
    enum class PsiStart
    {
        kNone,
        kPat,
        kPmt
    };

    PatRecipe defaultPat() const
    {
        PatRecipe pat;
        pat.programs = {PatEntry{1, m_recipe.pmtPid}};
        return pat;
    }

    PmtRecipe defaultPmt() const
    {
        PmtRecipe pmt;
        pmt.pcrPid = m_recipe.pcrPid.value_or(m_recipe.videoPid);
        pmt.streams = {PmtStream{m_recipe.videoStreamType, m_recipe.videoPid, {}}};
        if (m_recipe.audioPid)
            pmt.streams.push_back(PmtStream{m_recipe.audioStreamType, *m_recipe.audioPid, {}});
        return pmt;
    }

    void validate() const
    {
        const ProgrammeRecipe& s = m_recipe;
        // Each repetition queues at least two packets, so an interval of 1 would grow the queue
        // without end. 0 is allowed and means once, at slot 0.
        if (s.psiInterval == 1)
            throw std::invalid_argument("psiInterval must leave room for the PMT after the PAT");
        // slot % pcrInterval stays below the interval, so a larger phase would never match.
        if (s.pcrInterval == 0 || s.pcrPhase >= s.pcrInterval)
            throw std::invalid_argument("pcrInterval must be positive and above pcrPhase");
        if (s.audioPid && s.audioInterval == 0)
            throw std::invalid_argument("audioInterval must be positive");
        std::set<uint16_t> pids{kPatPid, kNullPid};
        auto claim = [&pids](uint16_t pid) {
            if (!pids.insert(pid).second)
                throw std::invalid_argument("PIDs of the programme must differ");
        };
        claim(s.pmtPid);
        claim(s.videoPid);
        if (s.audioPid)
            claim(*s.audioPid);
        // The PCR may share the video PID, but a PCR PID equal to any other claimed PID is
        // refused.
        if (separatePcrPid())
            claim(*s.pcrPid);
    }

    bool separatePcrPid() const { return m_recipe.pcrPid && *m_recipe.pcrPid != m_recipe.videoPid; }

    // The clock at a slot: pcrStepMs per pcrInterval packets, firstPcrBase at pcrPhase.
    uint64_t clockAt(size_t slot) const
    {
        // Signed, so slots before the first PCR get earlier times. With 40 ms per 10 packets and
        // phase 3, slot 8 is 5 packets on, or 20 ms; multiplying before dividing keeps that
        // fraction.
        const int64_t packetsFromFirst = int64_t(slot) - int64_t(m_recipe.pcrPhase);
        const int64_t ticks =
            packetsFromFirst * m_recipe.pcrStepMs * int64_t(kTicksPerMs) / int64_t(m_recipe.pcrInterval);
        return wrap33(int64_t(m_recipe.firstPcrBase) + ticks);
    }

    uint64_t ptsAt(size_t slot) const
    {
        return wrap33(int64_t(clockAt(slot)) + int64_t(m_recipe.ptsDelayMs * kTicksPerMs));
    }

    void noteDueItems(size_t slot)
    {
        const ProgrammeRecipe& s = m_recipe;
        if (slot == 0 || (s.psiInterval != 0 && slot % s.psiInterval == 0)) {
            enqueueSection(kPatPid, m_patSection, PsiStart::kPat);
            enqueueSection(s.pmtPid, m_pmtSection, PsiStart::kPmt);
        }
        // A flag, not a count: a PCR that falls due while one is still waiting merges with it, and
        // audio works the same way.
        if (s.withPcr && slot % s.pcrInterval == s.pcrPhase)
            m_pcrDue = true;
        // Frames are counted, so none is lost while others wait. A slot that is both periodic and
        // listed adds one frame.
        if ((s.frameInterval != 0 && slot % s.frameInterval == s.framePhase) || m_frameSlots.count(slot))
            ++m_framesDue;
        if (s.audioPid && slot % s.audioInterval == 0)
            m_audioDue = true;
    }

    void enqueueSection(uint16_t pid, const Bytes& section, PsiStart kind)
    {
        // Counters are taken when the packets are queued, not when sent. This stays in order
        // because the queue is first in, first out and validate keeps other items off these PIDs.
        const auto packets = sectionPackets(pid, section, m_continuity[pid]);
        // Only the first packet of a section is marked, so the index lists section starts.
        for (size_t i = 0; i < packets.size(); ++i)
            m_psiQueue.push_back({packets[i], i == 0 ? kind : PsiStart::kNone});
    }

    uint8_t nextCounter(uint16_t pid)
    {
        const uint8_t counter = m_continuity[pid];
        m_continuity[pid] = uint8_t((counter + 1) & 0x0F);
        return counter;
    }

    Packet nextPacket(size_t slot, size_t offset)
    {
        // Queued PSI goes first and without a break, then PCR, frame starts and audio; video
        // continuation packets fill the slots left over.
        if (!m_psiQueue.empty()) {
            const QueuedPsi item = m_psiQueue.front();
            m_psiQueue.erase(m_psiQueue.begin());
            if (item.start == PsiStart::kPat)
                m_out.index.patOffsets.push_back(offset);
            else if (item.start == PsiStart::kPmt)
                m_out.index.pmtOffsets.push_back(offset);
            return item.packet;
        }
        if (m_pcrDue) {
            m_pcrDue = false;
            // Uses the slot the packet really goes out in, so a delayed PCR still matches its
            // place in the stream.
            const Pcr pcr{clockAt(slot), 0};
            m_out.index.pcrs.push_back({offset, pcr.base});
            // On its own PID the PCR takes a whole packet and a due frame waits; on the video PID
            // the two share the frame's first packet.
            if (separatePcrPid())
                return pcrOnlyPacket(*m_recipe.pcrPid, nextCounter(*m_recipe.pcrPid), pcr);
            if (m_framesDue > 0)
                return frameStart(slot, offset, pcr);
            return pesContinuationPacket(m_recipe.videoPid, nextCounter(m_recipe.videoPid), pcr);
        }
        if (m_framesDue > 0)
            return frameStart(slot, offset, std::nullopt);
        if (m_audioDue) {
            m_audioDue = false;
            m_out.index.audioOffsets.push_back(offset);
            PesStart audio;
            audio.pid = *m_recipe.audioPid;
            audio.continuityCounter = nextCounter(audio.pid);
            audio.streamId = kAudioStreamId;
            // 184 - 6 = 178, so the audio PES packet ends with this transport packet.
            audio.pesPacketLength = uint16_t(kMaxPayload - 6);  // counts after the length field
            audio.pts = ptsAt(slot);
            return pesStartPacket(audio);
        }
        return pesContinuationPacket(m_recipe.videoPid, nextCounter(m_recipe.videoPid));
    }

    Packet frameStart(size_t slot, size_t offset, std::optional<Pcr> pcr)
    {
        // Callers test that a frame is due first; at zero the unsigned count would wrap.
        --m_framesDue;
        m_out.index.frameStarts.push_back(offset);
        PesStart start;
        start.pid = m_recipe.videoPid;
        start.continuityCounter = nextCounter(m_recipe.videoPid);
        start.pts = ptsAt(slot);
        start.pcr = pcr;
        start.elementary = m_recipe.frameData;
        return pesStartPacket(start);
    }

    struct QueuedPsi
    {
        Packet packet;
        PsiStart start;
    };

    const ProgrammeRecipe& m_recipe;
    Bytes m_patSection;
    Bytes m_pmtSection;
    std::set<size_t> m_frameSlots;
    // The next counter for each PID, indexed by the PID itself and starting at 0.
    std::array<uint8_t, kNullPid + 1> m_continuity{};
    std::vector<QueuedPsi> m_psiQueue;
    bool m_pcrDue = false;
    size_t m_framesDue = 0;
    bool m_audioDue = false;
    Programme m_out;
};

}  // namespace

Programme buildProgramme(const ProgrammeRecipe& recipe)
{
    // The temporary builder lives until the end of this statement, so its reference to recipe
    // stays valid throughout.
    return ProgrammeBuilder(recipe).build();
}

}  // namespace tsw
