// A recording's times as the plug-in finds them, and the positions in tenths
// of a second that the probe, the events and the stats all count by.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ts_timeline.h"

namespace host {

// Where a file's positions count from and where it ends, as the plug-in's
// open finds them: its clock's origin, the PCR that the first block after the
// open is cut at, and its end time on that clock.
struct FileTimes
{
    uint64_t beginPcrBase = 0;               // 90 kHz
    int64_t endMs = 0;                       // from the begin time
    std::optional<uint32_t> timingPid;       // whose PCRs alone time the play; none: any PCR
    std::vector<ts::ClockSegment> segments;  // of the clock, laid end to end
};

// Tenths of a second from the begin time to a PCR (90 kHz base), across a
// wrap, on the plug-in's millisecond clock: the position a delivered block shows.
int64_t tenthsFromBegin(uint64_t pcrBase, uint64_t beginPcrBase);
// Tenths of a second from the begin time to the end time.
int64_t spanTenths(const FileTimes& times);

// The seconds of the seek at a tenth of the span, the same for the dry run and the host.
uint32_t tenthTargetSeconds(const FileTimes& times, int tenth);
// How long fast forward plays before the pause that is watched: half of the
// time 16x needs for the file, at most a second.
double fastForwardBeforePauseSeconds(const FileTimes& times);

}  // namespace host
