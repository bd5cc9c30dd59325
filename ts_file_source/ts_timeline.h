// One timeline over a recording whose programme clock restarts: the file cut
// into segments of one PCR PID's clock, each a byte range with an unbroken
// clock range, laid end to end. Built from PCR probes (a position and the PCR
// found there), refined by probes a bisection adds where two disagree. Pure:
// it reads no file; the reading side probes and hands it what it found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ts_packet.h"

namespace ts {

// A PCR read from the followed PID: the offset of its packet and its 33-bit base.
struct PcrProbe
{
    int64_t dlPos = 0;
    int64_t dlPcr = 0;  // program_clock_reference_base, 90 kHz, in [0, kPcrModulus)
};

// A stretch of the file over which the clock runs on without a restart (a wrap
// of the PCR base included). Its clock range is dlFirstPcr and the dlTicks
// after it; dlPlayBegin is where it starts on the timeline. Play times take
// each PCR to whole ms before they subtract, so that on one segment they are
// exactly those of a clock with its origin at the first PCR.
struct ClockSegment
{
    int64_t dlBeginPos = 0;   // packet of the segment's first PCR known
    int64_t dlEndPos = 0;     // packet of its last PCR known
    int64_t dlFirstPcr = 0;   // base at dlBeginPos
    int64_t dlTicks = 0;      // 90 kHz ticks from the first PCR to the last, unwrapped
    int64_t dlPlayBegin = 0;  // ms from the start of the recording
    int64_t dlLengthMs = 0;   // play time from the first PCR to the last

    int64_t lengthMs() const { return dlLengthMs; }
    int64_t lastPcr() const { return (dlFirstPcr + dlTicks) % kPcrModulus; }
};

// Two neighbouring probes of different segments: the restart lies between the
// packets at dlAfterPos and dlBeforePos. Bisect there until the range is closed.
struct RestartRange
{
    int64_t dlAfterPos = 0;   // last probe known on the earlier clock
    int64_t dlBeforePos = 0;  // first probe known on the later clock
};

// Where the timeline puts a play time: its segment and the PCR to seek for in
// it, with the byte range to bisect in.
struct TimelineTarget
{
    size_t segment = 0;
    int64_t dlPcr = 0;      // base to look for, in [0, kPcrModulus)
    int64_t dlLowPos = 0;   // the PCR lies at or after this position
    int64_t dlHighPos = 0;  // and before this one
};

class ClockTimeline
{
public:
    // dlBytesPerSecond: the recording's rate, from a stretch known to run on one
    // clock. A step of the clock counts as a restart when it is far longer or
    // far shorter than the bytes between its probes hold at that rate. At 0,
    // a recording too short to show a rate, only a step back is a restart.
    explicit ClockTimeline(int64_t dlBytesPerSecond);

    // Adds a probe at any position (a second probe of one packet replaces the
    // first) and re-derives the segments.
    void addProbe(const PcrProbe& probe);
    // Adds probes (one a packet), then re-derives the segments once.
    void addProbes(const std::vector<PcrProbe>& probes);

    // Whether the clock runs on, without a restart, from a PCR at one position
    // to a PCR at a later one: forward (across a wrap too) by about what the
    // bytes between them hold at the recording's rate. Probes far apart must
    // agree closely; those closer than the slack always do unless the clock
    // steps back or far forward, so a bisection dissolves a false alarm.
    bool runsOn(const PcrProbe& earlier, const PcrProbe& later) const;

    const std::vector<ClockSegment>& segments() const { return m_segments; }

    // Sum of the segments, with each restart range counted at the recording's rate.
    int64_t totalMs() const;

    // Play time, in ms from the start of the recording, of a PCR at a position:
    // on the segment that holds the position, or on a neighbour the PCR runs on
    // from or into. Nothing when it belongs to none of them: a restart no probe
    // has seen, which the caller probes and adds.
    std::optional<int64_t> playTime(const PcrProbe& pcr) const;

    // The segment that holds a play time (clamped to the recording) and the PCR to seek for.
    std::optional<TimelineTarget> locate(int64_t dlPlayMs) const;

    // The first restart whose range is still wider than dlResolution bytes and
    // not known to hold no further PCR: where a bisection probes next. Nothing
    // once every one is closed.
    std::optional<RestartRange> restartToBisect(int64_t dlResolution) const;
    // A search found no PCR between the range's two probes: the restart lies
    // between those PCRs, however far apart they are.
    void noPcrBetween(const RestartRange& range);

private:
    void rebuild();
    int64_t bytesToMs(int64_t dlBytes) const;
    // Play time counted for the bytes of a restart range after a segment.
    int64_t restartRangeMs(const ClockSegment& before, int64_t dlBytes) const;

    int64_t m_dlBytesPerSecond;
    std::vector<PcrProbe> m_probes;      // by position
    std::vector<int64_t> m_probeMs;      // each probe's play time
    std::vector<size_t> m_probeSegment;  // each probe's segment
    std::vector<ClockSegment> m_segments;
    std::vector<RestartRange> m_closed;  // ranges without a PCR between their probes
};

}  // namespace ts
