// ts_play: plays a TS recording through the TS file source plug-in, loaded
// with dlopen and driven as a host framework drives it: a reading thread per
// channel calling readDataPacket, and this thread for every control call.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_parser.h"
#include "decimal_text.h"
#include "event_log.h"
#include "host_codes.h"
#include "json_text.h"
#include "output_sink.h"
#include "playback_channel.h"
#include "playback_controller.h"
#include "plugin_library.h"
#include "speed_table.h"
#include "terminal.h"
#include "ts_scan.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxChannels = 4096;
constexpr int kKeyPollMs = 50;
constexpr int kCommandPollMs = 20;
constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
// Without a status line an idle control loop still looks for a signal this often.
constexpr auto kIdlePeriod = std::chrono::milliseconds(250);
// How long a command script waits for a seek or a step to be carried out.
constexpr auto kAwaitLimit = std::chrono::seconds(10);
constexpr int kSeekShortSeconds = 10;
constexpr int kSeekLongSeconds = 60;

const char* const kUsage =
    "usage: ts_play [options] FILE      play a TS recording\n"
    "       ts_play probe FILE          show what the plug-in will find in it\n"
    "\n"
    "output (standard output unless it is a terminal):\n"
    "  -o, --output FILE     write the stream to FILE ('-' for standard output)\n"
    "  --udp HOST:PORT       send it as UDP datagrams of up to 7 packets, those between two\n"
    "                        PCRs spread evenly over the time between them\n"
    "  --udp-burst           with --udp, send each block as soon as it is delivered\n"
    "  --null                discard it\n"
    "playing:\n"
    "  --start SECONDS       start at this second\n"
    "  --speed SPEED         start at 0.25x..16x, -0.25x..-16x, or a speed code 0..16\n"
    "  --commands FILE       read commands from FILE ('-' for standard input) instead of keys\n"
    "  --keep-open           stay paused at the end instead of exiting\n"
    "  --channels N          play N copies at once on ports 0..N-1 (outputs FILE.i, UDP port+i)\n"
    "reporting:\n"
    "  --stats FILE          write the summary as JSON\n"
    "  --events FILE         write one JSON line per event\n"
    "  -q, --quiet           no status line and no summary\n"
    "  --log FILE            append the plug-in's log lines, milestones included, to FILE\n"
    "                        (else only its errors go to standard error, and none under\n"
    "                        the status line; TS_FILE_SOURCE_LOG_LEVEL sets the lowest level)\n"
    "  --plugin PATH         the plug-in library to load\n"
    "\n"
    "keys: space pause/resume, left/right -/+10 s, down/up -/+60 s, [ ] slower/faster,\n"
    "      f fast forward 8x/16x, r backward play, . step, , step back, q quit\n"
    "commands: seek SECONDS|+S|-S, speed SPEED, pause, play, step, step-back, wait SECONDS, quit\n"
    "exit status: 0 done, 1 playback or output failed, 2 usage, 3 plug-in not loaded,\n"
    "             4 file cannot be opened, 5 not a usable transport stream\n";

const char* const kKeyHelp =
    "keys: space pause, left/right -/+10 s, down/up -/+60 s, [ ] speed, f fast forward, r backward, "
    ". , step, q quit";

struct Options
{
    bool probe = false;
    std::string file;
    std::string outputPath;
    std::string udp;
    bool udpBurst = false;
    bool discard = false;
    std::optional<uint32_t> startSeconds;
    std::optional<uint32_t> startSpeed;
    std::string commandsPath;
    bool keepOpen = false;
    uint32_t channels = 1;
    std::string statsPath;
    std::string eventsPath;
    std::string pluginPath;
    std::string logPath;
    bool quiet = false;
};

volatile std::sig_atomic_t g_signal = 0;

void onSignal(int signo)
{
    g_signal = signo;
}

void fail(const std::string& message)
{
    std::fprintf(stderr, "ts_play: %s\n", message.c_str());
}

// false with a message; exits for --help.
bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "probe") {
        options.probe = true;
        args.erase(args.begin());
    }
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            inlineValue = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        const auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            error = arg + " needs a value";
            return std::nullopt;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--keep-open") {
            options.keepOpen = true;
        } else if (arg == "--null") {
            options.discard = true;
        } else if (arg == "--udp-burst") {
            options.udpBurst = true;
        } else if (arg == "-o" || arg == "--output" || arg == "--udp" || arg == "--commands" || arg == "--stats" ||
                   arg == "--events" || arg == "--plugin" || arg == "--log") {
            const auto text = value();
            if (!text)
                return false;
            if (arg == "-o" || arg == "--output")
                options.outputPath = *text;
            else if (arg == "--udp")
                options.udp = *text;
            else if (arg == "--commands")
                options.commandsPath = *text;
            else if (arg == "--stats")
                options.statsPath = *text;
            else if (arg == "--events")
                options.eventsPath = *text;
            else if (arg == "--log")
                options.logPath = *text;
            else
                options.pluginPath = *text;
        } else if (arg == "--start") {
            const auto text = value();
            if (!text)
                return false;
            options.startSeconds = parseUnsigned(*text);
            if (!options.startSeconds) {
                error = "--start takes whole seconds";
                return false;
            }
        } else if (arg == "--speed") {
            const auto text = value();
            if (!text)
                return false;
            options.startSpeed = parseSpeed(*text);
            if (!options.startSpeed) {
                error = "--speed takes 0.25x 0.5x 1x 2x 4x 8x 16x, -0.25x .. -16x, or a code 0..16";
                return false;
            }
        } else if (arg == "--channels") {
            const auto text = value();
            if (!text)
                return false;
            const auto count = parseUnsigned(*text, kMaxChannels);
            if (!count || *count == 0) {
                error = "--channels takes a number from 1 to " + std::to_string(kMaxChannels);
                return false;
            }
            options.channels = *count;
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else if (options.file.empty()) {
            options.file = arg;
        } else {
            error = "only one FILE, got '" + options.file + "' and '" + arg + "'";
            return false;
        }
    }
    if (options.file.empty()) {
        error = "no FILE given";
        return false;
    }
    const int outputs = int(!options.outputPath.empty()) + int(!options.udp.empty()) + int(options.discard);
    if (outputs > 1) {
        error = "choose one output: -o, --udp or --null";
        return false;
    }
    if (options.udpBurst && options.udp.empty()) {
        error = "--udp-burst goes with --udp HOST:PORT";
        return false;
    }
    return true;
}

// A closed standard descriptor would be taken by the next file opened.
void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

int probe(const Options& options)
{
    StreamScan scan;
    std::string error;
    if (!scanStream(options.file, scan, error)) {
        fail(error);
        return kExitCannotOpen;
    }
    std::fputs(probeReport(options.file, scan).c_str(), stdout);
    return looksUsable(scan) ? kExitOk : kExitNotTs;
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

// The message and the exit status for a failed open, from the host's own look
// at the path and the file.
int explainOpenFailure(const std::string& path, uint32_t code)
{
    if (code == ts::kErrOpenFailed) {
        fail(path + ": " + whyNotOpenable(path));
        return kExitCannotOpen;
    }
    if (code == ts::kErrStepFailed) {
        StreamScan scan;
        std::string error;
        fail(path + ": " + (scanStream(path, scan, error) ? whyNotUsable(scan) : error));
        return kExitNotTs;
    }
    fail(path + ": opening failed: " + describeResult(code) + " (" + std::to_string(code) + ")");
    return kExitFailure;
}

struct Totals
{
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    ResultCounts results;
    LatenessSummary lateness;
};

Totals collectTotals(const std::vector<std::unique_ptr<PlaybackChannel>>& channels)
{
    Totals totals;
    std::vector<double> lateness;
    for (const auto& channel : channels) {
        totals.bytes += channel->bytesDelivered();
        totals.results += channel->results();
        const auto& values = channel->pacing().latenessMs();
        lateness.insert(lateness.end(), values.begin(), values.end());
    }
    totals.blocks = totals.results.delivered;
    totals.lateness = summarize(std::move(lateness));
    return totals;
}

std::string summaryText(const Totals& totals, size_t channelCount)
{
    char text[512];
    const auto& r = totals.results;
    std::snprintf(text, sizeof text,
                  "ts_play: %llu bytes in %llu blocks%s\n"
                  "results: %llu delivered, %llu pacing waits, %llu paused, %llu end, %llu beginning, %llu failed\n"
                  "pacing lateness over %zu blocks: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  static_cast<unsigned long long>(totals.bytes), static_cast<unsigned long long>(totals.blocks),
                  channelCount > 1 ? (" on " + std::to_string(channelCount) + " channels").c_str() : "",
                  static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.pacingWaits),
                  static_cast<unsigned long long>(r.paused), static_cast<unsigned long long>(r.ends),
                  static_cast<unsigned long long>(r.beginnings), static_cast<unsigned long long>(r.failures),
                  totals.lateness.samples, totals.lateness.p50, totals.lateness.p99, totals.lateness.max);
    return text;
}

const char* stateName(PlaybackChannel::State state)
{
    switch (state) {
    case PlaybackChannel::State::kIdle:
        return "idle";
    case PlaybackChannel::State::kPlaying:
        return "playing";
    case PlaybackChannel::State::kEnded:
        return "ended";
    case PlaybackChannel::State::kFailed:
        return "failed";
    case PlaybackChannel::State::kOutputClosed:
        return "output_closed";
    case PlaybackChannel::State::kStopped:
        return "stopped";
    }
    return "unknown";
}

std::string resultsJson(const ResultCounts& r)
{
    return JsonObject()
        .add("delivered", r.delivered)
        .add("pacing_wait", r.pacingWaits)
        .add("paused", r.paused)
        .add("end", r.ends)
        .add("beginning", r.beginnings)
        .add("failed", r.failures)
        .str();
}

bool writeStats(const std::string& path, const Options& options, const Totals& totals,
                const std::vector<std::unique_ptr<PlaybackChannel>>& channels, int exitStatus)
{
    std::string perChannel = "[";
    for (const auto& channel : channels) {
        if (perChannel.size() > 1)
            perChannel += ",";
        perChannel += JsonObject()
                          .add("port", channel->port())
                          .add("state", stateName(channel->state()))
                          .add("bytes", channel->bytesDelivered())
                          .addRaw("results", resultsJson(channel->results()))
                          .add("failure_code", channel->failureCode())
                          .str();
    }
    perChannel += "]";
    const std::string lateness = JsonObject()
                                     .add("samples", uint64_t(totals.lateness.samples))
                                     .add("p50", totals.lateness.p50)
                                     .add("p99", totals.lateness.p99)
                                     .add("max", totals.lateness.max)
                                     .str();
    const std::string json = JsonObject()
                                 .add("file", options.file)
                                 .add("channels", options.channels)
                                 .add("exit_status", int64_t(exitStatus))
                                 .add("bytes", totals.bytes)
                                 .add("blocks", totals.blocks)
                                 .addRaw("results", resultsJson(totals.results))
                                 .addRaw("pacing_lateness_ms", lateness)
                                 .addRaw("per_channel", perChannel)
                                 .str();
    std::ofstream out(path);
    out << json << "\n";
    return bool(out);
}

class Player
{
public:
    Player(const Options& options, std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
           Console& console, ChangeSignal& changes)
        : m_options(options), m_channels(channels), m_console(console), m_changes(changes),
          m_controller(channels, events, console)
    {}

    PlaybackController& controller() { return m_controller; }

    // Runs the control loop until quit, a signal, or every channel has finished.
    void run(bool interactive, int commandFd)
    {
        std::optional<LineReader> commands;
        if (commandFd >= 0)
            commands.emplace(commandFd);
        KeyDecoder keys;
        if (interactive && !m_options.quiet)
            m_console.message(kKeyHelp);
        auto nextStatus = Clock::now();
        while (!m_quit && g_signal == 0 && !allFinished()) {
            m_controller.poll();
            if (interactive) {
                bool eof = false;
                const std::string bytes = LineReader::readAvailable(STDIN_FILENO, kKeyPollMs, eof);
                for (const Key& key : keys.feed(bytes.data(), bytes.size()))
                    onKey(key);
                interactive = !eof;
            } else if (commands && !commands->atEnd() && !busy()) {
                if (const auto line = commands->next(kCommandPollMs))
                    onCommandLine(*line);
            } else if (commands && !commands->atEnd()) {
                // The script's wait, seek or step is not over yet.
                m_changes.waitUntil(Clock::now() + std::chrono::milliseconds(kCommandPollMs));
            } else {
                m_changes.waitUntil(m_console.showsStatus() ? nextStatus : Clock::now() + kIdlePeriod);
            }
            if (Clock::now() >= nextStatus && !allFinished()) {
                m_console.status(m_controller.statusText());
                nextStatus = Clock::now() + kStatusPeriod;
            }
        }
        m_console.closeStatus();
    }

private:
    bool allFinished() const
    {
        for (const auto& channel : m_channels)
            if (!channel->finished())
                return false;
        return true;
    }

    // A script's next command waits for its wait, seek or step to be over.
    bool busy()
    {
        const auto now = Clock::now();
        if (now < m_waitUntil)
            return true;
        if (!m_controller.awaiting())
            return false;
        if (now < m_awaitUntil)
            return true;
        m_console.message("commands line " + std::to_string(m_lineNumber) +
                          ": not carried out within 10 s; going on with the next command");
        m_awaitUntil = Clock::time_point::max();
        return false;
    }

    void awaitCompletion() { m_awaitUntil = Clock::now() + kAwaitLimit; }

    void onKey(const Key& key)
    {
        switch (key.kind) {
        case KeyKind::kLeft:
            m_controller.seek(-kSeekShortSeconds, true);
            return;
        case KeyKind::kRight:
            m_controller.seek(kSeekShortSeconds, true);
            return;
        case KeyKind::kDown:
            m_controller.seek(-kSeekLongSeconds, true);
            return;
        case KeyKind::kUp:
            m_controller.seek(kSeekLongSeconds, true);
            return;
        case KeyKind::kChar:
            break;
        }
        switch (key.ch) {
        case ' ':
            m_controller.togglePause();
            break;
        case '[':
            m_controller.slower();
            break;
        case ']':
            m_controller.faster();
            break;
        case 'f':
            m_controller.fastForward();
            break;
        case 'r':
            m_controller.reverse();
            break;
        case '.':
            m_controller.step(false);
            break;
        case ',':
            m_controller.step(true);
            break;
        case 'q':
        case 'Q':
            m_quit = true;
            break;
        default:
            break;
        }
    }

    void onCommandLine(const std::string& line)
    {
        ++m_lineNumber;
        const Command command = parseCommand(line);
        if (const auto* error = std::get_if<CommandError>(&command)) {
            m_console.message("commands line " + std::to_string(m_lineNumber) + ": " + error->message);
        } else if (const auto* seek = std::get_if<SeekCommand>(&command)) {
            if (m_controller.seek(seek->seconds, seek->relative))
                awaitCompletion();
        } else if (const auto* speed = std::get_if<SpeedCommand>(&command)) {
            m_controller.setSpeed(speed->code);
        } else if (std::holds_alternative<PauseCommand>(command)) {
            m_controller.pause();
        } else if (std::holds_alternative<PlayCommand>(command)) {
            m_controller.play();
        } else if (const auto* step = std::get_if<StepCommand>(&command)) {
            if (m_controller.step(step->backward))
                awaitCompletion();
        } else if (const auto* wait = std::get_if<WaitCommand>(&command)) {
            m_waitUntil = Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait->seconds));
        } else if (std::holds_alternative<QuitCommand>(command)) {
            m_quit = true;
        }
    }

    const Options& m_options;
    std::vector<std::unique_ptr<PlaybackChannel>>& m_channels;
    Console& m_console;
    ChangeSignal& m_changes;
    PlaybackController m_controller;
    bool m_quit = false;
    int m_lineNumber = 0;
    Clock::time_point m_waitUntil{};
    Clock::time_point m_awaitUntil{};
};

// The plug-in's log writer reads its settings from the environment when it
// writes its first line. Without a log file only its errors go to standard
// error, and none while the status line is there, which they would break up:
// ts_play reports every failure itself.
void configurePluginLog(const Options& options, bool statusLine)
{
    constexpr int kReplace = 1;
    constexpr int kKeepUsers = 0;
    const char* lowestLevel = "2";
    if (options.logPath.empty())
        lowestLevel = statusLine ? "5" : "4";
    else
        ::setenv("TS_FILE_SOURCE_LOG_FILE", options.logPath.c_str(), kReplace);
    ::setenv("TS_FILE_SOURCE_LOG_LEVEL", lowestLevel, kKeepUsers);
}

int play(const Options& options)
{
    const bool statusLine = !options.quiet && ::isatty(STDERR_FILENO);
    Console console(statusLine);
    configurePluginLog(options, statusLine);

    PluginLibrary plugin;
    std::string error;
    if (!plugin.load(PluginLibrary::candidates(options.pluginPath), error)) {
        fail("the plug-in could not be loaded:" + error);
        return kExitNoPlugin;
    }

    EventLog events;
    if (!options.eventsPath.empty() && !events.open(options.eventsPath, error)) {
        fail(error);
        return kExitUsage;
    }

    int commandFd = -1;
    const bool interactive = options.commandsPath.empty() && ::isatty(STDIN_FILENO);
    if (options.commandsPath == "-" || (options.commandsPath.empty() && !interactive)) {
        commandFd = STDIN_FILENO;
    } else if (!options.commandsPath.empty()) {
        commandFd = ::open(options.commandsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (commandFd < 0) {
            fail(options.commandsPath + ": cannot read the commands");
            return kExitUsage;
        }
    }

    ChangeSignal changes;
    std::vector<std::unique_ptr<PlaybackChannel>> channels;
    for (uint32_t port = 0; port < options.channels; ++port) {
        auto sink = makeSink(options, port, console, error);
        if (!sink) {
            fail(error);
            return kExitUsage;
        }
        channels.push_back(std::make_unique<PlaybackChannel>(plugin, port, std::move(sink), events, changes));
        if (const uint32_t code = channels.back()->open(options.file); code != ts::kOk)
            return explainOpenFailure(options.file, code);
    }

    Player player(options, channels, events, console, changes);
    if (options.startSpeed && !player.controller().setSpeed(*options.startSpeed))
        return kExitFailure;
    if (options.startSeconds && !player.controller().seek(*options.startSeconds, false))
        return kExitUsage;

    for (const auto& channel : channels)
        channel->start(options.keepOpen);
    {
        std::optional<RawTerminal> raw;
        if (interactive)
            raw.emplace(STDIN_FILENO);
        player.run(interactive, commandFd);
    }
    for (const auto& channel : channels)
        channel->stop();

    int exitStatus = g_signal != 0 ? 128 + int(g_signal) : kExitOk;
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
    const Totals totals = collectTotals(channels);
    if (!options.quiet)
        std::fputs(summaryText(totals, channels.size()).c_str(), stderr);
    if (!options.statsPath.empty() && !writeStats(options.statsPath, options, totals, channels, exitStatus)) {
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
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        fail(error + " (ts_play --help)");
        return kExitUsage;
    }
    if (options.probe)
        return probe(options);

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return play(options);
}
