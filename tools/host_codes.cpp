/*
 * Turns a result code into a short phrase that callers put into their own messages, so the texts
 * have no capital or full stop.
 */
#include "host_codes.h"

namespace host {

std::string describeResult(uint32_t code)
{
    switch (code) {
    case kResultOk:
        return "success";
    case kResultNoMemory:
        return "no memory, or the host's buffer is too small";
    case kResultLockFailed:
        return "the filter's lock could not be taken";
    case kResultOpenFailed:
        return "the file could not be opened";
    case kResultAlreadyOpen:
        return "a file is already open";
    case kResultNotOpen:
        return "no file is open";
    case kResultPaused:
        return "paused";
    case kResultSeekFailed:
        return "moving the file pointer failed";
    case kResultReadFailed:
        return "reading the file failed";
    case kResultEndOfFile:
        return "end of file";
    // One code stands for both causes, so the text names both.
    case kResultNotUsable:
        return "a search found nothing usable or the pacing clock failed";
    case kResultJumpOutOfRange:
        return "the time is beyond the file's time span";
    case kResultPacingWait:
        return "pacing wait";
    case kResultJumpPending:
        return "a jump is still pending";
    case kResultBeginOfFile:
        return "beginning of file";
    // A code without a phrase keeps its number, so it can still be told apart: 14499 gives
    // "failure code 14499".
    default:
        return "failure code " + std::to_string(code);
    }
}

}  // namespace host
