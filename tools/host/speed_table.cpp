/*
 * Converts between speed codes, signed thousandths of normal speed and the text a user reads or
 * types. signedSpeed reads the speeds from ts::kSpeedCodes, speedLabel formats them, and
 * parseSpeed looks for the code whose speed equals the typed number. No state is kept between
 * calls.
 */
#include "speed_table.h"

#include <cstdlib>

#include "decimal_text.h"

namespace host {
namespace {

std::string multiplier(int32_t milli)
{
    // The sign is split off so that both directions share the fractions: -250 becomes "-", "0.25"
    // and "x".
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
    // Checked before the table is indexed, so an invalid code gives 0 just as a still code does.
    if (code > ts::kHighestSpeedCode)
        return 0;
    const ts::SpeedCodeRow& row = ts::kSpeedCodes[code];
    const auto thousandths = int32_t(row.thousandths);
    return row.direction == ts::SpeedDirection::kBackward ? -thousandths : thousandths;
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
        return code <= ts::kHighestSpeedCode ? multiplier(signedSpeed(code)) : "invalid";
    }
}

const char* const kSpeedGrammar = "a multiple of normal speed, 0.25 0.5 1 2 4 8 16 or -0.25 .. -16 (an x may "
                                  "follow), pause, step, step-back, or a code as code:0..16";

std::optional<uint32_t> parseSpeed(const std::string& text)
{
    static const std::string kCodePrefix = "code:";
    if (text.rfind(kCodePrefix, 0) == 0)
        return parseUnsigned(text.substr(kCodePrefix.size()), ts::kHighestSpeedCode);
    for (const uint32_t still : {ts::kSpeedStepForward, ts::kSpeedStepBackward, ts::kSpeedPause})
        if (text == speedLabel(still))
            return still;
    const std::string number = !text.empty() && text.back() == 'x' ? text.substr(0, text.size() - 1) : text;
    // Plain decimals only: strtod would also take hexadecimal, "inf" and leading blanks.
    if (number.empty() || number.find_first_not_of("+-.0123456789") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double times = std::strtod(number.c_str(), &end);
    // Rejects "1.2.3", where strtod stops at the second point, and "+-", where it converts
    // nothing.
    if (*end != '\0')
        return std::nullopt;
    const double milli = times * 1000;
    // The match is exact, without rounding to the nearest speed: "0.25" becomes 250 and must equal
    // a code's thousandths.
    for (uint32_t code = ts::kSpeedBackward16x; code <= ts::kHighestSpeedCode; ++code)
        if (milli == double(signedSpeed(code)))
            return code;
    return std::nullopt;
}

uint32_t fasterCode(uint32_t playingCode)
{
    // Backward codes run from fastest to slowest, so faster is one less here but one more in
    // forward play.
    if (isBackwardCode(playingCode))
        return playingCode > ts::kSpeedBackward16x ? playingCode - 1 : playingCode;
    return playingCode < ts::kHighestSpeedCode ? playingCode + 1 : playingCode;
}

uint32_t slowerCode(uint32_t playingCode)
{
    if (isBackwardCode(playingCode))
        return playingCode < ts::kSpeedBackwardQuarter ? playingCode + 1 : playingCode;
    return playingCode > ts::kSpeedForwardQuarter ? playingCode - 1 : playingCode;
}

}  // namespace host
