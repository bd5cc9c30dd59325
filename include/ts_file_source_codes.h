// Result codes of the TS file source's calls and the speed codes that
// setReadSpeed takes. A host tells results apart by these names; the values
// are fixed and never change.
#pragma once

#include <cstdint>

namespace ts {

// Results of the filter's calls; 0 is success.
enum ResultCode : uint32_t
{
    kOk = 0,                          // success, from every call
    kErrGeneric = 1,                  // a failure no other code names; never returned by a host call
    kErrInvalidParam = 2,             // jumpByTime: negative time; setReadSpeed: code above 16;
                                      // readDataPacket: no packet or no data area
    kErrNoMemory = 3,                 // openDestSource: no work buffer; readDataPacket: buffer below 940 bytes
    kLogDestructorException = 10101,  // log lines only: closing the file threw in the destructor
    kErrLockFailed = 10109,           // any filter call whose lock was not acquired
    kErrOpenFailed = 14402,           // openDestSource: the file could not be opened
    kErrAlreadyOpen = 14403,          // openDestSource: a file is open already
    kErrNotOpen = 14404,              // readDataPacket, jumpByTime, the progress calls: no file is open
    kPaused = 14405,                  // readDataPacket: paused; the call slept 30 ms and delivered nothing
    kLogCloseFailed = 14406,          // log lines only: closing the file failed
    kErrSeekFailed = 14411,           // openDestSource, readDataPacket: moving the file pointer failed
    kErrReadFailed = 14412,           // openDestSource, readDataPacket: reading the file failed
    kEndOfFile = 14414,               // readDataPacket: the end was reached; paused, isReadEnd is 1
                                      // (fast forward's failed move to the next PAT does not pause)
    kErrStepFailed = 14416,           // openDestSource: no sync, PAT, or PCR; readDataPacket: a search
                                      // found nothing usable, the video PID is unknown, or the pacing
                                      // clock failed
    kErrJumpOutOfRange = 14417,       // jumpByTime: the time lies beyond the file's span
    kPacingWait = 14418,              // readDataPacket: the call slept until the next block is due
    kErrJumpPending = 14423,          // jumpByTime, getCurPlayTime: a jump is pending or under way
    kBeginOfFile = 14424,             // readDataPacket: the beginning was reached backwards; paused,
                                      // isReadBegin is 1
    kNoVideoFrame = 14494,            // inside the searches only: no video frame start in a block
    kNoPcr = 14497,                   // inside the searches only: no PCR in a block
    kNoSyncTriple = 14498,            // inside the synchronizer only: no three sync bytes 188 apart
    kNoPat = 14499,                   // inside the searches only: no PAT in a block
};

// Codes of setReadSpeed. Codes 0 and 1 step one frame and then pause; 3 to 9
// play backwards by key frames; 10 to 14 play forwards in file order; 15 and 16
// fast forward by key frames. Any other code pauses and returns kErrInvalidParam.
enum SpeedCode : uint32_t
{
    kSpeedStepForward = 0,
    kSpeedStepBackward = 1,
    kSpeedPause = 2,
    kSpeedBackward16x = 3,
    kSpeedBackward8x = 4,
    kSpeedBackward4x = 5,
    kSpeedBackward2x = 6,
    kSpeedBackward1x = 7,
    kSpeedBackwardHalf = 8,
    kSpeedBackwardQuarter = 9,
    kSpeedForwardQuarter = 10,
    kSpeedForwardHalf = 11,
    kSpeedNormal = 12,
    kSpeedForward2x = 13,
    kSpeedForward4x = 14,
    kSpeedFastForward8x = 15,
    kSpeedFastForward16x = 16,
};

constexpr uint32_t kHighestSpeedCode = kSpeedFastForward16x;

}  // namespace ts
