#include "speed_table.h"

#include <array>

#include "decimal_text.h"

namespace host {
namespace {

// Codes 3 to 16 by speed; codes 3 to 9 run from the fastest backwards down.
constexpr std::array<int32_t, kHighestSpeedCode + 1> kSignedSpeeds = {
    0,      0,     0,                                // step, step back, pause
    -16000, -8000, -4000, -2000, -1000, -500, -250,  // backwards by key frames
    250,    500,   1000,  2000,  4000,               // forwards
    8000,   16000,                                   // fast forward by key frames
};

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
    return code <= kHighestSpeedCode ? kSignedSpeeds[code] : 0;
}

std::string speedLabel(uint32_t code)
{
    switch (code) {
    case kStepForward:
        return "step";
    case kStepBackward:
        return "step-back";
    case kPause:
        return "pause";
    default:
        return code <= kHighestSpeedCode ? multiplier(kSignedSpeeds[code]) : "invalid";
    }
}

std::optional<uint32_t> parseSpeed(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    if (text.back() != 'x')
        return parseUnsigned(text, kHighestSpeedCode);
    for (uint32_t code = kBackward16x; code <= kHighestSpeedCode; ++code)
        if (multiplier(kSignedSpeeds[code]) == text)
            return code;
    return std::nullopt;
}

uint32_t fasterCode(uint32_t playingCode)
{
    if (isBackwardCode(playingCode))
        return playingCode > kBackward16x ? playingCode - 1 : playingCode;
    return playingCode < kHighestSpeedCode ? playingCode + 1 : playingCode;
}

uint32_t slowerCode(uint32_t playingCode)
{
    if (isBackwardCode(playingCode))
        return playingCode < kBackwardQuarter ? playingCode + 1 : playingCode;
    return playingCode > kForwardQuarter ? playingCode - 1 : playingCode;
}

}  // namespace host
