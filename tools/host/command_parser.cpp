/*
 * Turns one line of text into a Command value. parseCommand splits the line into words, takes the
 * first as the name and hands the rest to the parser for that name. Wrong input is never thrown:
 * it comes back as a CommandError whose message says what the command takes.
 */
#include "command_parser.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "decimal_text.h"
#include "speed_table.h"

namespace host {
namespace {

// Longer than any recording; keeps the seconds well inside the plug-in's 32-bit text.
constexpr uint32_t kMaxSeekSeconds = 10000000;
// One day.
constexpr double kMaxWaitSeconds = 86400;

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    // Extraction skips runs of white space, so no word is empty; the later looks at the first
    // character of a word rely on that.
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

bool parseWholeSeconds(const std::string& text, int64_t& seconds)
{
    const bool hasSign = text[0] == '+' || text[0] == '-';
    // The sign is cut off because parseUnsigned takes digits only. '-10' is read as 10 and negated
    // below, while '+-5' leaves '-5' and is refused.
    const auto magnitude = parseUnsigned(hasSign ? text.substr(1) : text, kMaxSeekSeconds);
    if (!magnitude)
        return false;
    seconds = text[0] == '-' ? -int64_t(*magnitude) : int64_t(*magnitude);
    return true;
}

Command parseSeek(const std::vector<std::string>& args)
{
    SeekCommand seek;
    if (args.size() != 1 || !parseWholeSeconds(args[0], seek.seconds))
        return CommandError{"seek takes whole seconds: 'seek 30', or 'seek +10' / 'seek -10' from the current time"};
    // '+10' and '10' give the same seconds, so the sign has to be remembered apart from the value.
    seek.relative = args[0][0] == '+' || args[0][0] == '-';
    return seek;
}

Command parseSpeedArgs(const std::vector<std::string>& args)
{
    const auto code = args.size() == 1 ? parseSpeed(args[0]) : std::nullopt;
    if (!code)
        return CommandError{std::string("speed takes ") + kSpeedGrammar};
    return SpeedCommand{*code};
}

Command parseWait(const std::vector<std::string>& args)
{
    if (args.size() == 1) {
        char* end = nullptr;
        const double seconds = std::strtod(args[0].c_str(), &end);
        // The first test refuses text with no number, the second anything left over, as in '1.5s'.
        // strtod also reads 'inf' and 'nan', which isfinite turns away.
        if (end != args[0].c_str() && *end == '\0' && std::isfinite(seconds) && seconds >= 0 &&
            seconds <= kMaxWaitSeconds)
            return WaitCommand{seconds};
    }
    return CommandError{"wait takes seconds, e.g. 'wait 1.5'"};
}

Command withoutArguments(const std::string& name, const std::vector<std::string>& args, Command command)
{
    if (!args.empty())
        return CommandError{name + " takes no argument"};
    return command;
}

}  // namespace

Command parseCommand(const std::string& line)
{
    std::vector<std::string> args = words(line);
    // Only the first word is looked at, so an indented '#' also makes a comment, but 'pause # now'
    // is an error because pause takes no argument.
    if (args.empty() || args[0][0] == '#')
        return NoCommand{};
    const std::string name = args[0];
    args.erase(args.begin());

    if (name == "seek")
        return parseSeek(args);
    if (name == "speed")
        return parseSpeedArgs(args);
    if (name == "wait")
        return parseWait(args);
    if (name == "pause")
        return withoutArguments(name, args, PauseCommand{});
    if (name == "play")
        return withoutArguments(name, args, PlayCommand{});
    if (name == "step")
        return withoutArguments(name, args, StepCommand{false});
    if (name == "step-back")
        return withoutArguments(name, args, StepCommand{true});
    if (name == "live")
        return withoutArguments(name, args, LiveCommand{});
    if (name == "quit")
        return withoutArguments(name, args, QuitCommand{});
    return CommandError{"unknown command '" + name +
                        "' (commands: seek, speed, pause, play, step, step-back, live, wait, quit)"};
}

}  // namespace host
