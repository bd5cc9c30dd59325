#include "play_stats.h"

#include <algorithm>
#include <cmath>

#include "ts_packet.h"

namespace host {
namespace {

using ts::kPcrModulus;
using ts::kPcrTicksPerMs;
using ts::pcrDistance;

// The plug-in re-anchors its clock when the play time moves by more than this.
constexpr uint64_t kReanchorGapTicks = 3000 * kPcrTicksPerMs;

}  // namespace

void PacingMeter::restart()
{
    closeRun();
    m_inRun = false;
}

void PacingMeter::block(int64_t arrivalMicros, std::optional<uint64_t> firstPcrBase, int32_t speedMilli)
{
    // Blocks without a PCR go out right after the one before; they say nothing about pacing.
    if (!firstPcrBase)
        return;
    const uint64_t pcr = *firstPcrBase;
    const uint64_t step = pcrDistance(m_previousPcr, pcr);
    const bool backwardStep = step > kPcrModulus / 2;
    if (!m_inRun || speedMilli != m_speedMilli || step > kReanchorGapTicks || backwardStep) {
        // The first block of a run is released at the plug-in's new anchor, which is unknown here.
        closeRun();
        m_inRun = true;
        m_referencePcr = m_previousPcr = pcr;
        m_speedMilli = speedMilli;
        return;
    }
    const double scheduleMicros = double(pcrDistance(m_referencePcr, m_previousPcr)) * 1000.0 / double(kPcrTicksPerMs) *
                                  1000.0 / double(speedMilli);
    m_runOffsetsMicros.push_back(double(arrivalMicros) - scheduleMicros);
    m_previousPcr = pcr;
}

void PacingMeter::closeRun()
{
    if (m_runOffsetsMicros.empty())
        return;
    const double earliest = *std::min_element(m_runOffsetsMicros.begin(), m_runOffsetsMicros.end());
    for (const double offset : m_runOffsetsMicros)
        m_latenessMs.push_back((offset - earliest) / 1000.0);
    m_runOffsetsMicros.clear();
}

const std::vector<double>& PacingMeter::latenessMs()
{
    closeRun();
    return m_latenessMs;
}

LatenessSummary summarize(std::vector<double> values)
{
    LatenessSummary summary;
    summary.samples = values.size();
    if (values.empty())
        return summary;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double fraction) {
        const auto index = static_cast<size_t>(std::ceil(fraction * double(values.size())));
        return values[std::max<size_t>(index, 1) - 1];
    };
    summary.p50 = rank(0.50);
    summary.p99 = rank(0.99);
    summary.max = values.back();
    return summary;
}

ResultCounts& ResultCounts::operator+=(const ResultCounts& other)
{
    delivered += other.delivered;
    pacingWaits += other.pacingWaits;
    paused += other.paused;
    ends += other.ends;
    beginnings += other.beginnings;
    failures += other.failures;
    refusals += other.refusals;
    seekFailures += other.seekFailures;
    return *this;
}

}  // namespace host
