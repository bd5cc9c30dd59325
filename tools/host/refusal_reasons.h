// Why the plug-in refused a move or a jump in this recording, from the
// filter's result and the host's own look at the stream: the same sentence
// for the terminal and for the events.
#pragma once

#include <cstdint>
#include <string>

#include "ts_scan.h"

namespace host {

// Why the plug-in cannot make key-frame moves or steps in this recording.
std::string whyKeyFrameMovesFail(const StreamScan& scan);

// Why a key-frame move or a step failed with this code (the end: a forward
// step at the end of the recording).
std::string whyRefused(uint32_t code, const StreamScan& scan);

// Why a jump failed with this code.
std::string whySeekFailed(uint32_t code, const StreamScan& scan);

}  // namespace host
