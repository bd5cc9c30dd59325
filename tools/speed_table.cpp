/*
 * Translates playback speed codes to signed speeds and to text and back, and moves a playing code
 * one notch faster or slower. Labels, signed speeds and the parsing of "x" texts share one table
 * indexed by code, so a label such as "-4x" parses back to the code it came from. Nothing here
 * keeps state.
 */
#include "speed_table.h"

#include <array>

#include "decimal_text.h"

namespace host {
namespace {

// Codes 3 to 16 by speed; codes 3 to 9 run from the fastest backwards down.
constexpr std::array<int32_t, ts::kHighestSpeedCode + 1> kSignedSpeeds = {
    0,      0,     0,                                // step, step back, pause
    -16000, -8000, -4000, -2000, -1000, -500, -250,  // backwards by key frames
    250,    500,   1000,  2000,  4000,               // forwards
    8000,   16000,                                   // fast forward by key frames
};

// The division drops fractions, so a speed that is not a whole multiple needs a case of its own:
// -250 becomes "-0.25x" by the first one.
std::string multiplier(int32_t milli)
{
    const int32_t magnitude = milli < 0 ? -milli : milli;
    std::string text = milli < 0 ? "-" : "";
    if (magnitude == 250)
        text += "0.25";
    else if (magnitude == 500)
        text += "0.5";
    else
        text += std::to_string(magnitude / 1000);
    return text + "x";
}

}  // namespace

int32_t signedSpeed(uint32_t code)
{
    return code <= ts::kHighestSpeedCode ? kSignedSpeeds[code] : 0;
}

std::string speedLabel(uint32_t code)
{
    switch (code) {
    case ts::kSpeedStepForward:
        return "step";
    case ts::kSpeedStepBackward:
        return "step-back";
    case ts::kSpeedPause:
        return "pause";
    default:
        return code <= ts::kHighestSpeedCode ? multiplier(kSignedSpeeds[code]) : "invalid";
    }
}

std::optional<uint32_t> parseSpeed(const std::string& text)
{
    // back() below needs at least one character.
    if (text.empty())
        return std::nullopt;
    // A bare number is a code, not a speed: "5" is code 5, which plays at -4x, while "5x" matches
    // no entry.
    if (text.back() != 'x')
        return parseUnsigned(text, ts::kHighestSpeedCode);
    // Starting at the fastest backward code leaves out the zeros of step and pause, so "0x" is no
    // speed.
    for (uint32_t code = ts::kSpeedBackward16x; code <= ts::kHighestSpeedCode; ++code)
        if (multiplier(kSignedSpeeds[code]) == text)
            return code;
    return std::nullopt;
}

// Faster means a lower code when backwards: 6 (-2x) goes to 5 (-4x), but 13 (2x) to 14 (4x). The
// fastest code of each direction stays as it is.
uint32_t fasterCode(uint32_t playingCode)
{
    if (isBackwardCode(playingCode))
        return playingCode > ts::kSpeedBackward16x ? playingCode - 1 : playingCode;
    return playingCode < ts::kHighestSpeedCode ? playingCode + 1 : playingCode;
}

// The quarter speeds stay put, so slowing down never turns the direction: code 9 (-0.25x) does not
// become 10 (0.25x).
uint32_t slowerCode(uint32_t playingCode)
{
    if (isBackwardCode(playingCode))
        return playingCode < ts::kSpeedBackwardQuarter ? playingCode + 1 : playingCode;
    return playingCode > ts::kSpeedForwardQuarter ? playingCode - 1 : playingCode;
}

}  // namespace host
