// Sizes and limits of the TS file source. The stream's own units are in
// ts_packet.h; the result and speed codes are public, in ts_file_source_codes.h.
#pragma once

#include <cstdint>

#include "ts_file_source_codes.h"
#include "ts_packet.h"

namespace ts {

constexpr uint32_t kModuleId = 0x6000002;  // module id of every log line and allocation
constexpr const char* kLogSourceFile = "ts_srcfilter";

constexpr int32_t kBlockPackets = 5;
constexpr int32_t kBlockSize = kBlockPackets * kPacketSize;  // 940: unit of every read
constexpr int32_t kRegionPackets = 50;
constexpr int32_t kRegionSize = kRegionPackets * kPacketSize;  // 9400: work buffer
constexpr int32_t kSyncTripleSpan = 3 * kPacketSize;           // 564: three sync bytes 188 apart
constexpr int64_t kSearchLimit = 188000000;                    // bytes of blocks a search examines before giving up

// Origins of a file-pointer move.
constexpr int32_t kFromStart = 0;
constexpr int32_t kFromHere = 1;
constexpr int32_t kFromEnd = 2;

constexpr int64_t kClockErrorBound = 200000;  // ms a play time may lie before its origin
constexpr int64_t kReanchorGap = 3000;        // a larger play-time jump re-anchors the pacing
// In fast forward and backward play a move between key positions up to this
// far along the direction of play is paced; a farther one re-anchors.
constexpr int64_t kKeyMoveClockJump = 60000;
constexpr uint32_t kPauseSleepMs = 30;
// How often at most the reading thread looks whether a recording still being
// written has grown.
constexpr int64_t kLengthRefreshMs = 1000;
// Longest sleep of one pacing wait: a longer wait takes several read calls, so a
// pause, a speed change, a jump or the host's stop waits no longer than this.
constexpr int64_t kMaxPacingSleepMs = 100;
constexpr int32_t kSecondsTextSize = 32;
constexpr int32_t kPortPrefixSize = 32;

constexpr int64_t kJumpMinTolerance = 50;  // ms
constexpr int32_t kJumpMaxNarrowings = 100;
constexpr int64_t kJumpMinBracket = 20 * kPacketSize;  // 3760

}  // namespace ts
