// Layout of one input of the channel fuzz target, shared by the target and the
// seed writer.
//
// Byte 0 gives the length n of the command stream, bytes 1 to n are the
// commands, and everything after them is the recording. A command is an
// operation byte (taken modulo kOpCount) and one argument byte; a jump is
// followed by as many bytes of seconds text as its argument says (modulo
// kMaxJumpText + 1). A stream that ends inside a command ends the input there.
#pragma once

#include <cstdint>

namespace chanfuzz {

enum Op : uint8_t
{
    // setFilePath and openDestSource; the argument picks the file (see FileChoice).
    kOpen,
    // 1 + (arg & 7) read calls with a buffer of 940 + (arg >> 3) * 8 bytes.
    kRead,
    // jumpByTime with the text that follows.
    kJump,
    // setReadSpeed with the code of speedCode(arg).
    kSpeed,
    // setReadSpeed(arg & 1), a frame step, then reads until one delivers, at
    // most 1 + (arg >> 1) % 16 of them.
    kStep,
    // getCurPlayTime and getTotalTime.
    kProgress,
    // releaseSource.
    kRelease,
    // setStepCallback: the recording callback for an odd argument, none for an even one.
    kCallback,
    // A planned platform fault (see FaultKind) on the call 1 + (arg / kFaultKinds) % 8 from now.
    kFault,
    // A read with a buffer the host must not pass: no record, no data, or below 940 bytes.
    kBadRead,
    // Moves the system clock: forwards by arg * 100 ms below 128, else backwards
    // by (arg - 127) s, as when the host's clock is set back.
    kClock,
    kOpCount
};

// The file an open names: the recording, the recording from its middle byte
// on, or a path that no file has.
enum FileChoice : uint8_t
{
    kWholeRecording,
    kRecordingTail,
    kMissingFile,
    kFileChoices
};

enum FaultKind : uint8_t
{
    kFailRead,
    kFailSeek,
    kFailLock,
    kFailMalloc,
    kFailClose,
    kShortRead,
    kFaultKinds
};

constexpr uint32_t kMaxJumpText = 7;

// Arguments below 128 give the codes 0 to 19, the valid ones and three above
// kHighestSpeedCode; the others give codes near the top of the unsigned range,
// -1 among them.
inline uint32_t speedCode(uint8_t arg)
{
    return arg < 128 ? arg % 20u : 0xFFFFFF00u | arg;
}

}  // namespace chanfuzz
