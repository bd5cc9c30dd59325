// Dry runs for the probe's warning tests, written as the dry run would leave them.
#pragma once

#include <cstdint>

#include "dry_run.h"
#include "ts_file_source_codes.h"

namespace probetest {

// A 60 s recording on which everything went well: every seek lands on its
// target, 16x reaches the end in 4 s, backward play reaches the beginning,
// the pause after 16x holds and both steps are made.
inline host::DryRun wellPlayedDryRun()
{
    host::DryRun dry;
    dry.times = host::FileTimes{90000, 60000, std::nullopt, {}};
    for (uint32_t tenth = 0; tenth < 10; ++tenth)
        dry.seeks.push_back({tenth * 6, 0, int64_t(tenth * 60), int64_t(tenth) * 1880});
    dry.fastForward = {true, true, 4.0, ts::kEndOfFile};
    dry.backwardFromEnd = {true, true, 4.0, ts::kBeginOfFile};
    dry.backwardFromMiddle = {true, true, 30.0, ts::kBeginOfFile};
    dry.pauseAfterFastForwardTried = true;
    dry.pauseAfterFastForwardHolds = true;
    dry.step = {true, true, ts::kPaused, 0.1, ""};
    dry.stepBack = {true, true, ts::kPaused, 0.1, ""};
    return dry;
}

}  // namespace probetest
