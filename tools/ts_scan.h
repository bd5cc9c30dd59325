// The host's own quick look at a recording: what the plug-in will find in it
// and what a user should know before playing it. Independent of the plug-in,
// so that a refusal can be explained and the plug-in's results checked.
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

struct PcrPid
{
    uint32_t pid = 0;
    uint64_t count = 0;
    double meanIntervalMs = 0;
    double maxIntervalMs = 0;
};

struct StreamScan
{
    uint64_t fileSize = 0;
    Framing framing = Framing::kNone;
    uint64_t firstSyncOffset = 0;
    bool wholeFileScanned = false;  // else the head and the tail were looked at
    std::optional<uint64_t> firstPatOffset;
    std::optional<double> patIntervalMs;         // mean PCR time between PATs
    std::optional<uint32_t> firstProgramNumber;  // of the PAT's first entry, the one the plug-in takes
    std::optional<uint32_t> pmtPid;              // that entry's PID
    bool pmtFound = false;
    std::optional<uint32_t> pmtPcrPid;  // PCR_PID declared by the PMT
    std::vector<ElementaryStream> streams;
    std::optional<uint32_t> videoPid;          // the last stream of a type the plug-in takes as video
    std::vector<PcrPid> pcrPids;               // by number of PCRs, most first
    std::optional<uint64_t> firstPcrAfterPat;  // 90 kHz base of the begin time
    std::optional<uint64_t> lastPcr;           // 90 kHz base near the end of the file
};

// Scans the file; false with a message when it cannot be read.
bool scanStream(const std::string& path, StreamScan& scan, std::string& error);

// Time span from the begin PCR to the last PCR, in seconds, across a wrap.
std::optional<double> spanSeconds(const StreamScan& scan);

// A 188-byte stream with a PAT and a PCR after it: what openDestSource needs.
bool looksUsable(const StreamScan& scan);

// Why openDestSource refuses such a file (its 14416): no 188-byte sync, no PAT, no PCR.
std::string whyNotUsable(const StreamScan& scan);

// Things that make playback behave unexpectedly although the file opens.
std::vector<std::string> playbackWarnings(const StreamScan& scan);

// The probe report, several lines.
std::string probeReport(const std::string& path, const StreamScan& scan);

// Why a path cannot be opened for reading (its 14402): missing, a directory, no permission.
std::string whyNotOpenable(const std::string& path);

// Stream-type name for reports, e.g. "H.264".
std::string streamTypeName(uint32_t streamType);

// First PCR base (90 kHz) carried in a block of whole packets, of any PID.
std::optional<uint64_t> firstPcrInBlock(const uint8_t* data, uint32_t length);

}  // namespace host
