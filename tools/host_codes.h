// The result codes a host of the TS file source has to tell apart, and the
// exit statuses of ts_play.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Results of the source filter's calls, as the host sees them.
enum FilterResult : uint32_t
{
    kResultOk = 0,
    kResultNoMemory = 3,
    kResultLockFailed = 10109,
    kResultOpenFailed = 14402,
    kResultAlreadyOpen = 14403,
    kResultNotOpen = 14404,
    kResultPaused = 14405,  // the read slept 30 ms and delivered nothing
    kResultSeekFailed = 14411,
    kResultReadFailed = 14412,
    kResultEndOfFile = 14414,  // the filter paused at the end (when isReadEnd says so)
    kResultNotUsable = 14416,  // open: no sync, PAT or PCR; later: a search or the clock failed
    kResultJumpOutOfRange = 14417,
    kResultPacingWait = 14418,  // the read slept until the next block is due
    kResultJumpPending = 14423,
    kResultBeginOfFile = 14424,  // the filter paused at the beginning, reading backwards
};

// One line of text for a failure code, for messages and events.
std::string describeResult(uint32_t code);

enum ExitStatus : int
{
    kExitOk = 0,
    kExitFailure = 1,     // playback failed, or the output could not be written
    kExitUsage = 2,       // bad option or argument
    kExitNoPlugin = 3,    // the plug-in could not be loaded
    kExitCannotOpen = 4,  // the file could not be opened (missing, a directory, no permission)
    kExitNotTs = 5,       // not a usable transport stream (no 188-byte sync, no PAT, no PCR)
};

}  // namespace host
