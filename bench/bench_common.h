// What the benchmark programs share: the clock they time with, percentile
// summaries, lateness against a pacing schedule, a read-only view of a
// recording, and JSON output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "play_stats.h"

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the plug-in's pacing runs on.
int64_t monotonicNs();
// Nanoseconds that PCR ticks take at speedMilli thousandths of normal speed.
double pacedNs(int64_t ticks, double speedMilli);

// Nearest-rank percentiles, as the host reports them.
using Summary = host::LatenessSummary;
using host::summarize;
double median(std::vector<double> values);

// A block that carried a PCR, and when it arrived.
struct PcrArrival
{
    int64_t arrivalNs;
    int64_t pcrBase;  // program_clock_reference_base of its first PCR (90 kHz)
};

enum class DueRule
{
    kPlugin,  // the filter's: play times in whole ms, due = distance * 1000 / speed, truncated
    kExact,   // the PCRs themselves, to the nanosecond
};

// How late each PCR-carrying block arrived against its due time: the moment the
// PCR delivered before it is due at the speed. The schedule's anchor is not
// known to a receiver, so each run of blocks takes its earliest arrival,
// relative to the schedule, as on time. A run ends where the play time jumps by
// more than 3 s or goes back, since the filter re-anchors there.
struct LatenessReport
{
    std::vector<double> streamSeconds;  // play time of each measured block since the first PCR
    std::vector<double> latenessMs;
    Summary summary;
    double driftMs = 0;  // of the longest run: median lateness at its end minus at its start
};

LatenessReport measureLateness(const std::vector<PcrArrival>& arrivals, uint32_t speedMilli, DueRule rule);

// First PCR of a block of whole packets, of any PID; -1 when there is none.
int64_t firstPcrBase(const uint8_t* data, uint32_t length);

// A recording mapped read-only.
class MappedFile
{
public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return m_data != nullptr; }
    const uint8_t* data() const { return m_data; }
    int64_t size() const { return m_size; }

private:
    const uint8_t* m_data = nullptr;
    int64_t m_size = 0;
};

// Offset of the first PAT packet of a 188-byte stream; -1 when there is none.
int64_t firstPatOffset(const uint8_t* data, int64_t size);

// The fields keep the order they are written in.
using Json = nlohmann::ordered_json;
// {"samples", "p50", "p99", "max"}
Json summaryJson(const Summary& summary);
// [[x, y], ...]
Json pairsJson(const std::vector<double>& xs, const std::vector<double>& ys);

// Writes the JSON on one line to the file, or to standard output for "-"; false on failure.
bool writeJson(const std::string& path, const Json& json);

}  // namespace bench
