// ts_play's command line: the options of playing and of the probe subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

constexpr uint32_t kMaxChannels = 4096;

struct Options
{
    bool probe = false;
    bool probeJson = false;  // probe --json: the report as JSON
    std::string file;
    std::vector<std::string> probeFiles;  // probe: every file to report
    std::string outputPath;
    std::string udp;
    bool udpBurst = false;
    bool discard = false;
    std::optional<uint32_t> startSeconds;
    std::optional<uint32_t> startSpeed;
    std::string commandsPath;  // "-" for standard input; empty: keys on a terminal, else none
    bool keepOpen = false;
    bool follow = false;           // the recording is still being written
    double followIdleSeconds = 5;  // --follow ends when the file has not grown for this long
    uint32_t channels = 1;
    std::string statsPath;
    std::string eventsPath;
    std::string pluginPath;
    std::string logPath;
    bool verbose = false;  // the plug-in's log lines to standard error
    bool quiet = false;
};

// Parses the command line. For --help and --version it prints the text and
// returns nothing with exitStatus 0 (or 1 when standard output could not be
// written, other than by a reader that stopped reading); for a refusal it
// prints the reason, naming the option, and returns nothing with the usage
// exit status.
std::optional<Options> parseCommandLine(int argc, const char* const* argv, int& exitStatus);

}  // namespace host
