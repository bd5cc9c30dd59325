// The host's own quick look at a recording: its stream facts (framing, tables,
// PIDs, PAT and PCR spacing, clock jumps, a partial tail), read with the
// plug-in's own packet reader. probe_report.h joins them to what the plug-in
// does with the file in the probe's dry run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class Framing
{
    kTs188,    // 188-byte transport stream packets
    kM2ts192,  // 192-byte packets: a 4-byte arrival time before each TS packet
    kRs204,    // 204-byte packets: 16 Reed-Solomon bytes after each TS packet
    kNone,     // no sync byte pattern at all
};

struct ElementaryStream
{
    uint32_t pid = 0;
    uint32_t streamType = 0;
};

// One entry of the first PAT and what its PMT says.
struct Programme
{
    uint32_t programNumber = 0;  // 0: pmtPid is the network PID (NIT), not a PMT
    uint32_t pmtPid = 0;
    bool pmtFound = false;
    bool pmtLongerThanPacket = false;  // streams in later packets are not read
    std::optional<uint32_t> pcrPid;    // PCR_PID declared by the PMT
    std::vector<ElementaryStream> streams;
    std::optional<uint32_t> videoPid;  // by the plug-in's rule
};

struct PcrPid
{
    uint32_t pid = 0;
    uint64_t count = 0;
    double meanIntervalMs = 0;  // of the regular intervals only; 0 when there are none
    double maxIntervalMs = 0;
    double regularSpanMs = 0;  // sum of the regular intervals: what this clock has timed
    uint64_t jumps = 0;        // steps back, or forward by more than a second
    uint64_t flaggedJumps = 0;
};

// A step of the clock that times the play (the first PCR of each block,
// whatever its PID) that is not a regular interval.
struct ClockJump
{
    uint64_t offset = 0;  // of the packet with the later PCR
    uint32_t fromPid = 0;
    uint32_t toPid = 0;
    double stepMs = 0;     // negative: backwards
    bool flagged = false;  // discontinuity_indicator set on the later PCR's packet
};

struct StreamScan
{
    uint64_t fileSize = 0;
    Framing framing = Framing::kNone;
    uint64_t firstSyncOffset = 0;   // the start of the first run of synced packets
    bool wholeFileScanned = false;  // else the head and the tail were looked at, clock facts included
    uint64_t trailingBytes = 0;     // after the last whole packet: never played
    std::optional<uint64_t> firstPatOffset;
    uint64_t patCount = 0;
    std::optional<double> patIntervalMs;  // mean PCR time between PATs
    std::optional<double> maxPatGapMs;    // longest PCR time between two PATs
    std::vector<Programme> programmes;    // as the first PAT lists them
    // The programme the plug-in follows: the first whose program_number is not 0.
    std::optional<uint32_t> firstProgramNumber;
    std::optional<uint32_t> pmtPid;
    bool pmtFound = false;
    std::optional<uint32_t> pmtPcrPid;
    std::vector<ElementaryStream> streams;
    std::optional<uint32_t> videoPid;
    // What trick play's key positions are: the random-access pictures of the
    // video PID where they can be told (keyPictures of them in the bytes
    // scanned), else the PATs, for keyPositionsWhy.
    std::optional<uint64_t> keyPictures;
    std::string keyPositionsWhy;
    std::vector<PcrPid> pcrPids;        // by number of PCRs, most first
    std::vector<ClockJump> clockJumps;  // in file order
    bool mixedClocks = false;           // PCR PIDs on unrelated time bases
    uint64_t pcrCount = 0;              // of every PID
};

// Scans the file; false with a message when it cannot be read.
bool scanStream(const std::string& path, StreamScan& scan, std::string& error);

// Why a path cannot be opened for reading (its kErrOpenFailed): missing, a directory, no permission.
std::string whyNotOpenable(const std::string& path);

// Stream-type name for reports, e.g. "H.264".
std::string streamTypeName(uint32_t streamType);

// First PCR base (90 kHz) carried in a block of whole packets, of any PID.
std::optional<uint64_t> firstPcrInBlock(const uint8_t* data, uint32_t length);

}  // namespace host
