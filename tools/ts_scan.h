// The host's own quick look at a recording: what the plug-in will find in it
// and what a user should know before playing it. It reads the packets and
// tables with the plug-in's own reader and follows the plug-in's rules for
// opening, so that a refusal can be explained and the plug-in's results checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace host {

enum class Framing
{
    kTs188,    // 188-byte transport stream packets
    kM2ts192,  // 192-byte packets: a 4-byte arrival time before each TS packet
    kRs204,    // 204-byte packets: 16 Reed-Solomon bytes after each TS packet
    kNone,     // no sync byte pattern at all
};

// Which of the opening searches fails, walking the file as the plug-in does.
enum class OpenFailure
{
    kNone,
    kEmpty,            // a file of 0 bytes
    kNoPat,            // the forward search meets the end of the file first
    kNoSyncBeforePat,  // the forward search meets 9400 bytes without a sync triple first
    kNoPcrAfterPat,    // from the first PAT on: end of file first
    kNoSyncBeforePcr,  // from the first PAT on: 9400 bytes without a sync triple first
    kNoPcrNearEnd,     // the backward search from the end reaches the start of the file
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
    uint64_t firstSyncOffset = 0;
    bool wholeFileScanned = false;  // else the head and the tail were looked at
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
    std::vector<PcrPid> pcrPids;               // by number of PCRs, most first
    std::vector<ClockJump> clockJumps;         // in file order
    bool mixedClocks = false;                  // PCR PIDs on unrelated time bases
    std::optional<uint64_t> firstPcrAfterPat;  // 90 kHz base of the begin time
    std::optional<uint64_t> lastPcr;           // 90 kHz base of the end time
    OpenFailure openFailure = OpenFailure::kNone;
    std::optional<uint64_t> openFailureOffset;  // where the failing search stopped
    bool openSearchLimitPassed = false;         // it gave up after 188,000,000 bytes of blocks
};

// Scans the file; false with a message when it cannot be read.
bool scanStream(const std::string& path, StreamScan& scan, std::string& error);

// Time span from the begin PCR to the end PCR, in seconds, across a wrap: the
// total time the plug-in reports.
std::optional<double> spanSeconds(const StreamScan& scan);

// What openDestSource needs: a 188-byte stream whose first PAT, first PCR from
// there and a PCR near the end the plug-in's searches find.
bool looksUsable(const StreamScan& scan);

// Why openDestSource refuses such a file (its kErrSearchOrClockFailed), naming the search that fails.
std::string whyNotUsable(const StreamScan& scan);

// Things that make playback behave unexpectedly although the file opens,
// each saying what the user will see.
std::vector<std::string> playbackWarnings(const StreamScan& scan);

// The probe report, several lines.
std::string probeReport(const std::string& path, const StreamScan& scan);

// Everything the probe report says, as one JSON document.
nlohmann::json probeJson(const std::string& path, const StreamScan& scan);

// Why a path cannot be opened for reading (its kErrOpenFailed): missing, a directory, no permission.
std::string whyNotOpenable(const std::string& path);

// Stream-type name for reports, e.g. "H.264".
std::string streamTypeName(uint32_t streamType);

// First PCR base (90 kHz) carried in a block of whole packets, of any PID.
std::optional<uint64_t> firstPcrInBlock(const uint8_t* data, uint32_t length);

}  // namespace host
