// ts_play's command line end to end: refusals that name the option, help and
// version, speeds as a user types them, where commands and the plug-in's log
// lines come from and go to.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_writer.h"

namespace {

using hosttest::readFile;
using hosttest::runTsPlay;

// Makes a fresh 4 s recording and a temporary folder for each test, which then runs ts_play as a
// separate process and judges it by exit status, output and written files. The parameterised
// fixtures below derive from it, so each of their rows gets its own recording too. A fatal failure
// or a skip raised in SetUp keeps gtest from running the test body, so the tests use m_recording
// without checking it.
class OptionsTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FFMPEG_RECORDING(m_recording, hosttest::shortRecording(4)); }

    std::string m_recording;
    tsw::TempDir m_dir;
};

// A refusal is one line with one prefix: "ts_play: " and the option's name once.
void expectOnePrefix(const std::string& err)
{
    const std::string program = "ts_play: ";
    // rfind with position 0 can match only at the very start, so this is a prefix test. The ASSERT
    // leaves just this helper; the calling test goes on.
    ASSERT_EQ(err.rfind(program, 0), 0u) << err;
    // The first line break must also be the last character, which rules out a second line and a
    // missing break alike. An empty text would pass, as npos equals size_t(0) - 1, but the prefix
    // check above has already excluded it.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    const size_t nameEnd = err.find(": ", program.size());
    // Without a second ": " there is no name that could be repeated.
    if (nameEnd == std::string::npos)
        return;
    // For "ts_play: --start: -3 is negative" the program part is 9 characters and nameEnd is 16,
    // so prefix is the 9 characters "--start: ". The comparison below starts at 18, right behind
    // it, and would match if the name were printed twice.
    const std::string prefix = err.substr(program.size(), nameEnd + 2 - program.size());
    EXPECT_NE(err.compare(nameEnd + 2, prefix.size(), prefix), 0) << err;
}

// One command line that must be refused. The args are added after a valid recording and a file
// output, so the refusal can only come from them.
struct UsageRefusal
{
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // "DIR/" stands for the test's folder
    // A part of the expected error text, not the whole of it.
    const char* message;
};

// The missing-folder rows expect text from "missing/" on, because the folder in front of it
// differs from test to test.
const UsageRefusal kUsageRefusals[] = {
    {"NegativeStart", {"--start", "-3"}, "--start: -3 is negative"},
    {"FractionalStart", {"--start", "1.5"}, "--start: takes whole seconds"},
    {"SpeedCodeAsNumber", {"--speed", "3"}, "--speed: '3' is not a speed"},
    {"NoChannels", {"--channels", "0"}, "--channels: Value 0 not in range"},
    {"StatsInMissingFolder", {"--stats", "DIR/missing/stats.json"}, "missing/stats.json: No such file"},
    {"EventsInMissingFolder", {"--events", "DIR/missing/events.jsonl"}, "missing/events.jsonl: No such file"},
    {"LogInMissingFolder", {"--log", "DIR/missing/plugin.log"}, "missing/plugin.log: No such file"},
    {"LogAndVerbose", {"--log", "DIR/plugin.log", "--verbose"}, "excludes"},
    {"UnknownOption", {"--bogus"}, "--bogus"},
    {"IdleWithoutFollow", {"--follow-idle", "2"}, "--follow-idle requires --follow"},
    {"NoIdleTime", {"--follow", "--follow-idle", "0"}, "--follow-idle: Value 0 not in range"},
};

class UsageRefusalTest : public OptionsTest, public ::testing::WithParamInterface<UsageRefusal>
{
};

// Refused before anything is played: the output is never created.
TEST_P(UsageRefusalTest, IsRefusedBeforePlayingNamingTheOption)
{
    const std::string out = m_dir.file("out.ts");
    std::vector<std::string> args = {m_recording, "-o", out};
    // The marker is 4 characters long, so "DIR/missing/stats.json" becomes the path of
    // "missing/stats.json" in the temporary folder. Other arguments pass unchanged.
    for (std::string arg : GetParam().args)
        args.push_back(arg.rfind("DIR/", 0) == 0 ? m_dir.file(arg.substr(4)) : arg);
    const auto run = runTsPlay(args);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    expectOnePrefix(run.err);
    EXPECT_EQ(::access(out.c_str(), F_OK), -1) << "played before refusing";
}

// The lambda receives gtest's TestParamInfo, whose own param member is the table row, hence
// param.param.
INSTANTIATE_TEST_SUITE_P(Options, UsageRefusalTest, ::testing::ValuesIn(kUsageRefusals), [](const auto& param) {
    return std::string(param.param.name);
});

// Unlike UsageRefusal, a row gives the input itself, so that it can also be "-" in place of the
// recording.
struct InputRefusal
{
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for the recording, "DIR/" for the test's folder
    const char* commands;           // written to DIR/commands.txt when not null
    const char* message;
};

// The ports sit on both sides of the valid range: 0 just below it, 65536 just above. In
// UnknownCommand the bad line follows a valid seek, so the row shows that a good first command is
// not carried out before the rest is checked.
const InputRefusal kInputRefusals[] = {
    {"PortTooLarge", {"FILE", "--udp", "127.0.0.1:99999"}, nullptr, "--udp: '127.0.0.1:99999' needs a port from 1"},
    {"PortJustPastTheLast",
     {"FILE", "--udp", "127.0.0.1:65536"},
     nullptr,
     "--udp: '127.0.0.1:65536' needs a port from 1"},
    {"PortZero", {"FILE", "--udp", "127.0.0.1:0"}, nullptr, "--udp: '127.0.0.1:0' needs a port from 1"},
    {"NoPort", {"FILE", "--udp", "127.0.0.1"}, nullptr, "needs a port from 1 to 65535"},
    {"HostName", {"FILE", "--udp", "localhost:1234"}, nullptr, "'localhost' is not an IPv4 address"},
    {"UnbracketedIpv6", {"FILE", "--udp", "::1:1234"}, nullptr, "is not an IPv4 address or a bracketed IPv6"},
    {"UnknownCommand", {"FILE", "--commands", "DIR/commands.txt"}, "seek 1\nfly away\n", "commands.txt line 2: "},
    {"BadCommandArgument", {"FILE", "--commands", "DIR/commands.txt"}, "wait soon\n", "commands.txt line 1: "},
    {"StandardInput", {"-"}, nullptr, "ts_play needs a seekable file"},
};

class InputRefusalTest : public OptionsTest, public ::testing::WithParamInterface<InputRefusal>
{
};

// Checked whole before playing: nothing is played, so no event is written.
TEST_P(InputRefusalTest, IsRefusedBeforePlayingNamingTheOptionOrLine)
{
    const InputRefusal& refusal = GetParam();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ts_play opens it.
    if (refusal.commands != nullptr)
        std::ofstream(m_dir.file("commands.txt")) << refusal.commands;
    const std::string events = m_dir.file("events.jsonl");
    std::vector<std::string> args = {"--events", events};
    for (std::string arg : refusal.args)
        args.push_back(arg == "FILE" ? m_recording : arg.rfind("DIR/", 0) == 0 ? m_dir.file(arg.substr(4)) : arg);
    const auto run = runTsPlay(args);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
    expectOnePrefix(run.err);
    EXPECT_EQ(readFile(events), "") << "played before refusing";
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputRefusalTest, ::testing::ValuesIn(kInputRefusals), [](const auto& param) {
    return std::string(param.param.name);
});

TEST_F(OptionsTest, UdpTakesABracketedIpv6Address)
{
    // Starting at 3 leaves about one second of the 4 s recording to send.
    const auto run = runTsPlay({m_recording, "--udp", "[::1]:1234", "--start", "3", "-q"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

TEST(HelpAndVersion, HelpNamesEveryOptionAndVersionTheProjectsVersion)
{
    const auto help = runTsPlay({"--help"});
    EXPECT_EQ(help.exitStatus, 0) << help.err;
    EXPECT_EQ(help.out.rfind("ts_play ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\nUsage: ts_play [OPTIONS]"), std::string::npos) << help.out;
    // The two spaces in front tie a match to the help's columns, so a name inside a running
    // sentence does not count. EXPECT rather than ASSERT lets one run report each option that is
    // missing.
    for (const char* option : {"-o,--output", "--udp", "--udp-burst", "--null", "--start", "--speed", "--commands",
                               "--keep-open", "--follow", "--follow-idle", "--channels", "--stats", "--events",
                               "-q,--quiet", "--log", "--verbose", "--plugin", "--version", "probe"})
        EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;

    const auto version = runTsPlay({"--version"});
    EXPECT_EQ(version.exitStatus, 0) << version.err;
    // regex_match has to cover the whole output, so "ts_play 1.2.3" with its line break passes,
    // while a further line or a two-part number fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("ts_play [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// A reader that stops reading got what it asked for; an output that cannot
// be written is a failure.
TEST(HelpAndVersion, HelpSucceedsIntoAClosedPipeAndFailsOnAFullDevice)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    // The read end is closed before the program starts, so its first write already meets a broken
    // pipe, whatever the timing.
    EXPECT_EQ(hosttest::exitStatusWithStdout({"--help"}, pipeFds[1]), 0);
    ::close(pipeFds[1]);

    const int full = ::open("/dev/full", O_WRONLY);
    // The skip marks the whole test as skipped, though the pipe half above has run by then.
    if (full < 0)
        GTEST_SKIP() << "no /dev/full on this machine";
    // Opening /dev/full succeeds and only writing to it fails, so status 1 requires that the
    // result of the output is checked.
    EXPECT_EQ(hosttest::exitStatusWithStdout({"--help"}, full), 1);
    ::close(full);
}

// A player that quits closes the stream's pipe: that ends playing, and the
// exit status is the one the help gives for it.
TEST_F(OptionsTest, StreamIntoAClosedPipeEndsWithTheStatusTheHelpGives)
{
    const auto help = runTsPlay({"--help"});
    EXPECT_NE(help.out.find("exit status: 0 done, also when the reader of the output stopped reading"),
              std::string::npos)
        << help.out;

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(hosttest::exitStatusWithStdout({m_recording, "-q"}, pipeFds[1]), 0);
    ::close(pipeFds[1]);
    // At normal speed the recording takes about 4 s, so an end within 2 s means that the closed
    // pipe stopped it and not the end of the file.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "played on after the reader left";
}

struct TypedSpeed
{
    const char* typed;
    const char* label;
    // The run time includes starting the process, so the bounds are wide. At 2x the recording
    // takes 2 s, within 1.4 to 3.5; normal speed (4 s) would exceed the upper bound and 4x (1 s)
    // would miss the lower.
    double minSeconds, maxSeconds;  // for the 4 s recording
};

class TypedSpeedTest : public OptionsTest, public ::testing::WithParamInterface<TypedSpeed>
{
};

TEST_P(TypedSpeedTest, PlaysAtTheMultipleTyped)
{
    const std::string events = m_dir.file("events.jsonl");
    const auto started = std::chrono::steady_clock::now();
    const auto run = runTsPlay({m_recording, "--null", "-q", "--speed", GetParam().typed, "--events", events});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto read = hosttest::readEvents(events);
    // The extra parentheses keep the macro from splitting the list at its commas. It is an ASSERT
    // because the next line indexes the second event.
    ASSERT_EQ(hosttest::eventNames(read), (std::vector<std::string>{"opened", "speed", "end"}));
    EXPECT_EQ(read[1].fields.at("speed"), GetParam().label);
    EXPECT_GT(seconds, GetParam().minSeconds);
    EXPECT_LT(seconds, GetParam().maxSeconds);
}

INSTANTIATE_TEST_SUITE_P(Speeds, TypedSpeedTest,
                         ::testing::Values(TypedSpeed{"2", "2x", 1.4, 3.5}, TypedSpeed{"code:14", "4x", 0.6, 2.5}),
                         [](const auto& param) {
                             // Names go by position: index 0 is "Multiple" and any other is
                             // "Code". A third value needs a name of its own here, since gtest
                             // rejects duplicates.
                             return std::string(param.index == 0 ? "Multiple" : "Code");
                         });

// Standard input carries commands only when --commands - asks for it.
TEST_F(OptionsTest, StandardInputIsReadAsCommandsOnlyWithCommandsDash)
{
    const std::string script = m_dir.file("script.txt");
    std::ofstream(script) << "quit\n";
    const std::string events = m_dir.file("events.jsonl");

    // The script holds only "quit", so had it been read, the run would have stopped early and the
    // "end" event would be absent.
    const auto unasked =
        hosttest::runTsPlayWithInput({m_recording, "--null", "--speed", "4", "--events", events}, script);
    ASSERT_EQ(unasked.exitStatus, 0) << unasked.err;
    EXPECT_EQ(hosttest::eventNames(hosttest::readEvents(events)), (std::vector<std::string>{"opened", "speed", "end"}))
        << "standard input was read as commands";
    EXPECT_EQ(unasked.err.find("commands line"), std::string::npos) << unasked.err;

    // At 0.25x the recording would take 16 s, which leaves the quit ample time to come first; the
    // absent "end" event proves that it did. The events path is the one used above, so the exact
    // list also requires that this run replaced the earlier lines.
    const auto asked = hosttest::runTsPlayWithInput(
        {m_recording, "--null", "--speed", "0.25", "--events", events, "--commands", "-"}, script);
    ASSERT_EQ(asked.exitStatus, 0) << asked.err;
    EXPECT_EQ(hosttest::eventNames(hosttest::readEvents(events)), (std::vector<std::string>{"opened", "speed"}))
        << "the quit on standard input was not carried out";
}

// The first command waits for the start's jump instead of timing out at once.
TEST_F(OptionsTest, FirstCommandRunsAfterTheStartJumpHasLanded)
{
    const std::string script = m_dir.file("script.txt");
    std::ofstream(script) << "speed 4\n";
    const std::string events = m_dir.file("events.jsonl");
    const auto run = hosttest::runTsPlayWithInput(
        {m_recording, "--null", "--start", "2", "--events", events, "--commands", "-"}, script);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err.find("not carried out"), std::string::npos) << run.err;
    const auto read = hosttest::readEvents(events);
    // The order carries the proof: "jumped" from --start has to stand before the "speed" that the
    // script asked for.
    ASSERT_EQ(hosttest::eventNames(read), (std::vector<std::string>{"opened", "jumped", "speed", "end"}));
    EXPECT_EQ(read[2].fields.at("speed"), "4x");
}

// "-" is standard output for the stats and the events, when nothing else writes there.
TEST_F(OptionsTest, DashWritesStatsOrEventsToStandardOutput)
{
    const auto stats = runTsPlay({m_recording, "--null", "--speed", "4", "-q", "--stats", "-"});
    ASSERT_EQ(stats.exitStatus, 0) << stats.err;
    // parse throws on text before or after the document, so anything else on standard output fails
    // the test.
    const nlohmann::json document = nlohmann::json::parse(stats.out);
    EXPECT_EQ(document["exit_status"], 0);
    EXPECT_EQ(document["per_channel"][0]["state"], "ended");

    const auto events = runTsPlay({m_recording, "--null", "--speed", "4", "-q", "--events", "-"});
    ASSERT_EQ(events.exitStatus, 0) << events.err;
    std::istringstream lines(events.out);
    std::vector<std::string> names;
    // Each line is parsed by itself, so an event must be one complete JSON object on one line.
    for (std::string line; std::getline(lines, line);)
        names.push_back(nlohmann::json::parse(line)["event"]);
    EXPECT_EQ(names, (std::vector<std::string>{"opened", "speed", "end"})) << events.out;
    // The path is relative, so this looks in the test's working directory.
    EXPECT_EQ(::access("-", F_OK), -1) << "a file named - was written";
}

// Standard output carries one of the stream, the stats and the events.
TEST_F(OptionsTest, TwoWritersToStandardOutputAreRefused)
{
    // In the first case no output is named, and the stream takes standard output by default. In
    // the third, --null frees it from the stream, which leaves the stats and the events to collide
    // with each other.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--stats", "-"}, "--stats: '-': standard output carries the stream"},
        {{"-o", "-", "--events", "-"}, "--events: '-': standard output carries the stream"},
        {{"--null", "--stats", "-", "--events", "-"}, "would both write to standard output"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args = {m_recording};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = runTsPlay(args);
        EXPECT_EQ(run.exitStatus, 2) << message << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // Not a byte of the stream may have gone out before the refusal.
        EXPECT_EQ(run.out, "") << message;
    }
}

// The plug-in's own lines for a file it cannot open, wherever they are asked for.
TEST_F(OptionsTest, PluginLogLinesGoOnlyWhereAskedFor)
{
    // Text that marks a line as the plug-in's; the host's own message is recognised by "ts_play: "
    // and the path instead.
    constexpr const char* kPluginLine = "module=0x6000002";
    const std::string missing = m_dir.file("absent.ts");
    const std::string log = m_dir.file("plugin.log");

    const auto quiet = runTsPlay({missing, "--null", "-q"});
    // A file that cannot be opened gives 4, apart from the 2 of a refused command line.
    EXPECT_EQ(quiet.exitStatus, 4) << quiet.err;
    EXPECT_EQ(quiet.err.find(kPluginLine), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("ts_play: " + missing), std::string::npos) << "the host's own message is gone";

    // -q stays on here, which shows that it does not silence the lines --verbose asks for.
    const auto verbose = runTsPlay({missing, "--null", "-q", "--verbose"});
    EXPECT_EQ(verbose.exitStatus, 4) << verbose.err;
    EXPECT_NE(verbose.err.find(kPluginLine), std::string::npos) << verbose.err;

    const auto logged = runTsPlay({missing, "--null", "-q", "--log", log});
    EXPECT_EQ(logged.exitStatus, 4) << logged.err;
    // With --log the lines move to the file; they are not copied to standard error as well.
    EXPECT_EQ(logged.err.find(kPluginLine), std::string::npos) << logged.err;
    EXPECT_NE(readFile(log).find(kPluginLine), std::string::npos) << readFile(log);
}

}  // namespace
