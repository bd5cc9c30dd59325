// The probe's dry run: the plug-in's own code, linked into ts_play over the
// shipped file services with a virtual clock (ts_play_dry_run, apart from the
// host's core so that only what runs it carries the plug-in's code), driven through a few scripts as
// a host would drive it. What it reports is what the plug-in does with the
// recording, not a prediction; the time it reports is play time on the
// virtual clock, which the pacing waits advance instead of sleeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_times.h"

namespace host {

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
    // Key positions 16x shows per second of its run: moves, told by the play
    // time stepping further than a frame's PCRs lie apart.
    double fastForwardPicturesPerSecond = 0;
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

}  // namespace host
