// The probe's dry run: the plug-in's own code, linked into ts_play over the
// shipped file services with a virtual clock, driven through a few scripts as
// a host would drive it. What it reports is what the plug-in does with the
// recording, not a prediction; the time it reports is play time on the
// virtual clock, which the pacing waits advance instead of sleeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Where a file's positions count from and where it ends, as the plug-in's
// open finds them: its clock's origin, the PCR that the first block after the
// open is cut at, and its end time on that clock.
struct FileTimes
{
    uint64_t beginPcrBase = 0;  // 90 kHz
    int64_t endMs = 0;          // from the begin time
};

// Tenths of a second from the begin time to a PCR (90 kHz base), across a
// wrap, on the plug-in's millisecond clock: the position a delivered block shows.
int64_t tenthsFromBegin(uint64_t pcrBase, uint64_t beginPcrBase);
// Tenths of a second from the begin time to the end time.
int64_t spanTenths(const FileTimes& times);

// A jump and what the first block after it carried.
struct SeekLanding
{
    uint32_t targetSeconds = 0;
    uint32_t code = 0;                    // 0: landed; else jumpByTime's or the read's result
    std::optional<int64_t> landedTenths;  // of the first block with a PCR after the jump
    std::optional<int64_t> landedOffset;  // the file position the jump moved to
};

// Whether a mode reached the end or the beginning, after how long on the
// virtual clock, and the read result it stopped on.
struct Reach
{
    bool tried = false;  // false: what it starts from was not reached
    bool reached = false;
    double seconds = 0;
    uint32_t code = 0;
};

struct StepOutcome
{
    bool tried = false;
    bool made = false;
    uint32_t code = 0;   // the result that ended the step
    double seconds = 0;  // until it ended, on the virtual clock
    std::string reason;  // why it was not made
};

struct DryRun
{
    uint32_t openCode = 0;
    std::string openReason;  // what failed, when the open did
    std::optional<FileTimes> times;
    std::vector<SeekLanding> seeks;  // one at each tenth of the span
    Reach fastForward;               // 16x from the start to the end
    double fastForwardBytesShare = 0;
    Reach backwardFromEnd;     // 16x backwards chosen at the end
    Reach backwardFromMiddle;  // 1x backwards from the middle
    // Tried when fast forward had not reached the end before the pause.
    bool pauseAfterFastForwardTried = false;
    bool pauseAfterFastForwardHolds = false;
    StepOutcome step;      // forward, from the middle
    StepOutcome stepBack;  // backward, from the middle

    bool opened() const { return openCode == 0; }
};

// What the plug-in's open finds; nothing, with its result in code, when it fails.
std::optional<FileTimes> openTimes(const std::string& path, uint32_t& code, std::string& reason);

// Every script over the file; fileSize gives the share of bytes delivered.
DryRun dryRun(const std::string& path, uint64_t fileSize);

// The seconds of the seek at a tenth of the span, the same for the dry run and the host.
uint32_t tenthTargetSeconds(const FileTimes& times, int tenth);
// How long fast forward plays before the pause that is watched: half of the
// time 16x needs for the file, at most a second.
double fastForwardBeforePauseSeconds(const FileTimes& times);

}  // namespace host
