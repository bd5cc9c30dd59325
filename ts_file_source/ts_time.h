// Time arithmetic of the filter: the PCR play-time clock, pacing due times and
// whole seconds for progress.
#pragma once

#include <cstdint>

#include "ts_constants.h"

namespace ts {

// Play time of an absolute PCR time (ms) on a clock whose origin is dlOriginMs;
// both lie in [0, kPlayTimePeriod), and so does the result, across a wrap too.
inline int64_t playTimeFromOrigin(int64_t dlAbsoluteMs, int64_t dlOriginMs)
{
    return (dlAbsoluteMs + kPlayTimePeriod - dlOriginMs) % kPlayTimePeriod;
}

// System ms after the anchor at which a play-time distance is reached at a
// speed in thousandths; signed division, truncating toward zero.
inline int64_t dueAfterAnchor(int64_t dlPlayDistanceMs, uint32_t ulSpeed)
{
    return dlPlayDistanceMs * 1000 / static_cast<int64_t>(ulSpeed);
}

// Whole seconds of a play-time difference: its low 32 bits, unsigned, / 1000.
inline uint32_t wholeSeconds(int64_t dlDifferenceMs)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(dlDifferenceMs) & 0xFFFFFFFFu) / 1000u;
}

}  // namespace ts
