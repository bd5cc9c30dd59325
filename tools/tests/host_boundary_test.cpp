// ts_play's events where play meets an edge: a jump that lands between key
// positions, a jump into a file cut shorter meanwhile, play resumed at the
// end of a file kept open.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_writer.h"

namespace {

class BoundaryTest : public ::testing::Test
{
protected:
    std::string writeCommands(const std::string& script)
    {
        const std::string commands = m_dir.file("commands.txt");
        std::ofstream(commands) << script;
        return commands;
    }

    // ts_play on the file with the script and these options; its events.
    std::vector<hosttest::Event> play(const std::string& path, const std::string& script,
                                      const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {path, "--null", "--commands", writeCommands(script), "--events", events()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = hosttest::runTsPlay(args);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        return hosttest::readEvents(events());
    }

    std::string events() const { return m_dir.file("events.jsonl"); }

    tsw::TempDir m_dir;
};

// PATs 1.6 s apart: a jump to 2 s lands on the PAT at 3.2 s, and the event
// gives the plug-in's time there, not the target's.
TEST_F(BoundaryTest, JumpedCarriesTheLandingsTime)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;     // 4 s
    recipe.psiInterval = 400;  // 40 ms per 10 packets: 1.6 s
    const std::string path = m_dir.write("sparse_pats.ts", tsw::buildProgramme(recipe).bytes);
    const auto written = play(path, "wait 0.3\nseek 2\nwait 0.3\nquit\n", {});
    ASSERT_EQ(hosttest::eventNames(written), (std::vector<std::string>{"opened", "jumped"}));
    const auto& jumped = written[1].fields;
    EXPECT_EQ(jumped.at("to"), "2");
    EXPECT_EQ(jumped.at("time"), "3");
    EXPECT_EQ(jumped.at("position"), "3.2");
}

// Once at the end of a file kept open, speeds chosen there meet the same end:
// one end, not one for each resumption.
TEST_F(BoundaryTest, PlayResumedAtTheEndOfAFileKeptOpenWritesOneEnd)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 250;  // 1 s
    const std::string path = m_dir.write("short.ts", tsw::buildProgramme(recipe).bytes);
    const auto written = play(path, "wait 2\nplay\nwait 0.3\nspeed 2\nwait 0.3\nquit\n", {"--keep-open"});
    EXPECT_EQ(hosttest::eventNames(written), (std::vector<std::string>{"opened", "end", "speed", "speed"}));
}

// The file is cut to a quarter while it plays; a jump then asked for near its
// old end runs into the new one. The jump fails with the end, and the event
// puts the channel there.
TEST_F(BoundaryTest, JumpIntoAFileCutShorterFailsAtTheEnd)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2500;  // 10 s, the last PCR at 9.96 s
    const tsw::Bytes bytes = tsw::buildProgramme(recipe).bytes;
    const std::string path = m_dir.write("cut.ts", bytes);
    hosttest::BackgroundTsPlay run({path, "--null", "--keep-open", "--commands",
                                    writeCommands("wait 0.8\nseek 8\nwait 0.4\nquit\n"), "--events", events()});
    ASSERT_TRUE(run.started());
    // Cut once the plug-in has opened the whole file, before the jump.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hosttest::readEvents(events()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() / 4)), 0);
    EXPECT_EQ(run.waitForExit(std::chrono::seconds(10)), 0);
    const auto written = hosttest::readEvents(events());
    ASSERT_EQ(hosttest::eventNames(written), (std::vector<std::string>{"opened", "seek_failed"}));
    const auto& failed = written[1].fields;
    EXPECT_EQ(failed.at("to"), "8");
    EXPECT_EQ(failed.at("code"), "14414");
    EXPECT_EQ(failed.at("position"), "9.9");
    // The reason the terminal gives.
    EXPECT_EQ(failed.at("message"), "the plug-in's search for a PCR near it ran into the end of the file");
}

}  // namespace
