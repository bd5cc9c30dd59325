// ts_play: plays a TS recording through the TS file source plug-in, loaded
// with dlopen and driven as a host framework drives it: a reading thread per
// channel calling readDataPacket, and this thread for every control call.
// This file is the entry and the wiring of the options; the control loop is
// player.cpp, the summary and stats play_summary.cpp, the signals
// stop_signals.cpp.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "decimal_text.h"
#include "dry_run.h"
#include "event_log.h"
#include "host_codes.h"
#include "output_sink.h"
#include "play_options.h"
#include "play_summary.h"
#include "playback_channel.h"
#include "player.h"
#include "plugin_library.h"
#include "probe_report.h"
#include "stop_signals.h"
#include "terminal.h"

namespace host {
namespace {

void fail(const std::string& message)
{
    std::fprintf(stderr, "ts_play: %s\n", message.c_str());
}

// A closed standard descriptor would be taken by the next file opened.
void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// Reports each file in turn: the text report, or one JSON document a line.
// The status is that of the last file that failed, 0 when none did.
int probe(const Options& options)
{
    int exitStatus = kExitOk;
    for (const std::string& file : options.probeFiles) {
        StreamScan scan;
        std::string error;
        if (!scanStream(file, scan, error)) {
            if (options.probeJson)
                std::fputs((unreadableJson(file, error).dump() + "\n").c_str(), stdout);
            else
                fail(error);
            exitStatus = kExitCannotOpen;
            continue;
        }
        const DryRun dry = dryRun(file, scan.fileSize);
        if (options.probeJson)
            std::fputs((probeJson(file, scan, dry).dump() + "\n").c_str(), stdout);
        else
            std::fputs(probeReport(file, scan, dry).c_str(), stdout);
        if (scan.framing != Framing::kTs188 || !dry.opened())
            exitStatus = kExitNotTs;
    }
    std::fflush(stdout);
    return exitStatus;
}

std::unique_ptr<OutputSink> makeSink(const Options& options, uint32_t index, Console& console, std::string& error)
{
    const bool many = options.channels > 1;
    if (options.discard)
        return makeDiscardSink();
    if (!options.udp.empty()) {
        const UdpTiming timing = options.udpBurst ? UdpTiming::kBurst : UdpTiming::kSpread;
        if (!many)
            return makeUdpSink(options.udp, timing, error);
        const size_t colon = options.udp.rfind(':');
        const auto basePort =
            colon == std::string::npos ? std::nullopt : parseUnsigned(options.udp.substr(colon + 1), 65535);
        if (!basePort || *basePort + options.channels - 1 > 65535) {
            error = "--udp HOST:PORT with --channels needs PORT+N-1 to be a port";
            return nullptr;
        }
        return makeUdpSink(options.udp.substr(0, colon + 1) + std::to_string(*basePort + index), timing, error);
    }
    if (!options.outputPath.empty() && options.outputPath != "-")
        return makeFileSink(many ? options.outputPath + "." + std::to_string(index) : options.outputPath, error);
    if (options.outputPath.empty() && ::isatty(STDOUT_FILENO)) {
        if (index == 0)
            console.message("standard output is a terminal, so the stream is discarded. Pipe it into a player, "
                            "e.g. ts_play FILE | ffplay -, or choose -o FILE or --udp HOST:PORT.");
        return makeDiscardSink();
    }
    if (many) {
        error = "standard output carries one stream: with --channels choose -o FILE, --udp HOST:PORT or --null";
        return nullptr;
    }
    return makeStdoutSink();
}

// The exit status and the message for a failed open, from the host's own look
// at the path and the file and the reason the dry run's open gave.
int explainOpenFailure(const std::string& path, uint32_t code, const StreamScan& scan, const std::string& scanError,
                       const DryRun& dry, std::string& message)
{
    if (code == ts::kErrOpenFailed) {
        message = path + ": " + whyNotOpenable(path);
        return kExitCannotOpen;
    }
    if (code == ts::kErrSearchOrClockFailed) {
        message = path + ": " + (scanError.empty() ? whyNotUsable(scan, dry) : scanError);
        return kExitNotTs;
    }
    message = path + ": opening failed: " + describeResult(code) + " (" + std::to_string(code) + ")";
    return kExitFailure;
}

// The plug-in's log writer reads its settings from the environment when it
// writes its first line, so they are set before the plug-in is loaded. Its
// lines go to --log FILE, or to standard error with --verbose, from
// milestones up unless TS_FILE_SOURCE_LOG_LEVEL says otherwise; else nowhere:
// ts_play reports every failure itself, and the plug-in's lines on standard
// error would read as ts_play's and break up the status line.
void configurePluginLog(const Options& options)
{
    constexpr int kReplace = 1;
    constexpr int kKeepUsers = 0;
    constexpr const char* kMilestonesUp = "2";
    constexpr const char* kAboveEveryLevel = "99";
    if (!options.logPath.empty())
        ::setenv("TS_FILE_SOURCE_LOG_FILE", options.logPath.c_str(), kReplace);
    else
        ::unsetenv("TS_FILE_SOURCE_LOG_FILE");
    if (options.logPath.empty() && !options.verbose)
        ::setenv("TS_FILE_SOURCE_LOG_LEVEL", kAboveEveryLevel, kReplace);
    else
        ::setenv("TS_FILE_SOURCE_LOG_LEVEL", kMilestonesUp, kKeepUsers);
}

// A file that a run writes to is checked before playing, so that a mistyped
// path is a usage error and not a lost result after the run.
bool canWrite(const std::string& path, int flags, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// The files a run writes to, checked before playing; the events file is opened.
bool openOutputFiles(const Options& options, EventLog& events, std::string& error)
{
    const bool statsToFile = !options.statsPath.empty() && options.statsPath != "-";
    return (!statsToFile || canWrite(options.statsPath, O_TRUNC, error)) &&
           (options.logPath.empty() || canWrite(options.logPath, O_APPEND, error)) &&
           (options.eventsPath.empty() || events.open(options.eventsPath, error));
}

// The descriptor the commands come from, -1 for none; false when the file cannot be read.
bool openCommands(const Options& options, int& commandFd)
{
    commandFd = -1;
    if (options.commandsPath == "-")
        commandFd = STDIN_FILENO;
    else if (!options.commandsPath.empty())
        commandFd = ::open(options.commandsPath.c_str(), O_RDONLY | O_CLOEXEC);
    return options.commandsPath.empty() || commandFd >= 0;
}

// The host's own look at the recording, for why the plug-in refuses what it
// refuses, and the dry run's open, for where positions count from and the
// total time in tenths: the plug-in's own begin and end times.
struct Recording
{
    StreamScan scan;
    std::string scanError;
    DryRun opening;
    Timeline timeline;
};

Recording lookAt(const std::string& path)
{
    Recording recording;
    if (!scanStream(path, recording.scan, recording.scanError) && recording.scanError.empty())
        recording.scanError = "the file could not be read";
    DryRun& opening = recording.opening;
    opening.times = openTimes(path, opening.openCode, opening.openReason);
    if (opening.times) {
        recording.timeline.beginPcrBase = opening.times->beginPcrBase;
        recording.timeline.endTenths = spanTenths(*opening.times);
    }
    return recording;
}

// Every port's channel with its output and the file open; kExitOk, or the
// status to end with, the failure told and written to the stats.
int openChannels(const Options& options, const tsdriver::PluginLibrary& plugin, const Recording& recording,
                 EventLog& events, Console& console, ChangeSignal& changes,
                 std::vector<std::unique_ptr<PlaybackChannel>>& channels)
{
    std::string error;
    for (uint32_t port = 0; port < options.channels; ++port) {
        auto sink = makeSink(options, port, console, error);
        if (!sink) {
            fail(error);
            return kExitUsage;
        }
        channels.push_back(std::make_unique<PlaybackChannel>(plugin, port, std::move(sink), events, changes,
                                                             recording.timeline, recording.scan));
        if (const uint32_t code = channels.back()->open(options.file); code != ts::kOk) {
            OpenFailure failure{port, code, ""};
            const int exitStatus = explainOpenFailure(options.file, code, recording.scan, recording.scanError,
                                                      recording.opening, failure.message);
            fail(failure.message);
            events.emit("open_failed", port, {{"code", code}, {"message", failure.message}});
            if (!options.statsPath.empty() && !writeStats(options.statsPath, options, collectTotals(channels), channels,
                                                          exitStatus, recording.timeline, failure))
                fail(options.statsPath + ": cannot write the stats");
            return exitStatus;
        }
    }
    return kExitOk;
}

// The start's speed and jump, then the control loop until the run ends; false
// when the plug-in refused the start's speed at once (nothing was played).
bool playUntilTheEnd(const Options& options, Player& player, std::vector<std::unique_ptr<PlaybackChannel>>& channels,
                     bool interactive, int commandFd)
{
    const bool speedTaken = !options.startSpeed || player.controller().setSpeed(*options.startSpeed);
    if (speedTaken && options.startSeconds)
        player.controller().startSeek(*options.startSeconds);
    if (speedTaken && !player.controller().startFailed()) {
        // A script keeps the channels at the end until its last command is over.
        for (const auto& channel : channels) {
            if (options.follow)
                channel->follow(std::chrono::milliseconds(std::llround(options.followIdleSeconds * 1000)));
            channel->start(options.keepOpen || commandFd >= 0);
        }
        std::optional<RawTerminal> raw;
        if (interactive)
            raw.emplace(STDIN_FILENO);
        player.run(interactive, commandFd);
    }
    for (const auto& channel : channels)
        channel->stop();
    player.finish();
    return speedTaken;
}

// The status of a run that played: a signal's, a failed or refused start's,
// or a channel's failure, each told.
int exitStatusOf(const Player& player, const std::vector<std::unique_ptr<PlaybackChannel>>& channels, bool speedTaken)
{
    int exitStatus = StopSignals::taken() != 0 ? 128 + StopSignals::taken() : kExitOk;
    if (!speedTaken || player.controller().startFailed() ||
        (!player.resumable() && player.controller().refusedSinceStart()))
        exitStatus = kExitFailure;
    for (const auto& channel : channels) {
        if (channel->state() == PlaybackChannel::State::kFailed) {
            const uint32_t code = channel->failureCode();
            fail("playback failed on port " + std::to_string(channel->port()) + ": " + describeResult(code) + " (" +
                 std::to_string(code) + ")");
            exitStatus = kExitFailure;
        } else if (channel->state() == PlaybackChannel::State::kOutputClosed) {
            fail("output of port " + std::to_string(channel->port()) + ": " + channel->outputError());
            if (!channel->outputClosedByReader())
                exitStatus = kExitFailure;
        }
    }
    return exitStatus;
}

int play(const Options& options)
{
    ChangeSignal changes;
    StopSignals stopSignals(changes);
    std::string error;
    EventLog events;
    if (!openOutputFiles(options, events, error)) {
        fail(error);
        return kExitUsage;
    }
    Console console(!options.quiet && ::isatty(STDERR_FILENO));
    configurePluginLog(options);

    tsdriver::PluginLibrary plugin;
    if (!plugin.load(tsdriver::PluginLibrary::candidates(options.pluginPath), error)) {
        fail("the plug-in could not be loaded:" + error);
        return kExitNoPlugin;
    }
    int commandFd = -1;
    if (!openCommands(options, commandFd)) {
        fail(options.commandsPath + ": cannot read the commands");
        return kExitUsage;
    }
    const bool interactive = options.commandsPath.empty() && ::isatty(STDIN_FILENO);

    const Recording recording = lookAt(options.file);
    std::vector<std::unique_ptr<PlaybackChannel>> channels;
    if (const int failed = openChannels(options, plugin, recording, events, console, changes, channels);
        failed != kExitOk)
        return failed;

    Player player(options, channels, events, console, changes, recording.scan);
    const bool speedTaken = playUntilTheEnd(options, player, channels, interactive, commandFd);
    int exitStatus = exitStatusOf(player, channels, speedTaken);
    const Totals totals = collectTotals(channels);
    if (!options.quiet)
        std::fputs(summaryText(totals, channels.size()).c_str(), stderr);
    // A followed recording's total is the one it grew to.
    Timeline timeline = recording.timeline;
    if (options.follow)
        timeline.endTenths = player.controller().totalTenths();
    if (!options.statsPath.empty() &&
        !writeStats(options.statsPath, options, totals, channels, exitStatus, timeline, std::nullopt)) {
        fail(options.statsPath + ": cannot write the stats");
        exitStatus = exitStatus == kExitOk ? kExitFailure : exitStatus;
    }
    if (commandFd > STDERR_FILENO)
        ::close(commandFd);
    return exitStatus;
}

}  // namespace
}  // namespace host

int main(int argc, char** argv)
{
    using namespace host;
    keepStandardDescriptorsOpen();
    // A closed output, the stream's or the help's, is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    int exitStatus = kExitOk;
    const auto options = parseCommandLine(argc, argv, exitStatus);
    if (!options)
        return exitStatus;
    if (options->probe)
        return probe(*options);

    StopSignals::block();
    return play(*options);
}
