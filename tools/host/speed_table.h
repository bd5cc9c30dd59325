// The speed codes of setReadSpeed (named in ts_file_source_codes.h), as a
// player offers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ts_file_source_codes.h"

namespace host {

// Thousandths of normal speed, negative backwards; 0 for the still codes (step, step back, pause).
int32_t signedSpeed(uint32_t code);

// Codes that keep delivering on their own (forward play, fast forward, backward play).
inline bool isPlayingCode(uint32_t code)
{
    return code <= ts::kHighestSpeedCode && (ts::kSpeedCodes[code].kind == ts::SpeedKind::kFileOrder ||
                                             ts::kSpeedCodes[code].kind == ts::SpeedKind::kKeyFrames);
}
inline bool isBackwardCode(uint32_t code)
{
    return isPlayingCode(code) && ts::kSpeedCodes[code].direction == ts::SpeedDirection::kBackward;
}
inline bool isFastForwardCode(uint32_t code)
{
    return code == ts::kSpeedFastForward8x || code == ts::kSpeedFastForward16x;
}
// Forward play in file order, every block paced: the codes the pacing is measured in.
inline bool isPacedForwardCode(uint32_t code)
{
    return code <= ts::kHighestSpeedCode && ts::kSpeedCodes[code].kind == ts::SpeedKind::kFileOrder;
}

// "1x", "-0.25x", "16x", or "pause", "step", "step-back".
std::string speedLabel(uint32_t code);

// A code from what a user types: a multiple of normal speed ("2", "-4",
// "0.25", with or without a trailing x), "pause", "step", "step-back", or a
// code itself ("code:12"); nothing for anything else.
std::optional<uint32_t> parseSpeed(const std::string& text);
// What parseSpeed takes, for help and refusals.
extern const char* const kSpeedGrammar;

// The next playing code one step faster or slower in the same direction,
// staying at the fastest and slowest.
uint32_t fasterCode(uint32_t playingCode);
uint32_t slowerCode(uint32_t playingCode);

}  // namespace host
