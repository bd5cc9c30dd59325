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
    kErrInvalidParam = 2,             // jumpByTime: negative time; setReadSpeed: code above kHighestSpeedCode;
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
    kErrSearchOrClockFailed = 14416,  // openDestSource: no sync, PAT, or PCR; readDataPacket: a search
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

    // The former name of kErrSearchOrClockFailed, for hosts written against it.
    kErrStepFailed = kErrSearchOrClockFailed,
};

// Codes of setReadSpeed; kSpeedCodes below tells what each one plays. Any
// other code pauses and returns kErrInvalidParam.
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

// Speeds count thousandths of normal speed.
constexpr uint32_t kThousandthsAtNormalSpeed = 1000;

enum class SpeedDirection : uint8_t
{
    kForward,
    kBackward,
    kKept,  // the pause keeps the direction it finds
};

enum class SpeedKind : uint8_t
{
    kStep,       // one frame, then paused
    kPause,      // nothing goes out
    kFileOrder,  // every block in file order, paced by its PCRs
    kKeyFrames,  // one frame from each key position (PAT) to the next
};

struct SpeedCodeRow
{
    SpeedCode code;
    uint32_t thousandths;  // of normal speed; 0 for the still codes
    SpeedDirection direction;
    SpeedKind kind;
};

// What each speed code does, indexed by the code.
constexpr SpeedCodeRow kSpeedCodes[] = {
    {kSpeedStepForward, 0, SpeedDirection::kForward, SpeedKind::kStep},
    {kSpeedStepBackward, 0, SpeedDirection::kBackward, SpeedKind::kStep},
    {kSpeedPause, 0, SpeedDirection::kKept, SpeedKind::kPause},
    {kSpeedBackward16x, 16000, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackward8x, 8000, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackward4x, 4000, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackward2x, 2000, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackward1x, 1000, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackwardHalf, 500, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedBackwardQuarter, 250, SpeedDirection::kBackward, SpeedKind::kKeyFrames},
    {kSpeedForwardQuarter, 250, SpeedDirection::kForward, SpeedKind::kFileOrder},
    {kSpeedForwardHalf, 500, SpeedDirection::kForward, SpeedKind::kFileOrder},
    {kSpeedNormal, 1000, SpeedDirection::kForward, SpeedKind::kFileOrder},
    {kSpeedForward2x, 2000, SpeedDirection::kForward, SpeedKind::kFileOrder},
    {kSpeedForward4x, 4000, SpeedDirection::kForward, SpeedKind::kFileOrder},
    {kSpeedFastForward8x, 8000, SpeedDirection::kForward, SpeedKind::kKeyFrames},
    {kSpeedFastForward16x, 16000, SpeedDirection::kForward, SpeedKind::kKeyFrames},
};

constexpr bool speedCodesInCodeOrder()
{
    uint32_t code = 0;
    for (const SpeedCodeRow& row : kSpeedCodes)
        if (row.code != code++)
            return false;
    return code == kHighestSpeedCode + 1;
}
static_assert(speedCodesInCodeOrder(), "kSpeedCodes holds one row per speed code, in code order");

}  // namespace ts
