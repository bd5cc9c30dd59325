// Transport stream fixture writer: builds exact 188-byte packets, PSI sections,
// PES packets and whole synthetic programmes for the tests, byte for byte.
//
// Every field a test may want to get wrong is settable; the defaults give a
// well-formed stream that ffprobe accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ts_packet.h"

namespace tsw {

using Bytes = std::vector<uint8_t>;

// The stream's units (ts_packet.h) in the types the writer computes with.
constexpr size_t kPacketSize = static_cast<size_t>(ts::kPacketSize);
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayload = kPacketSize - kHeaderSize;  // 184
constexpr uint8_t kSyncByte = ts::kSyncByte;
constexpr uint8_t kStuffingByte = 0xFF;  // adaptation field and PSI stuffing
constexpr uint16_t kPatPid = static_cast<uint16_t>(ts::kPatPid);
constexpr uint16_t kNullPid = static_cast<uint16_t>(ts::kNullPid);
constexpr uint64_t kPcrBaseModulus = static_cast<uint64_t>(ts::kPcrModulus);  // PCR base and PTS wrap here
constexpr uint64_t kTicksPerMs = static_cast<uint64_t>(ts::kPcrTicksPerMs);   // PCR base and PTS run at 90 kHz

using Packet = std::array<uint8_t, kPacketSize>;

// program_clock_reference: 33-bit base at 90 kHz and 9-bit extension (0..299) at 27 MHz.
struct Pcr
{
    uint64_t base = 0;
    uint16_t extension = 0;
};

struct AdaptationField
{
    // adaptation_field_length as written. Unset: the length that makes the field
    // fill the packet up to the payload. Any value 0..255 is written as given; the
    // flags byte, the PCR and the stuffing are then laid out as usual and cut off at
    // that length (so 6 with a PCR keeps the PCR_flag but only five PCR bytes).
    std::optional<uint8_t> length;
    bool discontinuity = false;        // discontinuity_indicator
    bool randomAccess = false;         // random_access_indicator
    std::optional<Pcr> pcr;            // sets PCR_flag and program_clock_reference
    uint8_t stuffing = kStuffingByte;  // value of the stuffing bytes after the PCR
};

struct PacketRecipe
{
    uint8_t syncByte = kSyncByte;
    bool transportError = false;     // transport_error_indicator
    bool payloadUnitStart = false;   // payload_unit_start_indicator
    bool transportPriority = false;  // transport_priority
    uint16_t pid = 0;                // 13 bits; higher bits are dropped
    uint8_t scrambling = 0;          // transport_scrambling_control, 2 bits
    // adaptation_field_control, 2 bits. Unset: derived from what the packet holds
    // (0b10 adaptation field only, 0b11 both, 0b01 payload only). Setting it changes
    // only the header bits, never the layout, so a header can lie about the body.
    std::optional<uint8_t> adaptationFieldControl;
    uint8_t continuityCounter = 0;  // 4 bits
    std::optional<AdaptationField> adaptation;
    // Payload bytes after the adaptation field. A payload shorter than the room
    // left is padded with payloadPadding; a longer one throws std::length_error.
    Bytes payload;
    uint8_t payloadPadding = kStuffingByte;
};

// The 188 bytes of one packet.
Packet makePacket(const PacketRecipe& recipe);

// Room for payload bytes after an adaptation field of the given adaptation_field_length
// (0 when the field takes the whole packet or claims more).
size_t payloadRoom(uint8_t adaptationFieldLength);

// The adaptation_field_length that holds the flags byte and, if set, the PCR: 1 or 7.
uint8_t minimalAdaptationLength(const AdaptationField& field);

// The six program_clock_reference bytes, as they follow the adaptation field flags.
std::array<uint8_t, 6> encodePcr(const Pcr& pcr);

// The PCR of the packet at these 188 bytes; nullopt unless the header announces an
// adaptation field of length 7 or more with PCR_flag set.
std::optional<Pcr> readPcr(const uint8_t* packet);

// Null packet (PID 0x1FFF, payload only, payload all 0xFF).
Packet nullPacket(uint8_t continuityCounter = 0);

// ---------------------------------------------------------------------------
// PSI

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final xor).
uint32_t crc32Mpeg2(const uint8_t* data, size_t size);

// A long-form PSI section: table_id, section_syntax_indicator set, section_length,
// table_id_extension, version_number, current_next_indicator set, section_number 0,
// last_section_number 0, the body, CRC_32. Throws std::length_error when the section
// would not fit the 12-bit section_length.
Bytes longSection(uint8_t tableId, uint16_t tableIdExtension, uint8_t version, const Bytes& body);

struct PatEntry
{
    uint16_t programNumber = 1;  // 0 names the network PID
    uint16_t pid = 0x1000;       // program_map_PID, or network_PID for program 0
};

struct PatRecipe
{
    uint16_t transportStreamId = 1;
    uint8_t version = 0;
    std::vector<PatEntry> programs{PatEntry{}};
};

// program_association_section (table_id 0) with its CRC.
Bytes patSection(const PatRecipe& recipe);

struct PmtStream
{
    uint8_t streamType = 0x1B;
    uint16_t pid = 0x0100;  // elementary_PID
    Bytes esInfo;           // ES_info descriptors, written as given
};

struct PmtRecipe
{
    uint16_t programNumber = 1;
    uint8_t version = 0;
    uint16_t pcrPid = 0x0100;
    Bytes programInfo;  // program_info descriptors, written as given
    std::vector<PmtStream> streams{PmtStream{}};
};

// TS_program_map_section (table_id 2) with its CRC.
Bytes pmtSection(const PmtRecipe& recipe);

// Well-formed descriptors (user-private tag 0xF0, zero bytes of data) that take
// exactly totalLength bytes; a length of 1 can only be a lone tag byte.
Bytes descriptors(size_t totalLength);

struct SectionLayout
{
    uint8_t pointerField = 0;                        // pointer_field of the first packet
    uint8_t pointerFill = kStuffingByte;             // the bytes the pointer_field skips
    std::optional<AdaptationField> firstAdaptation;  // e.g. a PCR on a PAT packet
};

// Packets of one PID that carry a section: the first with payload_unit_start_indicator
// and the pointer_field, then continuation packets; the last is padded with 0xFF.
// continuityCounter is the counter of the first packet and is left at the next one.
std::vector<Packet> sectionPackets(uint16_t pid, const Bytes& section, uint8_t& continuityCounter,
                                   const SectionLayout& layout = {});

// ---------------------------------------------------------------------------
// PES

constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr uint8_t kElementaryFill = 0x00;  // filler of elementary data: never a start code

// A PES header with PTS only: packet_start_code_prefix, stream_id, PES_packet_length
// (0 = unbounded, as video uses), the flags and the 33-bit PTS.
Bytes pesHeader(uint8_t streamId, uint64_t pts, uint16_t pesPacketLength = 0);

// The PTS of a PES header made by pesHeader.
uint64_t readPts(const uint8_t* pesHeaderBytes);

struct PesStart
{
    uint16_t pid = 0x0100;
    uint8_t continuityCounter = 0;
    uint8_t streamId = kVideoStreamId;
    uint16_t pesPacketLength = 0;  // 0: unbounded, as for video
    uint64_t pts = 0;
    std::optional<Pcr> pcr;  // carried in the adaptation field
    bool randomAccess = false;
    Bytes elementary;  // first elementary bytes; the packet is filled with kElementaryFill
};

// First packet of a PES packet: payload_unit_start_indicator set, PES header with PTS.
Packet pesStartPacket(const PesStart& recipe);

// A packet that continues a PES packet: payload all kElementaryFill, with an adaptation
// field only when a PCR is given.
Packet pesContinuationPacket(uint16_t pid, uint8_t continuityCounter, std::optional<Pcr> pcr = {});

// A PCR-only packet (adaptation field only, filling the packet), as on a separate PCR PID.
Packet pcrOnlyPacket(uint16_t pid, uint8_t continuityCounter, const Pcr& pcr);

// ---------------------------------------------------------------------------
// Raw bytes and files

// Pseudo-random bytes that never include the sync byte; the same seed gives the same run.
Bytes garbage(size_t size, uint32_t seed = 1);

// Appends and returns the offset at which the appended bytes begin.
size_t append(Bytes& out, const Packet& packet);
size_t append(Bytes& out, const std::vector<Packet>& packets);
size_t append(Bytes& out, const Bytes& raw);

// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// Writes bytes to a file, replacing it; throws std::runtime_error on failure.
void writeFile(const std::string& path, const Bytes& bytes);

// What a file holds; empty when it cannot be read.
Bytes readWholeFile(const std::string& path);

// A fresh directory for one test, removed with everything in it on destruction.
// Its name carries the running test's name and a unique suffix, so tests can run
// in parallel.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path()/name, not created.
    std::string file(const std::string& name) const;
    // Writes the bytes to path()/name and returns that path.
    std::string write(const std::string& name, const Bytes& bytes) const;

private:
    std::string m_path;
};

// ---------------------------------------------------------------------------
// Synthetic programme

// An H.264 access unit delimiter: a start code and the smallest NAL unit.
inline constexpr uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// A single-programme stream laid out packet by packet. Each packet slot goes to the
// first due item in this order: PAT, PMT, PCR, frame start, audio, plain video.
// An item whose slot is taken waits for the next free one, so the index below is
// what tests should assert against.
struct ProgrammeRecipe
{
    size_t packets = 500;
    size_t psiInterval = 50;       // a PAT then a PMT at every multiple; 0: only at the start
    std::optional<PatRecipe> pat;  // default: one program pointing at pmtPid
    std::optional<PmtRecipe> pmt;  // default: the video, the audio and the PCR PID below
    uint16_t pmtPid = 0x1000;
    uint16_t videoPid = 0x0100;
    uint8_t videoStreamType = 0x1B;
    // The clock: pcrStepMs of PCR time per pcrInterval packets. A PCR is due at every
    // multiple of pcrInterval plus pcrPhase; the phase keeps PCRs off the PSI slots.
    size_t pcrInterval = 10;
    size_t pcrPhase = 2;
    int64_t pcrStepMs = 40;
    uint64_t firstPcrBase = 90000;   // PCR base due at slot pcrPhase (90 kHz ticks)
    bool withPcr = true;             // false: the clock still times the PTS, no PCR is sent
    std::optional<uint16_t> pcrPid;  // PCR-only packets on this PID instead of on the video
    // Frame starts due at every multiple of frameInterval plus framePhase (none when the
    // interval is 0), and at each slot listed in frameStarts.
    size_t frameInterval = 25;
    size_t framePhase = 2;
    std::vector<size_t> frameStarts;
    // Elementary bytes at each frame start. ffprobe refuses H.264 without start codes,
    // so the default is an access unit delimiter.
    Bytes frameData{std::begin(kAccessUnitDelimiter), std::end(kAccessUnitDelimiter)};
    std::optional<uint16_t> audioPid;  // one whole audio PES packet per audio packet
    uint8_t audioStreamType = 0x03;
    size_t audioInterval = 7;   // an audio packet due at every multiple
    uint64_t ptsDelayMs = 100;  // PTS lead over the clock at the packet
};

struct PcrMark
{
    size_t offset = 0;
    uint64_t base = 0;
};

struct ProgrammeIndex
{
    std::vector<size_t> patOffsets;
    std::vector<size_t> pmtOffsets;
    std::vector<PcrMark> pcrs;        // every packet that carries a PCR, in file order
    std::vector<size_t> frameStarts;  // video packets with payload_unit_start_indicator
    std::vector<size_t> audioOffsets;
};

struct Programme
{
    Bytes bytes;
    ProgrammeIndex index;
};

// PCR values follow the packet slot at the constant rate of pcrStepMs per pcrInterval
// packets, wrapping at 2^33, so a PCR pushed to a later slot still matches its
// position. Throws std::invalid_argument for a recipe that cannot be laid out.
Programme buildProgramme(const ProgrammeRecipe& recipe);

}  // namespace tsw
