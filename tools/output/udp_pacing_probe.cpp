// udp_pacing_probe: plays a recording with ts_play to a UDP receiver on
// 127.0.0.1 and measures how evenly the datagrams arrive: the gap between
// every two datagrams against the gap between their last packets on the line
// that spreads the packets between two PCRs evenly over the PCR interval.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "dry_run.h"
#include "json_document.h"
#include "play_stats.h"
#include "speed_table.h"
#include "ts_packet.h"
#include "udp_probe.h"

// Measures in one pass from the command line to the exit status. The recording is first opened in
// this process to learn how long it plays, then a loopback socket is bound and ts_play is spawned
// as a child that sends to that socket's port. One loop collects the datagrams and watches the
// child, and the figures are worked out only after the child has ended and the socket has gone
// quiet. The socket must be bound before the child starts, because its port goes on the child's
// command line. The results go to standard output and, when asked for, to a JSON file.
extern char** environ;

namespace host {
namespace {

using ts::kPacketSize;

using Clock = std::chrono::steady_clock;

// The longest wait for a datagram while ts_play runs, and so also how late its end or a passed
// deadline may be noticed when nothing arrives.
constexpr int kPollMs = 100;
// After ts_play has ended, a quiet socket this long has everything.
constexpr int kDrainMs = 300;
// Beyond the playing time: ts_play's start, and a busy machine.
constexpr auto kSlack = std::chrono::seconds(30);
// Counted from the deadline, not from the moment SIGTERM was sent.
constexpr auto kKillAfterTerm = std::chrono::seconds(5);

struct Options
{
    std::string file;
    uint32_t speedCode = ts::kSpeedNormal;
    // Empty means the whole recording; the time limit then comes from the file's own span.
    std::optional<uint32_t> seconds;
    bool burst = false;
    std::string tsPlay;
    std::string plugin;
    std::string jsonPath;
};

// Follows the link to the running executable, so the result does not depend on the current
// directory. If the link cannot be read, the bare name is returned.
std::string besideThisProgram(const std::string& name)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return name;
    // readlink adds no terminating zero, so the length has to come from its result.
    const std::string path(self, size_t(length));
    // For /a/b/probe the last slash is at index 4, so the first five characters, /a/b/, are kept
    // and the name is appended.
    return path.substr(0, path.rfind('/') + 1) + name;
}

// The options, or the exit status when there is nothing to run: 0 after
// --help, 2 for a usage error.
std::optional<Options> parseCommandLine(int argc, char** argv, int& exitStatus)
{
    Options options;
    CLI::App app("udp_pacing_probe plays a recording with ts_play to a UDP receiver on 127.0.0.1 and measures how "
                 "evenly the datagrams arrive.",
                 "udp_pacing_probe");
    app.footer("exit status: 0 measured, 1 ts_play failed or sent nothing measurable, 2 usage");
    app.add_option("FILE", options.file, "the recording to play")->required();
    // The value is checked while parsing: a speed that is unknown or not paced forward throws a
    // ValidationError, which is a ParseError and so ends below with status 2.
    app.add_option_function<std::string>(
           "--speed",
           [&](const std::string& text) {
               const auto code = parseSpeed(text);
               if (!code || !isPacedForwardCode(*code))
                   throw CLI::ValidationError("--speed", "takes 0.25x 0.5x 1x 2x 4x, not '" + text + "'");
               options.speedCode = *code;
           },
           "play at 0.25x .. 4x (1x)")
        ->type_name("SPEED");
    // Zero is refused here, so a given value is at least one second.
    app.add_option("--seconds", options.seconds, "measure the first N seconds only (else the whole recording)")
        ->type_name("N")
        ->check(CLI::Range(uint32_t(1), UINT32_MAX));
    app.add_flag("--udp-burst", options.burst, "measure ts_play --udp-burst, which sends blocks as they are delivered");
    app.add_option("--ts-play", options.tsPlay, "the ts_play to run (the one beside this program)")->type_name("PATH");
    app.add_option("--plugin", options.plugin, "the plug-in for ts_play to load")->type_name("PATH");
    app.add_option("--json", options.jsonPath, "write the figures as JSON")->type_name("FILE");
    try {
        // CLI11 reports --help as an exception too. CallForHelp derives from ParseError, so it
        // must be caught first or asking for help would count as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        exitStatus = 0;
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "udp_pacing_probe: %s (udp_pacing_probe --help)\n", error.what());
        exitStatus = 2;
        return std::nullopt;
    }
    // Filled in after parsing, so that a path given by the user wins.
    if (options.tsPlay.empty())
        options.tsPlay = besideThisProgram("ts_play");
    return options;
}

// Starts ts_play sending to the port, reading its commands from a pipe.
pid_t startTsPlay(const Options& options, uint16_t port, int& commandFd)
{
    // These strings own the text that argv points into, so they must live until posix_spawn has
    // returned.
    std::vector<std::string> args = {options.tsPlay,
                                     options.file,
                                     "--quiet",
                                     "--commands",
                                     "-",
                                     "--speed",
                                     speedLabel(options.speedCode),
                                     "--udp",
                                     "127.0.0.1:" + std::to_string(port)};
    if (options.burst)
        args.push_back("--udp-burst");
    if (!options.plugin.empty())
        args.insert(args.end(), {"--plugin", options.plugin});
    // The pointers are taken only after the last argument is added, since a growing vector may
    // move its strings and leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    int commands[2];
    // Close-on-exec keeps both pipe ends out of the child. Otherwise the child would hold a write
    // end itself and would not see the end of its input when this process closes its own.
    if (::pipe2(commands, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard input does not inherit close-on-exec, so it is the one end that
    // stays open in ts_play.
    posix_spawn_file_actions_adddup2(&actions, commands[0], STDIN_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, options.tsPlay.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    // The parent also gives up the read end. Once ts_play is gone nobody reads the pipe, and a
    // write fails instead of filling it.
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    // The write end passes to the caller, which closes it after sending the commands.
    commandFd = commands[1];
    return pid;
}

// Receives until ts_play has ended and the socket is quiet, stopping ts_play
// when it runs past the time its playing should take. Its exit status.
int receiveWhilePlaying(pid_t pid, Clock::duration limit, LoopbackReceiver& receiver,
                        std::vector<ReceivedDatagram>& datagrams)
{
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = Clock::now() + limit;
    std::optional<int> exitStatus;
    bool terminated = false;
    for (;;) {
        // While ts_play runs this is a short poll. After its end it is the drain time, and each
        // further datagram starts that wait anew.
        auto datagram = receiver.receive(exitStatus ? kDrainMs : kPollMs);
        // The function returns only when a wait comes back empty after the exit status is known,
        // so datagrams still queued in the socket at ts_play's end are collected.
        if (datagram)
            datagrams.push_back(std::move(*datagram));
        else if (exitStatus)
            return *exitStatus;
        int status = 0;
        // WNOHANG gives 0 while the child runs. Once it is reaped its pid may belong to another
        // process, so a known status stops further waiting and signalling. A death by signal is
        // reported as a shell does: SIGTERM, 15, becomes 143.
        if (!exitStatus && ::waitpid(pid, &status, WNOHANG) == pid)
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const auto now = Clock::now();
        // The later limit is tested first. For 10 seconds of playing, SIGTERM goes out after 40
        // seconds and SIGKILL after 45.
        if (!exitStatus && now > deadline + kKillAfterTerm) {
            ::kill(pid, SIGKILL);
        } else if (!exitStatus && now > deadline && !terminated) {
            std::fprintf(stderr, "udp_pacing_probe: ts_play takes too long, stopping it\n");
            ::kill(pid, SIGTERM);
            // Keeps the message and SIGTERM to one time, though the loop passes here again until
            // the child ends.
            terminated = true;
        }
    }
}

// What is printed and written as JSON. Without datagrams the defaults stand: zeros, and whole
// packets true.
struct Figures
{
    uint64_t bytes = 0;
    size_t largestPackets = 0;
    bool wholePackets = true;
    LatenessSummary gapDeviation;
    size_t spreadIntervals = 0;
    double medianSpread = 0;
};

// Adds up the sizes, then condenses the deviations from the line into percentiles and a median.
Figures figuresOf(const std::vector<ReceivedDatagram>& datagrams, int32_t speedMilli)
{
    Figures figures;
    for (const auto& datagram : datagrams) {
        figures.bytes += datagram.bytes.size();
        // Rounds down: 1316 bytes are 7 packets, and so are 1400. The remainder shows in
        // wholePackets instead.
        figures.largestPackets = std::max<size_t>(figures.largestPackets, datagram.bytes.size() / kPacketSize);
        figures.wholePackets = figures.wholePackets && datagram.bytes.size() % kPacketSize == 0;
    }
    LineDeviation deviation = measureAgainstLine(datagrams, speedMilli);
    // Signs are dropped so that a gap 2 ms too short weighs as much as one 2 ms too long in the
    // percentiles.
    std::vector<double> magnitudes;
    for (const double gap : deviation.gapDeviationMs)
        magnitudes.push_back(std::fabs(gap));
    figures.gapDeviation = summarize(std::move(magnitudes));
    auto& spreads = deviation.intervalSpreads;
    figures.spreadIntervals = spreads.size();
    if (!spreads.empty()) {
        // Puts just the middle element in its sorted place, which is cheaper than a full sort.
        // With an even count it is the upper of the two middle values: of four spreads, the third
        // smallest.
        std::nth_element(spreads.begin(), spreads.begin() + std::ptrdiff_t(spreads.size() / 2), spreads.end());
        figures.medianSpread = spreads[spreads.size() / 2];
    }
    return figures;
}

// Gap deviations are in milliseconds, while the interval spread is a ratio, where 1 means the
// datagrams took as long as the line says.
std::string figuresJson(const Options& options, size_t datagrams, const Figures& figures, int exitStatus)
{
    const JsonDocument gaps = {{"samples", figures.gapDeviation.samples},
                               {"p50", roundedToMillis(figures.gapDeviation.p50)},
                               {"p99", roundedToMillis(figures.gapDeviation.p99)},
                               {"max", roundedToMillis(figures.gapDeviation.max)}};
    return jsonLine({{"file", options.file},
                     {"speed", speedLabel(options.speedCode)},
                     {"timing", options.burst ? "burst" : "spread"},
                     {"ts_play_exit_status", exitStatus},
                     {"datagrams", datagrams},
                     {"bytes", figures.bytes},
                     {"whole_packets", figures.wholePackets},
                     {"largest_datagram_packets", figures.largestPackets},
                     {"gap_deviation_ms", gaps},
                     {"spread_intervals", figures.spreadIntervals},
                     {"median_interval_spread", roundedToMillis(figures.medianSpread)}});
}

int run(const Options& options)
{
    uint32_t openCode = 0;
    std::string error;
    // A recording that cannot be opened ends the run here, before a socket or a child exists.
    const auto times = openTimes(options.file, openCode, error);
    if (!times) {
        std::fprintf(stderr, "udp_pacing_probe: %s: %s\n", options.file.c_str(), error.c_str());
        return 1;
    }
    const int32_t speedMilli = signedSpeed(options.speedCode);
    // Tenths of a second times 100 are milliseconds, and dividing by thousandths of normal speed
    // leaves seconds: 600 tenths at 2000 give 30. A --seconds value is used as it is, not scaled
    // by the speed.
    const double playSeconds =
        options.seconds ? double(*options.seconds) : double(spanTenths(*times)) * 100.0 / double(speedMilli);

    LoopbackReceiver receiver;
    if (receiver.port() == 0) {
        std::fprintf(stderr, "udp_pacing_probe: no UDP port on 127.0.0.1\n");
        return 1;
    }
    int commandFd = -1;
    const pid_t pid = startTsPlay(options, receiver.port(), commandFd);
    if (pid < 0) {
        std::fprintf(stderr, "udp_pacing_probe: cannot run %s\n", options.tsPlay.c_str());
        return 1;
    }
    if (options.seconds) {
        // Both commands are written in advance; ts_play works through them from its standard
        // input.
        const std::string commands = "wait " + std::to_string(*options.seconds) + "\nquit\n";
        if (::write(commandFd, commands.data(), commands.size()) != ssize_t(commands.size()))
            std::fprintf(stderr, "udp_pacing_probe: ts_play took no commands; it plays to the end\n");
    }
    ::close(commandFd);

    std::vector<ReceivedDatagram> datagrams;
    // Passing this limit makes the receive loop stop ts_play.
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(playSeconds)) + kSlack;
    const int exitStatus = receiveWhilePlaying(pid, limit, receiver, datagrams);
    const Figures figures = figuresOf(datagrams, speedMilli);

    std::printf("udp_pacing_probe: %s at %s, %s: %zu datagrams, %llu bytes, up to %zu packets each%s\n",
                options.file.c_str(), speedLabel(options.speedCode).c_str(), options.burst ? "burst" : "spread",
                datagrams.size(), static_cast<unsigned long long>(figures.bytes), figures.largestPackets,
                figures.wholePackets ? "" : ", some not of whole packets");
    std::printf("gap deviation from the line over %zu gaps: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                figures.gapDeviation.samples, figures.gapDeviation.p50, figures.gapDeviation.p99,
                figures.gapDeviation.max);
    std::printf("first to last datagram of a PCR interval over its time on the line: median %.2f over %zu\n",
                figures.medianSpread, figures.spreadIntervals);
    // The file is written even when ts_play failed, with its exit status among the figures.
    if (!options.jsonPath.empty()) {
        std::ofstream out(options.jsonPath);
        out << figuresJson(options, datagrams.size(), figures, exitStatus) << "\n";
        if (!out) {
            std::fprintf(stderr, "udp_pacing_probe: %s: cannot write the figures\n", options.jsonPath.c_str());
            return 1;
        }
    }
    if (exitStatus != 0)
        std::fprintf(stderr, "udp_pacing_probe: ts_play exited with %d\n", exitStatus);
    // A clean exit is not enough: without two successive datagrams on one line there is no gap
    // sample, and the status is 1.
    return exitStatus == 0 && figures.gapDeviation.samples > 0 ? 0 : 1;
}

}  // namespace
}  // namespace host

int main(int argc, char** argv)
{
    // Set by the parser only when it returns no options.
    int exitStatus = 0;
    const auto options = host::parseCommandLine(argc, argv, exitStatus);
    if (!options)
        return exitStatus;
    // A ts_play that ended early must not end the probe when it writes the commands.
    std::signal(SIGPIPE, SIG_IGN);
    return host::run(*options);
}
