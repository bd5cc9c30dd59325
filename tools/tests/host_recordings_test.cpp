// ts_play on recordings that the plug-in cannot fully serve, as real ones
// are: a video stream it does not know, PCRs seconds apart, a single PAT, a
// partial last packet. Whatever it refuses is reported and playing goes on;
// quitting never waits for the stream.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_packet.h"
#include "ts_writer.h"
#include "udp_probe.h"

namespace {

using hosttest::readFile;
using hosttest::runTsPlay;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketSize = ts::kPacketSize;

// Two PCRs 2 s apart: the plug-in's search lands on no PCR near 1 s.
tsw::ProgrammeRecipe twoPcrs()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.pcrInterval = 500;
    recipe.pcrStepMs = 2000;
    return recipe;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class RecordingsTest : public ::testing::Test
{
protected:
    // Runs ts_play on the file with the script; its events.
    std::vector<hosttest::Event> play(const std::string& path, const std::string& script,
                                      const std::vector<std::string>& extra, tsmedia::CommandResult& run)
    {
        const std::string commands = m_dir.file("commands.txt");
        std::ofstream(commands) << script;
        const std::string events = m_dir.file("events.jsonl");
        std::vector<std::string> args = {path, "--null", "--commands", commands, "--events", events};
        args.insert(args.end(), extra.begin(), extra.end());
        run = runTsPlay(args);
        return hosttest::readEvents(events);
    }

    tsw::TempDir m_dir;
};

// The plug-in takes VVC for no video, so a step back finds no frame to go to.
TEST_F(RecordingsTest, RefusedStepBackIsReportedAndPlayingGoesOn)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;  // 4 s at a PCR every 10 packets, 40 ms apart
    recipe.videoStreamType = 0x33;
    const std::string path = m_dir.write("vvc.ts", tsw::buildProgramme(recipe).bytes);

    tsmedia::CommandResult run;
    const auto events = play(path, "wait 0.3\nstep-back\nwait 0.2\nspeed 4\n", {}, run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const char* message : {"step-back refused by the plug-in (14416): the recording has no video stream of a "
                                "type the plug-in can step (0x0100 VVC",
                                "the PCR is on PID 0x0100; paused at 00:0"})
        EXPECT_NE(run.err.find(message), std::string::npos) << message << "\n" << run.err;
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "refused", "speed", "end"}));
    EXPECT_EQ(events[1].fields.at("code"), "14416");
    EXPECT_EQ(events[1].fields.at("speed"), "step-back");
    // The event gives the reason the terminal gives.
    const std::string& reason = events[1].fields.at("message");
    EXPECT_EQ(reason.rfind("the recording has no video stream", 0), 0u) << reason;
    EXPECT_NE(run.err.find("(14416): " + reason + "; paused at"), std::string::npos) << reason << "\n" << run.err;
    EXPECT_EQ(events[2].fields.at("speed"), "4x");
}

class SparsePcrTest : public RecordingsTest
{
protected:
    void SetUp() override { m_path = m_dir.write("two_pcrs.ts", tsw::buildProgramme(twoPcrs()).bytes); }

    std::string m_path;
};

struct FailedStart
{
    const char* name;
    const char* start;
    const char* code;
    const char* message;
};

void PrintTo(const FailedStart& start, std::ostream* out)
{
    *out << start.name;
}

class FailedStartTest : public SparsePcrTest, public ::testing::WithParamInterface<FailedStart>
{
};

// A start the plug-in refuses ends the run with status 1, nothing played, and
// leaves its trace.
TEST_P(FailedStartTest, IsReportedWithItsOwnEventAndExitStatus)
{
    const std::string events = m_dir.file("events.jsonl");
    const std::string stats = m_dir.file("stats.json");
    const std::string out = m_dir.file("out.ts");
    const auto run = runTsPlay({m_path, "--start", GetParam().start, "-o", out, "--events", events, "--stats", stats});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(readFile(out).size(), 0u);
    const auto written = hosttest::readEvents(events);
    ASSERT_EQ(hosttest::eventNames(written), (std::vector<std::string>{"opened", "seek_failed"}));
    EXPECT_EQ(written[1].fields.at("to"), GetParam().start);
    EXPECT_EQ(written[1].fields.at("code"), GetParam().code);
    const std::string json = readFile(stats);
    EXPECT_NE(json.find("\"seek_failed\":1}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_status\":1,"), std::string::npos) << json;
}

const FailedStart kFailedStarts[] = {
    {"BeyondTheEnd", "9", "14417", "seek: 9 s is beyond the end of the recording (2 s)"},
};

INSTANTIATE_TEST_SUITE_P(Starts, FailedStartTest, ::testing::ValuesIn(kFailedStarts), [](const auto& param) {
    return std::string(param.param.name);
});

TEST_F(SparsePcrTest, FailedSeekInAScriptIsReportedAndTheScriptGoesOn)
{
    tsmedia::CommandResult run;
    const auto events = play(m_path, "seek 9\nquit\n", {}, run);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("seek: 9 s is beyond the end of the recording (2 s)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not carried out"), std::string::npos) << run.err;
    EXPECT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "seek_failed"}));
}

// The PAT after 1 s has no PCR after it: the jump lands there, at the end
// time, and the rest of the file plays out without a block that shows where.
TEST_F(SparsePcrTest, StartBetweenFarPcrsLandsOnThePatAfterItAndPlaysTheRest)
{
    const std::string events = m_dir.file("events.jsonl");
    const std::string out = m_dir.file("out.ts");
    const auto run = runTsPlay({m_path, "--start", "1", "-o", out, "--events", events});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const auto written = hosttest::readEvents(events);
    ASSERT_EQ(hosttest::eventNames(written), (std::vector<std::string>{"opened", "jumped", "end"}));
    EXPECT_EQ(written[1].fields.at("position"), "2.0");
    const tsw::Bytes file = tsw::readWholeFile(m_path);
    const tsw::Bytes played = tsw::readWholeFile(out);
    ASSERT_FALSE(played.empty());
    ASSERT_LT(played.size(), file.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), file.end() - static_cast<std::ptrdiff_t>(played.size())))
        << "the output is not the file's tail";
}

enum class Output
{
    kFile,
    kStdout,
    kUdp
};

class PartialPacketTest : public RecordingsTest, public ::testing::WithParamInterface<Output>
{
};

// The last PCR is 7 packets before the end, so the plug-in's last block carries
// the partial packet with the whole ones before it.
TEST_P(PartialPacketTest, EveryOutputCarriesWholePacketsAndTheDropIsCounted)
{
    constexpr size_t kPartialBytes = 100;
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 500;
    tsw::Bytes bytes = tsw::buildProgramme(recipe).bytes;
    const std::string whole(bytes.begin(), bytes.end());
    bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + kPartialBytes);
    const std::string path = m_dir.write("partial.ts", bytes);
    const std::string stats = m_dir.file("stats.json");
    const std::string out = m_dir.file("out.ts");

    host::LoopbackReceiver receiver;
    std::vector<std::string> args = {path, "--speed", "4", "--stats", stats};
    if (GetParam() == Output::kFile)
        args.insert(args.end(), {"-o", out});
    if (GetParam() == Output::kUdp)
        args.insert(args.end(), {"--udp", "127.0.0.1:" + std::to_string(receiver.port()), "--udp-burst"});
    const auto run = runTsPlay(args);
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    std::string delivered = GetParam() == Output::kFile ? readFile(out) : GetParam() == Output::kStdout ? run.out : "";
    if (GetParam() == Output::kUdp)
        while (const auto datagram = receiver.receive(200))
            delivered.append(datagram->bytes.begin(), datagram->bytes.end());
    EXPECT_EQ(delivered.size() % kPacketSize, 0u);
    EXPECT_TRUE(delivered == hosttest::fromFirstPat(whole)) << delivered.size() << " bytes";
    EXPECT_NE(readFile(stats).find("\"dropped_bytes\":100,"), std::string::npos) << readFile(stats);
    EXPECT_NE(run.err.find(", 100 bytes of partial packets dropped"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PartialPacketTest, ::testing::Values(Output::kFile, Output::kStdout, Output::kUdp), [](const auto& param) {
        return std::string(param.param == Output::kFile ? "File" : param.param == Output::kStdout ? "Stdout" : "Udp");
    });

// Positions in tenths, from the PCRs delivered: a recording shorter than a
// second still shows where it is.
TEST_F(RecordingsTest, PositionsCountTenthsFromTheDeliveredPcrs)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 250;  // PCRs 0.96 s apart from first to last
    const std::string path = m_dir.write("short.ts", tsw::buildProgramme(recipe).bytes);
    const std::string stats = m_dir.file("stats.json");
    tsmedia::CommandResult run;
    const auto events = play(path, "", {"--stats", stats}, run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "end"}));
    EXPECT_EQ(events[1].fields.at("time"), "0") << "the plug-in's whole seconds";
    EXPECT_EQ(events[1].fields.at("position"), "0.9");
    EXPECT_NE(readFile(stats).find("\"total\":0.9,"), std::string::npos) << readFile(stats);
    EXPECT_NE(readFile(stats).find("\"position\":0.9,"), std::string::npos) << readFile(stats);
}

// The plug-in's error lines at an end of fast forward, at a seek on a file of
// one PAT and at the return to its start go to --log, not to standard error.
TEST_F(RecordingsTest, PluginErrorLinesOfTrickPlayGoOnlyToTheLog)
{
    constexpr const char* kPluginLine = "module=0x6000002";
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.psiInterval = 0;  // one PAT
    const std::string path = m_dir.write("one_pat.ts", tsw::buildProgramme(recipe).bytes);
    const std::string script = "seek 2\nwait 0.2\nspeed -16\nwait 0.3\nspeed 16\n";
    const std::string log = m_dir.file("plugin.log");

    tsmedia::CommandResult logged;
    play(path, script, {"--log", log}, logged);
    ASSERT_EQ(logged.exitStatus, 0) << logged.err;
    for (const char* line : {"Failed to synchronize and read data!", "read control failed"})
        EXPECT_NE(readFile(log).find(line), std::string::npos) << line << "\n" << readFile(log);

    tsmedia::CommandResult plain;
    const auto events = play(path, script, {}, plain);
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(hosttest::eventNames(events),
              (std::vector<std::string>{"opened", "jumped", "speed", "beginning", "speed", "speed", "end"}));
    EXPECT_EQ(plain.err.find(kPluginLine), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("beginning reached: playing on at 1x"), std::string::npos) << plain.err;
}

struct QuitCase
{
    const char* name;
    std::function<tsw::ProgrammeRecipe()> recipe;
    std::vector<std::string> args;  // "UDP" stands for a receiver's address
    bool bySignal;                  // else by a quit command
    double settleSeconds;           // played before quitting
};

void PrintTo(const QuitCase& quit, std::ostream* out)
{
    *out << quit.name;
}

class QuitTest : public RecordingsTest, public ::testing::WithParamInterface<QuitCase>
{
};

// Quitting takes effect within about 0.2 s whatever the plug-in or the output
// is waiting for: a read call in a long pacing wait or paused, datagrams
// spread over the time to the next PCR.
TEST_P(QuitTest, TakesEffectAtOnce)
{
    const double settle = GetParam().settleSeconds;
    constexpr double kLimitSeconds = 0.3;  // the wanted 0.2 s and room for a loaded machine
    const std::string path = m_dir.write("rec.ts", tsw::buildProgramme(GetParam().recipe()).bytes);
    const std::string commands = m_dir.file("commands.txt");
    std::ofstream(commands) << "wait " << settle << "\nquit\n";
    host::LoopbackReceiver receiver;
    std::vector<std::string> args = {path, "-q"};
    for (const auto& arg : GetParam().args)
        args.push_back(arg == "UDP" ? "127.0.0.1:" + std::to_string(receiver.port()) : arg);
    if (!GetParam().bySignal)
        args.insert(args.end(), {"--commands", commands});

    const auto started = Clock::now();
    hosttest::BackgroundTsPlay run(args);
    ASSERT_TRUE(run.started());
    if (GetParam().bySignal) {
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        ASSERT_FALSE(run.waitForExit(std::chrono::milliseconds(0))) << "ended before the signal";
        run.signal(SIGINT);
    }
    const auto status = run.waitForExit(std::chrono::seconds(10));
    const double seconds = secondsSince(started) - settle;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, GetParam().bySignal ? 128 + SIGINT : 0);
    EXPECT_LT(seconds, kLimitSeconds);
}

tsw::ProgrammeRecipe tenSeconds()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2500;
    return recipe;
}

// PCRs 190 ms apart: at 0.25x each interval's datagrams are spread over the
// 760 ms up to the next PCR's time, from the second interval on (at 0.76 s).
tsw::ProgrammeRecipe slowPcrs()
{
    tsw::ProgrammeRecipe recipe = tenSeconds();
    recipe.pcrInterval = 50;
    recipe.pcrStepMs = 190;
    return recipe;
}

const QuitCase kQuitCases[] = {
    {"CtrlCInALongPacingWait", twoPcrs, {"--null", "--speed", "0.25"}, true, 0.6},
    {"QuitInALongPacingWait", twoPcrs, {"--null", "--speed", "0.25"}, false, 0.6},
    {"CtrlCWhilePaused", tenSeconds, {"--null", "--speed", "pause"}, true, 0.6},
    {"CtrlCInBackwardPlay", tenSeconds, {"--null", "--start", "8", "--speed", "-0.25"}, true, 0.6},
    {"CtrlCWithSpreadDatagramsHeld", slowPcrs, {"--udp", "UDP", "--speed", "0.25"}, true, 1.0},
    {"QuitWithSpreadDatagramsHeld", slowPcrs, {"--udp", "UDP", "--speed", "0.25"}, false, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Modes, QuitTest, ::testing::ValuesIn(kQuitCases), [](const auto& param) {
    return std::string(param.param.name);
});

// A programme whose only elementary stream is audio: the plug-in knows no
// video PID there, so it refuses a backward step.
tsw::ProgrammeRecipe withoutVideo()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.videoStreamType = 0x03;
    return recipe;
}

// A run that nothing can resume ends after a refusal, with its stats; one
// kept open stays paused.
TEST_F(RecordingsTest, RefusedSpeedEndsARunThatNothingCanResume)
{
    const std::string path = m_dir.write("audio.ts", tsw::buildProgramme(withoutVideo()).bytes);
    const std::string stats = m_dir.file("stats.json");
    const std::string events = m_dir.file("events.jsonl");
    const auto start = Clock::now();
    const auto run = runTsPlay({path, "--speed", "step-back", "--null", "--stats", stats, "--events", events});
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.err.find("step-back refused by the plug-in (14416)"), std::string::npos) << run.err;
    EXPECT_NE(readFile(stats).find("\"exit_status\":1"), std::string::npos) << readFile(stats);
    EXPECT_NE(readFile(stats).find("\"schema_version\":1"), std::string::npos) << readFile(stats);
    EXPECT_EQ(hosttest::eventNames(hosttest::readEvents(events)), (std::vector<std::string>{"opened", "refused"}));

    hosttest::BackgroundTsPlay kept({path, "--speed", "step-back", "--null", "--keep-open"});
    ASSERT_TRUE(kept.started());
    EXPECT_FALSE(kept.waitForExit(std::chrono::milliseconds(1500))) << "a run kept open ended";
    kept.signal(SIGINT);
    EXPECT_EQ(kept.waitForExit(std::chrono::seconds(5)), 130);
}

// The events carry the landing of a jump, one end however often the kept-open
// filter answers the end, and their version.
TEST_F(RecordingsTest, EventsCarryTheLandingAndOneEnd)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;  // 4 s, a PAT every 0.2 s
    const std::string path = m_dir.write("four.ts", tsw::buildProgramme(recipe).bytes);
    tsmedia::CommandResult run;
    const auto events = play(path, "wait 0.6\nseek 3\nspeed 4\nwait 1\nquit\n", {"--keep-open"}, run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "jumped", "speed", "end"}));
    const double landing = std::stod(events[1].fields.at("position"));
    EXPECT_GE(landing, 3.0);
    EXPECT_LT(landing, 3.3);
    for (const auto& event : events)
        EXPECT_EQ(event.fields.at("schema_version"), "1") << event.name;
}

// Backward play into a part cut off meanwhile: said, paused where it was,
// and the script goes on.
TEST_F(RecordingsTest, FileCutShorterWhileItPlaysPausesBackwardPlay)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2500;  // 10 s
    const tsw::Bytes bytes = tsw::buildProgramme(recipe).bytes;
    const std::string path = m_dir.write("cut.ts", bytes);
    const std::string commands = m_dir.file("cut_commands.txt");
    std::ofstream(commands) << "wait 0.8\nspeed -1\nwait 1\nquit\n";
    const std::string events = m_dir.file("cut_events.jsonl");
    hosttest::BackgroundTsPlay run(
        {path, "--null", "--start", "8", "--keep-open", "--commands", commands, "--events", events});
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() / 4)), 0);
    EXPECT_EQ(run.waitForExit(std::chrono::seconds(10)), 0);
    const auto written = hosttest::readEvents(events);
    const auto names = hosttest::eventNames(written);
    ASSERT_NE(std::find(names.begin(), names.end(), "refused"), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(std::find(names.begin(), names.end(), "failure"), names.end()) << ::testing::PrintToString(names);
    for (const auto& event : written) {
        if (event.name == "refused") {
            EXPECT_EQ(event.fields.at("code"), "14412");
        }
    }
}

}  // namespace
