// ts_play: plays a TS recording through the TS file source plug-in, loaded
// with dlopen and driven as a host framework drives it: a reading thread per
// channel calling readDataPacket, and this thread for every control call.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_parser.h"
#include "decimal_text.h"
#include "event_log.h"
#include "host_codes.h"
#include "output_sink.h"
#include "play_options.h"
#include "playback_channel.h"
#include "playback_controller.h"
#include "plugin_library.h"
#include "speed_table.h"
#include "terminal.h"
#include "ts_scan.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Passed to the keyboard read as its wait. With keys in use the loop waits there rather than on
// the change signal, so this value also sets how soon it looks at a signal or a finished channel.
constexpr int kKeyPollMs = 50;
// Used for two waits: for the script's next line, and between two looks at whether the script's
// last command is over.
constexpr int kCommandPollMs = 20;
// Counted from the last status line printed, not on a fixed grid, so a slow round delays the next
// line instead of causing a burst of them.
constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
// Without a status line an idle control loop still looks for a signal this often.
constexpr auto kIdlePeriod = std::chrono::milliseconds(250);
// How long a command script waits for a seek or a step to be carried out.
constexpr auto kAwaitLimit = std::chrono::seconds(10);
constexpr int kSeekShortSeconds = 10;
constexpr int kSeekLongSeconds = 60;

const char* const kKeyHelp =
    "keys: space pause, left/right -/+10 s, down/up -/+60 s, [ ] speed, f fast forward, r backward, "
    ". , step, q quit";

// Zero until the first stop signal, then its number. The signal thread writes it, the control loop
// ends on it, and play turns it into the exit status 128 + number, so SIGINT (2) gives 130.
std::atomic<int> g_signal{0};

// Ctrl-C and SIGTERM are blocked in every thread and taken by a thread of
// their own, which wakes the control loop at once rather than at its next
// look; a second one ends ts_play without waiting for anything.
class StopSignals
{
public:
    // Before any other thread starts, so that all of them inherit the mask.
    static void block()
    {
        // sigwait needs these signals blocked in the whole process: in a thread that left one
        // unblocked, its default action would end ts_play before the waiting thread could take it.
        const sigset_t set = signals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    // The thread keeps a reference to changes, so the ChangeSignal must outlive this object.
    explicit StopSignals(ChangeSignal& changes)
        : m_thread([this, &changes] {
              waitForSignals(changes);
          })
    {}
    ~StopSignals()
    {
        // The flag goes up before the signal is sent, so the thread that wakes from sigwait sees
        // it and leaves its loop. In the other order it could take this SIGTERM for a user's
        // request and wait again, and join would hang.
        m_closing = true;
        ::pthread_kill(m_thread.native_handle(), SIGTERM);
        // The thread uses this object and the change signal, so neither may go away before it has
        // ended.
        m_thread.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static sigset_t signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    void waitForSignals(ChangeSignal& changes)
    {
        const sigset_t set = signals();
        int signo = 0;
        // m_closing is tested after sigwait returns, which keeps the destructor's own SIGTERM from
        // being recorded as a stop request.
        while (::sigwait(&set, &signo) == 0 && !m_closing) {
            // A number already stored means this is the second signal. _Exit runs no destructors
            // and flushes no streams, so it cannot hang on a blocked output or a thread that does
            // not end.
            if (g_signal != 0)
                std::_Exit(128 + signo);
            // Stored before the notify, so that the control loop finds the number when it wakes.
            g_signal = signo;
            changes.notify();
        }
    }

    // Declared before m_thread because members are initialised in this order: the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> m_closing{false};
    std::thread m_thread;
};

// Messages go to standard error because standard output may be carrying the stream.
void fail(const std::string& message)
{
    std::fprintf(stderr, "ts_play: %s\n", message.c_str());
}

// A closed standard descriptor would be taken by the next file opened.
void keepStandardDescriptorsOpen()
{
    // open returns the lowest free descriptor, so going upwards fills exactly the gap: if 1 is
    // closed, 0 is known to be open by then and /dev/null becomes 1.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// The report is printed even for a file that does not look usable; the exit status alone then says
// kExitNotTs. A failed scan prints no report.
int probe(const Options& options)
{
    StreamScan scan;
    std::string error;
    if (!scanStream(options.file, scan, error)) {
        fail(error);
        return kExitCannotOpen;
    }
    if (options.probeJson)
        std::fputs((probeJson(options.file, scan).dump(2) + "\n").c_str(), stdout);
    else
        std::fputs(probeReport(options.file, scan).c_str(), stdout);
    return looksUsable(scan) ? kExitOk : kExitNotTs;
}

// Picks the output in a fixed order of precedence: discard, UDP, file, then standard output. It
// returns null with error set when the options do not fit the number of channels, and passes on
// what the sink makers return. index is the channel's port number and keeps the outputs of several
// channels apart.
std::unique_ptr<OutputSink> makeSink(const Options& options, uint32_t index, Console& console, std::string& error)
{
    const bool many = options.channels > 1;
    if (options.discard)
        return makeDiscardSink();
    if (!options.udp.empty()) {
        const UdpTiming timing = options.udpBurst ? UdpTiming::kBurst : UdpTiming::kSpread;
        // With one channel the address goes on as the user wrote it; only several channels need
        // the port taken out and counted up.
        if (!many)
            return makeUdpSink(options.udp, timing, error);
        // The last colon is the one before the port, so earlier colons stay part of the host.
        const size_t colon = options.udp.rfind(':');
        const auto basePort =
            colon == std::string::npos ? std::nullopt : parseUnsigned(options.udp.substr(colon + 1), 65535);
        // The highest port needed is checked for every channel, so the first one already fails:
        // base 65534 with 3 channels would need 65536 and is refused.
        if (!basePort || *basePort + options.channels - 1 > 65535) {
            error = "--udp HOST:PORT with --channels needs PORT+N-1 to be a port";
            return nullptr;
        }
        // The substring keeps the colon, so HOST:5000 becomes HOST:5002 for index 2.
        return makeUdpSink(options.udp.substr(0, colon + 1) + std::to_string(*basePort + index), timing, error);
    }
    // Several channels get a file each: out.ts becomes out.ts.0, out.ts.1 and so on. A path of "-"
    // means standard output and falls through to the checks below.
    if (!options.outputPath.empty() && options.outputPath != "-")
        return makeFileSink(many ? options.outputPath + "." + std::to_string(index) : options.outputPath, error);
    // Applies only when no output was named: an explicit "-" sends the stream even to a terminal.
    // As this comes before the check for several channels, these are discarded on a terminal too,
    // not refused.
    if (options.outputPath.empty() && ::isatty(STDOUT_FILENO)) {
        // makeSink runs once per channel, and the hint is wanted once.
        if (index == 0)
            console.message("standard output is a terminal, so the stream is discarded. Pipe it into a player, "
                            "e.g. ts_play FILE | ffplay -, or choose -o FILE or --udp HOST:PORT.");
        return makeDiscardSink();
    }
    // Packets of several streams mixed in one pipe could not be told apart by the reader.
    if (many) {
        error = "standard output carries one stream: with --channels choose -o FILE, --udp HOST:PORT or --null";
        return nullptr;
    }
    return makeStdoutSink();
}

// The exit status and the message for a failed open, from the host's own look
// at the path and the file.
int explainOpenFailure(const std::string& path, uint32_t code, const StreamScan& scan, const std::string& scanError,
                       std::string& message)
{
    // For the two codes handled here the host can name a cause in the file itself, which tells the
    // user more than the code does. Any other code falls through to its description and number.
    if (code == ts::kErrOpenFailed) {
        message = path + ": " + whyNotOpenable(path);
        return kExitCannotOpen;
    }
    if (code == ts::kErrSearchOrClockFailed) {
        // A scan that failed has no findings to judge, so its own error takes precedence over
        // whyNotUsable.
        message = path + ": " + (scanError.empty() ? whyNotUsable(scan) : scanError);
        return kExitNotTs;
    }
    message = path + ": opening failed: " + describeResult(code) + " (" + std::to_string(code) + ")";
    return kExitFailure;
}

// A port whose file did not open.
struct OpenFailure
{
    uint32_t port = 0;
    uint32_t code = 0;
    std::string message;
};

// Sums over all channels, used for both the printed summary and the stats file so that the two
// agree.
struct Totals
{
    uint64_t bytes = 0;
    uint64_t droppedBytes = 0;  // of partial packets, which no output carries
    // The same number as results.delivered: a block counts once it has been delivered.
    uint64_t blocks = 0;
    ResultCounts results;
    LatenessSummary lateness;
};

// play calls this before the channels are started or after they have been stopped, so the figures
// it adds up belong to one moment.
Totals collectTotals(const std::vector<std::unique_ptr<PlaybackChannel>>& channels)
{
    Totals totals;
    // The samples of all channels are pooled before summarising, because percentiles of single
    // channels cannot be combined into one for the whole run.
    std::vector<double> lateness;
    for (const auto& channel : channels) {
        totals.bytes += channel->bytesDelivered();
        totals.droppedBytes += channel->bytesDropped();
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
    // uint64_t is unsigned long on some platforms, while %llu takes unsigned long long; the cast
    // makes the two match everywhere.
    const auto count = [](uint64_t value) {
        return static_cast<unsigned long long>(value);
    };
    const std::string channels = channelCount > 1 ? " on " + std::to_string(channelCount) + " channels" : "";
    // The plug-in's last block of a file can end in a partial packet.
    const std::string dropped =
        totals.droppedBytes > 0
            ? ", " + std::to_string(totals.droppedBytes) + " bytes of partial packets dropped (no output carries them)"
            : "";
    // snprintf cuts a text that is too long and still terminates it, so a longer message needs a
    // larger buffer or it loses its end.
    char text[640];
    const auto& r = totals.results;
    std::snprintf(text, sizeof text,
                  "ts_play: %llu bytes in %llu blocks%s%s\n"
                  "results: %llu delivered, %llu pacing waits, %llu paused, %llu end, %llu beginning, %llu failed, "
                  "%llu refused, %llu seeks failed\n"
                  "pacing lateness over %zu blocks: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  count(totals.bytes), count(totals.blocks), channels.c_str(), dropped.c_str(), count(r.delivered),
                  count(r.pacingWaits), count(r.paused), count(r.ends), count(r.beginnings), count(r.failures),
                  count(r.refusals), count(r.seekFailures), totals.lateness.samples, totals.lateness.p50,
                  totals.lateness.p99, totals.lateness.max);
    return text;
}

// These names are the "state" values in the stats file, so whatever reads that file depends on
// them.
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
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new state has no name here.
    return "unknown";
}

// Serves each channel and the totals, which gives both the same keys.
JsonDocument resultsJson(const ResultCounts& r)
{
    return {{"delivered", r.delivered},  {"pacing_wait", r.pacingWaits},
            {"paused", r.paused},        {"end", r.ends},
            {"beginning", r.beginnings}, {"failed", r.failures},
            {"refused", r.refusals},     {"seek_failed", r.seekFailures}};
}

// Writes one JSON document for a finished run or a failed open. "open_failure" and "total" are
// left out when there is nothing to say, so a reader must test for them.
bool writeStats(const std::string& path, const Options& options, const Totals& totals,
                const std::vector<std::unique_ptr<PlaybackChannel>>& channels, int exitStatus, const Timeline& timeline,
                const std::optional<OpenFailure>& openFailure)
{
    // Made an array explicitly, since a default document is null and would stay so without any
    // channel. Positions go in as seconds: 125 tenths become 12.5.
    JsonDocument perChannel = JsonDocument::array();
    for (const auto& channel : channels)
        perChannel.push_back({{"port", channel->port()},
                              {"state", stateName(channel->state())},
                              {"bytes", channel->bytesDelivered()},
                              {"dropped_bytes", channel->bytesDropped()},
                              {"position", double(channel->positionTenths()) / 10},
                              {"results", resultsJson(channel->results())},
                              {"failure_code", channel->failureCode()}});
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    JsonDocument document = {{"file", options.file}, {"channels", options.channels}, {"exit_status", exitStatus}};
    if (openFailure)
        document["open_failure"] = {
            {"port", openFailure->port}, {"code", openFailure->code}, {"message", openFailure->message}};
    if (timeline.endTenths)
        document["total"] = double(*timeline.endTenths) / 10;
    document["bytes"] = totals.bytes;
    document["dropped_bytes"] = totals.droppedBytes;
    document["blocks"] = totals.blocks;
    document["results"] = resultsJson(totals.results);
    document["pacing_lateness_ms"] = {{"samples", totals.lateness.samples},
                                      {"p50", roundedToMillis(totals.lateness.p50)},
                                      {"p99", roundedToMillis(totals.lateness.p99)},
                                      {"max", roundedToMillis(totals.lateness.max)}};
    document["per_channel"] = std::move(perChannel);
    // Opening for output empties the file, so the document replaces earlier content.
    std::ofstream out(path);
    out << jsonLine(document) << "\n";
    return bool(out);
}

// Turns keys or script lines into controller calls and keeps the status line going, all on the
// thread that calls run. It holds references to what it is given, so the options, channels,
// console and change signal must outlive it.
class Player
{
public:
    Player(const Options& options, std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
           Console& console, ChangeSignal& changes, const StreamScan& scan)
        : m_options(options), m_channels(channels), m_console(console), m_changes(changes),
          m_controller(channels, events, console, scan)
    {}

    // Lets play set the start speed and start position before the reading threads and the control
    // loop begin.
    PlaybackController& controller() { return m_controller; }

    // Runs the control loop until quit, a signal, or every channel has finished.
    void run(bool interactive, int commandFd)
    {
        // Empty when there is no script, which commandFd signals with a negative value.
        std::optional<LineReader> commands;
        if (commandFd >= 0)
            commands.emplace(commandFd);
        KeyDecoder keys;
        if (interactive && !m_options.quiet)
            m_console.message(kKeyHelp);
        // A script starts once the start's jump or step has been carried out.
        if (m_controller.awaiting())
            awaitCompletion();
        // Due at once, so the first status line does not wait a whole period.
        auto nextStatus = Clock::now();
        // A quit, a signal or the last channel's end is noticed here, between rounds, so no branch
        // below may block for long.
        while (!m_quit && g_signal == 0 && !allFinished()) {
            // Polled before the test below, so that a failed start which comes to light here ends
            // the loop in the same round.
            m_controller.poll();
            if (m_controller.startFailed())
                break;
            // One source of commands is served per round: the keyboard, or a script line when the
            // previous command is over, or else just a wait. play never gives both a keyboard and
            // a script.
            if (interactive) {
                bool eof = false;
                const std::string bytes = LineReader::readAvailable(STDIN_FILENO, kKeyPollMs, eof);
                for (const Key& key : keys.feed(bytes.data(), bytes.size()))
                    onKey(key);
                // End of input on the keyboard ends neither the loop nor playback: later rounds
                // take the waiting branch below.
                interactive = !eof;
            } else if (commands && !commands->atEnd() && !busy()) {
                // The wait may pass without a line; the round then goes on to the status line and
                // the loop's checks.
                if (const auto line = commands->next(kCommandPollMs))
                    onCommandLine(*line);
            } else if (commands && !commands->atEnd()) {
                // The script's wait, seek or step is not over yet.
                m_changes.waitUntil(Clock::now() + std::chrono::milliseconds(kCommandPollMs));
            } else {
                // Reached without a script or after its last line, when playback simply runs on.
                // The wait ends at the next status line if there is one, else after the idle
                // period, and a notify cuts it short.
                m_changes.waitUntil(m_console.showsStatus() ? nextStatus : Clock::now() + kIdlePeriod);
            }
            // Once all channels have finished the last line is left to finish, which prints it
            // after they have stopped.
            if (Clock::now() >= nextStatus && !allFinished()) {
                m_console.status(m_controller.statusText());
                nextStatus = Clock::now() + kStatusPeriod;
            }
        }
    }

    // Once the channels have stopped: the status line as playing left it.
    void finish()
    {
        // Printed once more because up to a status period may have passed since the last line, and
        // closed before the messages and the summary that follow.
        m_console.status(m_controller.statusText());
        m_console.closeStatus();
    }

private:
    bool allFinished() const
    {
        // One unfinished channel keeps the loop running, so a channel that fails early does not
        // end the others.
        for (const auto& channel : m_channels)
            if (!channel->finished())
                return false;
        return true;
    }

    // A script's next command waits for its wait, seek or step to be over.
    bool busy()
    {
        // Two separate holds: a wait command's time must have passed, and then the controller must
        // no longer be awaiting a seek or step. One clock reading serves both tests.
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

    // The limit counts from this call, so each accepted seek or step gets the full time of its
    // own.
    void awaitCompletion() { m_awaitUntil = Clock::now() + kAwaitLimit; }

    void onKey(const Key& key)
    {
        // Arrow keys seek relative to the current position, which the true argument says, and
        // return at once. Only plain characters go on to the second switch.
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
        // The argument is whether to step backward: "." goes forward and "," backward.
        case '.':
            m_controller.step(false);
            break;
        case ',':
            m_controller.step(true);
            break;
        // Only sets the flag; the loop ends at its next test, and play then stops the channels as
        // after any other end.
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
        // Counted before parsing, so that a line with an error has its number in the message.
        ++m_lineNumber;
        // The result holds exactly one alternative, so at most one branch below runs. A kind
        // without a branch has no effect beyond the line count.
        const Command command = parseCommand(line);
        if (const auto* error = std::get_if<CommandError>(&command)) {
            // A bad line is reported and skipped; the script goes on with the next one.
            m_console.message("commands line " + std::to_string(m_lineNumber) + ": " + error->message);
        } else if (const auto* seek = std::get_if<SeekCommand>(&command)) {
            // The script is held back only if the controller accepted the seek; after a refusal
            // there is nothing to wait for.
            if (m_controller.seek(seek->seconds, seek->relative))
                awaitCompletion();
        } else if (const auto* speed = std::get_if<SpeedCommand>(&command)) {
            // A speed command can carry one of the two step codes. It is then a step like the step
            // command and must be waited for, while an ordinary speed lets the script go on.
            const bool step = speed->code == ts::kSpeedStepForward || speed->code == ts::kSpeedStepBackward;
            if (m_controller.setSpeed(speed->code) && step)
                awaitCompletion();
        } else if (std::holds_alternative<PauseCommand>(command)) {
            m_controller.pause();
        } else if (std::holds_alternative<PlayCommand>(command)) {
            m_controller.play();
        } else if (const auto* step = std::get_if<StepCommand>(&command)) {
            if (m_controller.step(step->backward))
                awaitCompletion();
        } else if (const auto* wait = std::get_if<WaitCommand>(&command)) {
            // Only a deadline for busy is set, so the loop keeps polling and printing status
            // meanwhile. The seconds may have a fraction, which the clock's whole ticks need a
            // cast for: 0.5 becomes 500 ms.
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
    // The default time point, the clock's epoch, has already passed, so the first command is not
    // held back by a wait.
    Clock::time_point m_waitUntil{};
    Clock::time_point m_awaitUntil{};
};

// The plug-in's log writer reads its settings from the environment when it
// writes its first line, so they are set before the plug-in is loaded. Its
// lines go to --log FILE, or to standard error with --verbose, from
// milestones up unless TS_FILE_SOURCE_LOG_LEVEL says otherwise; else nowhere:
// ts_play reports every failure itself, and the plug-in's lines on standard
// error would read as ts_play's and break up the status line.
void configurePluginLog(const Options& options)
{
    // setenv's last argument: nonzero overwrites a variable that is already set, zero leaves the
    // user's value alone.
    constexpr int kReplace = 1;
    constexpr int kKeepUsers = 0;
    constexpr const char* kMilestonesUp = "2";
    constexpr const char* kAboveEveryLevel = "99";
    // Without --log an inherited variable is removed, so the plug-in does not write to a file that
    // this run was not asked for.
    if (!options.logPath.empty())
        ::setenv("TS_FILE_SOURCE_LOG_FILE", options.logPath.c_str(), kReplace);
    else
        ::unsetenv("TS_FILE_SOURCE_LOG_FILE");
    // With neither --log nor --verbose the level is forced over the user's own setting; otherwise
    // that setting wins and the default fills in only when it is absent.
    if (options.logPath.empty() && !options.verbose)
        ::setenv("TS_FILE_SOURCE_LOG_LEVEL", kAboveEveryLevel, kReplace);
    else
        ::setenv("TS_FILE_SOURCE_LOG_LEVEL", kMilestonesUp, kKeepUsers);
}

// A file that a run writes to is checked before playing, so that a mistyped
// path is a usage error and not a lost result after the run.
bool canWrite(const std::string& path, int flags, std::string& error)
{
    // The check creates the file if it is missing. The caller's flags decide about existing
    // content: O_TRUNC empties an old stats file, so it cannot pass for this run's result, while
    // O_APPEND leaves an existing log as it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Sets up, plays and reports one run. The order of the locals matters, as they are destroyed in
// reverse: the channels go before the plug-in library they call into, and the signal thread ends
// before the ChangeSignal it notifies.
int play(const Options& options)
{
    ChangeSignal changes;
    StopSignals stopSignals(changes);
    std::string error;
    EventLog events;
    // The checks stop at the first failure, so error names that file. An option left out passes.
    const bool filesWritable = (options.statsPath.empty() || canWrite(options.statsPath, O_TRUNC, error)) &&
                               (options.logPath.empty() || canWrite(options.logPath, O_APPEND, error)) &&
                               (options.eventsPath.empty() || events.open(options.eventsPath, error));
    if (!filesWritable) {
        fail(error);
        return kExitUsage;
    }
    // Redrawing a status line makes sense only on a terminal; with standard error in a file it is
    // left off.
    const bool statusLine = !options.quiet && ::isatty(STDERR_FILENO);
    Console console(statusLine);
    configurePluginLog(options);

    PluginLibrary plugin;
    if (!plugin.load(PluginLibrary::candidates(options.pluginPath), error)) {
        fail("the plug-in could not be loaded:" + error);
        return kExitNoPlugin;
    }

    int commandFd = -1;
    // Keys are read only without a script and from a terminal. Piped input is otherwise ignored
    // unless "--commands"-style input is chosen through a path of "-".
    const bool interactive = options.commandsPath.empty() && ::isatty(STDIN_FILENO);
    if (options.commandsPath == "-") {
        commandFd = STDIN_FILENO;
    } else if (!options.commandsPath.empty()) {
        commandFd = ::open(options.commandsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (commandFd < 0) {
            fail(options.commandsPath + ": cannot read the commands");
            return kExitUsage;
        }
    }

    // The host's own look at the recording: where positions count from, the
    // total time in tenths, and why the plug-in refuses what it refuses.
    StreamScan scan;
    // A failed scan does not end the run, since the plug-in decides whether the file opens. A
    // non-empty text marks the failure from here on and explains a refusal later.
    std::string scanError;
    if (!scanStream(options.file, scan, scanError) && scanError.empty())
        scanError = "the file could not be read";
    Timeline timeline;
    // Without a usable scan and a span the timeline stays empty, and the stats then have no
    // "total".
    if (const auto span = spanSeconds(scan); scanError.empty() && span) {
        timeline.beginPcr = scan.firstPcrAfterPat;
        // The cast cuts off rather than rounds: 83.46 s become 834 tenths.
        timeline.endTenths = static_cast<int64_t>(*span * 10);
    }

    std::vector<std::unique_ptr<PlaybackChannel>> channels;
    for (uint32_t port = 0; port < options.channels; ++port) {
        // The sink comes before the channel that will own it. Asking for port 0 first also means a
        // wrong combination of options ends the run before anything is opened in the plug-in.
        auto sink = makeSink(options, port, console, error);
        if (!sink) {
            fail(error);
            return kExitUsage;
        }
        // Added to the list before it is opened, so a channel that fails to open still appears in
        // the stats with its state.
        channels.push_back(std::make_unique<PlaybackChannel>(plugin, port, std::move(sink), events, changes, timeline));
        if (const uint32_t code = channels.back()->open(options.file); code != ts::kOk) {
            OpenFailure failure{port, code, ""};
            const int exitStatus = explainOpenFailure(options.file, code, scan, scanError, failure.message);
            fail(failure.message);
            events.emit("open_failed", port, {{"code", code}, {"message", failure.message}});
            // The stats are written for a failed open too, with the channels made so far. Failing
            // to write them is reported but leaves the exit status to the open failure.
            if (!options.statsPath.empty() && !writeStats(options.statsPath, options, collectTotals(channels), channels,
                                                          exitStatus, timeline, failure))
                fail(options.statsPath + ": cannot write the stats");
            return exitStatus;
        }
    }

    Player player(options, channels, events, console, changes, scan);
    // Speed and position are set while no reading thread runs yet, so playback begins with them.
    if (options.startSpeed && !player.controller().setSpeed(*options.startSpeed))
        return kExitFailure;
    // A start refused at once is not played, but still written to the stats.
    if (options.startSeconds)
        player.controller().startSeek(*options.startSeconds);
    if (!player.controller().startFailed()) {
        // Started only after every channel has opened, so one that cannot open stops the run
        // before any of them plays.
        for (const auto& channel : channels)
            channel->start(options.keepOpen);
        // Lives just as long as this block, so raw mode covers the control loop and not the
        // reporting that follows.
        std::optional<RawTerminal> raw;
        if (interactive)
            raw.emplace(STDIN_FILENO);
        player.run(interactive, commandFd);
    }
    // Must come before the final status line, the state checks and the totals, as a running reader
    // would still be changing those figures.
    for (const auto& channel : channels)
        channel->stop();
    player.finish();

    // A signal decides the status at first; a failed start or a failed channel below replaces it.
    int exitStatus = g_signal != 0 ? 128 + int(g_signal) : kExitOk;
    if (player.controller().startFailed())
        exitStatus = kExitFailure;
    for (const auto& channel : channels) {
        if (channel->state() == PlaybackChannel::State::kFailed) {
            const uint32_t code = channel->failureCode();
            fail("playback failed on port " + std::to_string(channel->port()) + ": " + describeResult(code) + " (" +
                 std::to_string(code) + ")");
            exitStatus = kExitFailure;
        } else if (channel->state() == PlaybackChannel::State::kOutputClosed) {
            fail("output of port " + std::to_string(channel->port()) + ": " + channel->outputError());
            // A reader that closes its end, such as a player the user quits, is reported but is a
            // normal end. Any other output error makes the run fail.
            if (!channel->outputClosedByReader())
                exitStatus = kExitFailure;
        }
    }
    const Totals totals = collectTotals(channels);
    if (!options.quiet)
        std::fputs(summaryText(totals, channels.size()).c_str(), stderr);
    if (!options.statsPath.empty() &&
        !writeStats(options.statsPath, options, totals, channels, exitStatus, timeline, std::nullopt)) {
        fail(options.statsPath + ": cannot write the stats");
        // Lost stats turn a success into a failure, but do not hide a more specific status, such
        // as 130 after Ctrl-C.
        exitStatus = exitStatus == kExitOk ? kExitFailure : exitStatus;
    }
    // Closes a script file opened above. With "-" the descriptor is standard input, and without a
    // script it is -1; both are left alone.
    if (commandFd > STDERR_FILENO)
        ::close(commandFd);
    return exitStatus;
}

}  // namespace
}  // namespace host

int main(int argc, char** argv)
{
    using namespace host;
    // Comes first, before anything can open a file and be given descriptor 0, 1 or 2.
    keepStandardDescriptorsOpen();
    // A closed output, the stream's or the help's, is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    int exitStatus = kExitOk;
    // No options means the run ends here, with the status that the parser left in exitStatus.
    const auto options = parseCommandLine(argc, argv, exitStatus);
    if (!options)
        return exitStatus;
    // A probe runs before the signals are blocked, so Ctrl-C ends it in the ordinary way.
    if (options->probe)
        return probe(*options);

    // play starts the signal thread almost at once, so the mask has to be set before the call.
    StopSignals::block();
    return play(*options);
}
