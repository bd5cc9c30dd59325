// The line-based control language of ts_play:
//   seek SECONDS | seek +SECONDS | seek -SECONDS
//   speed SPEED (2, 0.25, -4, 16x, pause, step, step-back, code:12; see parseSpeed)
//   pause | play | step | step-back | live | wait SECONDS | quit
// Blank lines and lines starting with '#' are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace host {

struct SeekCommand
{
    int64_t seconds = 0;
    bool relative = false;  // seconds counts from the current play time (signed)
};
struct SpeedCommand
{
    uint32_t code = 0;
};
struct PauseCommand
{
};
struct PlayCommand
{
};
struct StepCommand
{
    bool backward = false;
};
struct WaitCommand
{
    double seconds = 0;
};
// To the newest key position of a recording being written.
struct LiveCommand
{
};
struct QuitCommand
{
};
struct NoCommand
{
};  // a blank or comment line
struct CommandError
{
    std::string message;
};

using Command = std::variant<NoCommand, SeekCommand, SpeedCommand, PauseCommand, PlayCommand, StepCommand, WaitCommand,
                             LiveCommand, QuitCommand, CommandError>;

Command parseCommand(const std::string& line);

}  // namespace host
