/*
 * Turns the command line into an Options value, or into an exit status when there is nothing to
 * play. The add functions bind each option to a field of Options, the parser fills the fields and
 * applies the checks of single options, and checkParsed then settles what depends on several of
 * them together. Failures at either stage are thrown as the parser's own errors and end in one
 * place, parseCommandLine, which prints them and picks the status.
 */
#include "play_options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <CLI/CLI.hpp>

#include "command_parser.h"
#include "decimal_text.h"
#include "host_codes.h"
#include "speed_table.h"

namespace host {
namespace {

// Written by hand: the commands repeat the names parseCommand accepts and the statuses repeat
// ExitStatus, so a change to either has to be made here too.
const char* const kFooter = "keys: space pause/resume, left/right -/+10 s, down/up -/+60 s, [ ] slower/faster,\n"
                            "      f fast forward 8x/16x, r backward play, . step, , step back, l live (the newest\n"
                            "      key position), q quit\n"
                            "commands (--commands): seek SECONDS|+S|-S, speed SPEED, pause, play, step, step-back,\n"
                            "      live, wait SECONDS, quit; the run lasts until the last one is over, also\n"
                            "      past the end of the recording\n"
                            "SPEED: 1 normal, 0.25 0.5 2 4 forwards, 8 16 fast forward by key frames, -0.25 .. -16\n"
                            "      backwards by key frames (an x may follow: 2x), pause, step, step-back, or a speed\n"
                            "      code of the plug-in as code:0..16\n"
                            "exit status: 0 done, also when the reader of the output stopped reading (a player\n"
                            "      that quit), 1 playback, --start or the output failed, 2 usage, 3 plug-in not\n"
                            "      loaded, 4 file cannot be opened, 5 not a usable transport stream, 128+N ended by\n"
                            "      signal N (130 for Ctrl-C)";

// Whole seconds from the beginning of the recording.
uint32_t parseStartSeconds(const std::string& text)
{
    // parseUnsigned would refuse the minus sign as well; testing it first gives a message that
    // says why, since a signed number is valid in the seek command.
    if (!text.empty() && text[0] == '-')
        throw CLI::ValidationError("--start", text + " is negative: it counts seconds from the beginning");
    // No sign and at most nine digits, so 999999999 is the largest start accepted.
    const auto seconds = parseUnsigned(text);
    if (!seconds)
        throw CLI::ValidationError("--start", "takes whole seconds, not '" + text + "'");
    return *seconds;
}

// HOST:PORT with an IPv4 address or a bracketed IPv6 one and a port from 1 to
// 65535; else why not, which the parser puts after the option's name.
std::string checkUdpDestination(const std::string& text)
{
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // '[::1]:5000' splits into '[::1]' and 5000. For '[::1]' without a port the split falls inside
    // the brackets, and the remaining '1]' is refused as a port.
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    const auto port = colon == std::string::npos ? std::nullopt : parseUnsigned(text.substr(colon + 1), 65535);
    // 0 passes parseUnsigned, which has only an upper limit, so it is refused separately.
    if (!port || *port == 0)
        return "'" + text + "' needs a port from 1 to 65535: takes HOST:PORT";
    in6_addr address{};
    // inet_pton takes the address without its brackets. The length test refuses '[]' and makes
    // sure that the two brackets are different characters.
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                    ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
    // Only the form matters here; the address written by inet_pton is dropped, and the 16 bytes of
    // in6_addr also have room for the 4 of an IPv4 one. Nothing is looked up, so a host name is
    // refused, and so is an IPv6 address without brackets.
    if (!v6 && ::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return "'" + host + "' is not an IPv4 address or a bracketed IPv6 one ([::1])";
    // An empty string is how a check tells the parser that the value is valid.
    return {};
}

// Every line of a command file, before anything plays.
void checkCommandFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw CLI::ValidationError("--commands", path + ": cannot read the commands");
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines count too, so the number in the message is the one an editor
        // shows.
        ++number;
        const Command command = parseCommand(line);
        // The first bad line ends the check; the parsed commands are not kept.
        if (const auto* error = std::get_if<CommandError>(&command))
            throw CLI::ValidationError("--commands", path + " line " + std::to_string(number) + ": " + error->message);
    }
}

// Help and version text go to standard output; a reader that stopped reading
// (ts_play --help | head -1) got what it asked for.
int printToStdout(const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text, so data and left move on by what was taken and the
        // loop goes round for the rest. An interrupted call took nothing and is repeated as it
        // was.
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EPIPE)
            return kExitOk;
        if (written <= 0) {
            std::fprintf(stderr, "ts_play: standard output: %s\n", std::strerror(errno));
            return kExitFailure;
        }
        data += written;
        left -= size_t(written);
    }
    return kExitOk;
}

}  // namespace

namespace {

// Where the stream goes: a file, standard output, UDP or nowhere.
void addOutputOptions(CLI::App& app, Options& options)
{
    auto* output =
        app.add_option("-o,--output", options.outputPath, "write the stream to FILE ('-' for standard output)")
            ->type_name("FILE");
    auto* udp = app.add_option("--udp", options.udp,
                               "send it as UDP datagrams of up to 7 packets, those between two PCRs up to 1 s apart "
                               "spread evenly over the time between them (after a longer gap sent at once); HOST is "
                               "an IPv4 address or a bracketed IPv6 one")
                    ->type_name("HOST:PORT")
                    ->check(checkUdpDestination);
    auto* discard = app.add_flag("--null", options.discard, "discard it");
    // excludes works in both directions, so these two lines cover all three pairs: at most one
    // destination can be given. With none given, checkStandardOutputShared works out whether
    // standard output is used.
    output->excludes(udp)->excludes(discard);
    udp->excludes(discard);
    app.add_flag("--udp-burst", options.udpBurst, "with --udp, send each block as soon as it is delivered")->needs(udp);
}

// How playing starts and what drives it.
void addPlayOptions(CLI::App& app, Options& options)
{
    // The text is converted by hand so that the messages are ts_play's own. What the function
    // throws while parsing reaches the same handler as the parser's own errors.
    app.add_option_function<std::string>(
           "--start",
           [&options](const std::string& text) {
               options.startSeconds = parseStartSeconds(text);
           },
           "start at this second; a start that fails ends ts_play with status 1")
        ->type_name("SECONDS");
    app.add_option_function<std::string>(
           "--speed",
           [&options](const std::string& text) {
               // startSpeed stays empty when the option is absent, which keeps 'not given' apart
               // from a speed of 1.
               options.startSpeed = parseSpeed(text);
               if (!options.startSpeed)
                   throw CLI::ValidationError("--speed", "'" + text + "' is not a speed: takes " + kSpeedGrammar);
           },
           "start at this speed (see SPEED below)")
        ->type_name("SPEED");
    app.add_option("--commands", options.commandsPath,
                   "read commands from FILE ('-' for standard input); without it, keys are read when standard "
                   "input is a terminal")
        ->type_name("FILE");
    app.add_flag("--keep-open", options.keepOpen, "stay paused at the end instead of exiting");
    auto* follow = app.add_flag("--follow", options.follow,
                                "the recording is still being written: at its end wait for more and play on at 1x "
                                "(also after fast forward); the status line says live");
    app.add_option("--follow-idle", options.followIdleSeconds,
                   "with --follow, end once the file has not grown for this long (default 5)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.1, 86400.0))
        ->needs(follow);
    app.add_option("--channels", options.channels, "play N copies at once on ports 0..N-1 (outputs FILE.i, UDP port+i)")
        ->type_name("N")
        ->check(CLI::Range(uint32_t(1), kMaxChannels));
}

// What a run reports, and the plug-in's log and library.
void addReportOptions(CLI::App& app, Options& options)
{
    app.add_option("--stats", options.statsPath,
                   "write the summary as JSON, also when the file does not open ('-' for standard output, "
                   "when the stream does not go there)")
        ->type_name("FILE");
    app.add_option("--events", options.eventsPath,
                   "write one JSON line per event ('-' for standard output, when neither the stream nor the "
                   "stats go there)")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.quiet, "no status line and no summary");
    auto* log = app.add_option("--log", options.logPath,
                               "append the plug-in's log lines, milestones included, to FILE "
                               "(TS_FILE_SOURCE_LOG_LEVEL sets the lowest level)")
                    ->type_name("FILE");
    app.add_flag("--verbose", options.verbose, "the plug-in's log lines to standard error (else they go nowhere)")
        ->excludes(log);
    app.add_option("--plugin", options.pluginPath, "the plug-in library to load")->type_name("PATH");
}

// "-" sends the stats or the events to standard output, which carries at most
// one of them and the stream only when it carries neither. The stream goes
// there with -o - and by default, unless standard output is a terminal.
void checkStandardOutputShared(const Options& options)
{
    // 'ts_play rec.ts' into a pipe names no destination and standard output is no terminal, so the
    // stream goes there and '--stats -' is refused. The same line on a terminal leaves standard
    // output free for the stats.
    const bool streamToStdout = options.outputPath == "-" || (options.outputPath.empty() && options.udp.empty() &&
                                                              !options.discard && !::isatty(STDOUT_FILENO));
    // Refused wherever the stream goes, as the JSON summary and the event lines would be mixed.
    if (options.statsPath == "-" && options.eventsPath == "-")
        throw CLI::ValidationError("--stats", "'-' and --events '-' would both write to standard output");
    const auto refuseBesideTheStream = [streamToStdout](const char* name, const std::string& path) {
        if (path == "-" && streamToStdout)
            throw CLI::ValidationError(name, "'-': standard output carries the stream; choose -o FILE, "
                                             "--udp HOST:PORT or --null for it");
    };
    refuseBesideTheStream("--stats", options.statsPath);
    refuseBesideTheStream("--events", options.eventsPath);
}

// What the options leave to check once they are all parsed.
void checkParsed(Options& options, const CLI::App& probe)
{
    // Set first, because each check below depends on whether this is a probe.
    options.probe = probe.parsed();
    // The usage line puts FILE before the subcommand: ts_play FILE probe.
    if (options.probe && !options.file.empty())
        options.probeFiles.insert(options.probeFiles.begin(), options.file);
    // 'ts_play a.ts probe b.ts' has by now the list a.ts, b.ts and keeps a.ts as file; 'ts_play
    // probe b.ts' gets b.ts. Either way file is the first of the list, and the test below for a
    // missing FILE serves both forms.
    if (options.probe && !options.probeFiles.empty())
        options.file = options.probeFiles.front();
    if (options.file.empty())
        throw CLI::RequiredError("FILE");
    if (options.file == "-" && !options.probe)
        throw CLI::ValidationError("FILE", "'-': ts_play needs a seekable file, not standard input");
    // Commands from standard input cannot be checked ahead, since reading them here would use them
    // up. A wrong line there is met only when its turn comes.
    if (!options.probe && !options.commandsPath.empty() && options.commandsPath != "-")
        checkCommandFile(options.commandsPath);
    if (!options.probe)
        checkStandardOutputShared(options);
}

}  // namespace

std::optional<Options> parseCommandLine(int argc, const char* const* argv, int& exitStatus)
{
    // Declared before app, which holds references to its fields until parsing is over.
    Options options;
    CLI::App app("ts_play plays a TS recording through the TS file source plug-in.", "ts_play");
    app.get_formatter()->column_width(28);
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("ts_play ") + TS_PLAY_VERSION);

    // Not marked as required, because with probe the file may come after the subcommand;
    // checkParsed asks for it instead.
    app.add_option("FILE", options.file, "the recording to play");
    addOutputOptions(app, options);
    addPlayOptions(app, options);
    addReportOptions(app, options);
    auto* probe = app.add_subcommand("probe", "show what the plug-in will find in FILE, without playing it");
    probe->add_option("FILE", options.probeFiles,
                      "the recordings to look at, each reported in turn; the first may come before probe");
    probe->add_flag("--json", options.probeJson, "the report as JSON");

    try {
        app.parse(argc, argv);
        // Inside the try block, so that its errors are printed and given the usage status like
        // those of the parser.
        checkParsed(options, *probe);
    } catch (const CLI::CallForHelp&) {
        exitStatus = printToStdout(app.help());
        return std::nullopt;
    } catch (const CLI::CallForVersion& version) {
        exitStatus = printToStdout(std::string(version.what()) + "\n");
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "ts_play: %s (ts_play --help)\n", error.what());
        exitStatus = kExitUsage;
        return std::nullopt;
    }
    // exitStatus is left untouched here; it is set only when nothing is returned.
    return options;
}

}  // namespace host
