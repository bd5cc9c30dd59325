/*
 * Maps each result code named here to a fixed phrase without a full stop, so that a caller can set
 * it inside a longer message.
 */
#include "host_codes.h"

namespace host {

std::string describeResult(uint32_t code)
{
    switch (code) {
    case ts::kOk:
        return "success";
    case ts::kErrNoMemory:
        return "no memory, or the host's buffer is too small";
    case ts::kErrLockFailed:
        return "the filter's lock could not be taken";
    case ts::kErrOpenFailed:
        return "the file could not be opened";
    case ts::kErrAlreadyOpen:
        return "a file is already open";
    case ts::kErrNotOpen:
        return "no file is open";
    case ts::kPaused:
        return "paused";
    case ts::kErrSeekFailed:
        return "moving the file pointer failed";
    case ts::kErrReadFailed:
        return "reading the file failed";
    case ts::kEndOfFile:
        return "end of file";
    case ts::kErrSearchOrClockFailed:
        return "a search found nothing usable or the pacing clock failed";
    case ts::kErrJumpOutOfRange:
        return "the time is beyond the file's time span";
    case ts::kPacingWait:
        return "pacing wait";
    case ts::kErrJumpPending:
        return "a jump is still pending";
    case ts::kBeginOfFile:
        return "beginning of file";
    // A code without a phrase still shows its decimal number, so the result is never empty and the
    // code can be looked up. A code newly given a name needs its own case above to read as more
    // than a number.
    default:
        return "failure code " + std::to_string(code);
    }
}

}  // namespace host
