// What ts_play says about the plug-in's result codes (named in
// ts_file_source_codes.h), and its exit statuses.
#pragma once

#include <cstdint>
#include <string>

#include "ts_file_source_codes.h"

namespace host {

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
