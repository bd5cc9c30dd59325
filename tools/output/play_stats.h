// What a channel delivered, and how well the plug-in kept time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// How late each PCR-carrying block of paced forward play arrived.
//
// The plug-in releases a block when the PCR delivered before it is due, counted
// from an anchor that it sets at a speed change, a jump or a jump of the play
// time by more than 3 s. The host does not see that anchor, so within each run
// of blocks it takes the earliest arrival, relative to the PCR schedule, as on
// time and measures every block's lateness from there.
class PacingMeter
{
public:
    // The next block starts a new run: anything that re-anchors the plug-in's clock.
    void restart();
    // A block delivered in paced forward play at the given speed (thousandths).
    void block(int64_t arrivalMicros, std::optional<uint64_t> firstPcrBase, int32_t speedMilli);
    // Lateness of every measured block in milliseconds, closing the current run.
    const std::vector<double>& latenessMs();

private:
    void closeRun();

    bool m_inRun = false;
    uint64_t m_referencePcr = 0;
    uint64_t m_previousPcr = 0;
    int32_t m_speedMilli = 0;
    std::vector<double> m_runOffsetsMicros;  // arrival minus the PCR schedule, per block of the run
    std::vector<double> m_latenessMs;
};

struct LatenessSummary
{
    size_t samples = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Nearest-rank percentiles; all zero without samples.
LatenessSummary summarize(std::vector<double> values);

// Counts of readDataPacket results.
struct ResultCounts
{
    uint64_t delivered = 0;
    uint64_t pacingWaits = 0;
    uint64_t paused = 0;
    uint64_t ends = 0;
    uint64_t beginnings = 0;
    uint64_t failures = 0;      // ended the channel
    uint64_t refusals = 0;      // a key-frame move or step the recording does not allow
    uint64_t seekFailures = 0;  // a jump that did not land

    ResultCounts& operator+=(const ResultCounts& other);
};

}  // namespace host
