/*
 * Converts a recording's 90 kHz and millisecond times into the tenths and whole seconds that seeks
 * and landings are counted by, cutting fractions off.
 */
#include "file_times.h"

#include <algorithm>

#include "ts_constants.h"

namespace host {
namespace {

constexpr int64_t kMsPerTenth = 100;
constexpr int64_t kMostFastForwardBeforePauseMs = 1000;

}  // namespace

int64_t tenthsFromBegin(uint64_t pcrBase, uint64_t beginPcrBase)
{
    const auto ms = [](uint64_t base) {
        return int64_t(base / ts::kPcrTicksPerMs);
    };
    // Adding the period before the remainder keeps the difference positive when the PCR has
    // wrapped below the begin PCR.
    return (ms(pcrBase) - ms(beginPcrBase) + ts::kPlayTimePeriod) % ts::kPlayTimePeriod / kMsPerTenth;
}

int64_t spanTenths(const FileTimes& times)
{
    return times.endMs / kMsPerTenth;
}

uint32_t tenthTargetSeconds(const FileTimes& times, int tenth)
{
    // Multiplying first loses less: 12345 ms at tenth 3 gives 3703 ms, so 3 s.
    return static_cast<uint32_t>(times.endMs * tenth / 10 / 1000);
}

double fastForwardBeforePauseSeconds(const FileTimes& times)
{
    return double(std::min(times.endMs / 32, kMostFastForwardBeforePauseMs)) / 1000.0;
}

}  // namespace host
