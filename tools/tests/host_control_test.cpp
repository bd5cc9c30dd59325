// ts_play's command language end to end: seeks, speeds and steps carried out
// by the plug-in in order, and malformed commands refused without effect.
#include <fstream>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_writer.h"

namespace {

using hosttest::Event;
using hosttest::readFile;
using hosttest::runTsPlay;

class ControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FFMPEG_RECORDING(m_recording, hosttest::shortRecording(4));
        m_expected = hosttest::fromFirstPat(readFile(m_recording));
    }

    // Runs the script; the events it produced.
    std::vector<Event> play(const std::string& script, tsmedia::CommandResult& run)
    {
        const std::string commands = m_dir.file("commands.txt");
        std::ofstream(commands) << script;
        const std::string events = m_dir.file("events.jsonl");
        run = runTsPlay({m_recording, "-o", out(), "--commands", commands, "--events", events});
        return hosttest::readEvents(events);
    }

    std::string out() const { return m_dir.file("out.ts"); }

    std::string m_recording;
    std::string m_expected;
    tsw::TempDir m_dir;
};

TEST_F(ControlTest, SeekSpeedAndStepsProduceTheirEventsInOrder)
{
    tsmedia::CommandResult run;
    const auto events = play("# seek, change speed, step both ways, play on\n"
                             "seek 2\n"
                             "speed 2x\n"
                             "wait 0.3\n"
                             "step\n"
                             "step\n"
                             "step-back\n"
                             "play\n",
                             run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "jumped", "speed", "step_done",
                                                                      "step_done", "step_done", "speed", "end"}));
    EXPECT_EQ(events[1].fields.at("to"), "2");
    EXPECT_EQ(events[1].fields.at("time"), "2");
    // Delivery resumes at the first PAT after the PCR found, within half a second.
    EXPECT_GE(std::stod(events[1].fields.at("position")), 1.9);
    EXPECT_LE(std::stod(events[1].fields.at("position")), 2.6);
    EXPECT_EQ(events[2].fields.at("speed"), "2x");
    EXPECT_EQ(events[3].fields.at("direction"), "forward");
    EXPECT_EQ(events[4].fields.at("direction"), "forward");
    EXPECT_EQ(events[5].fields.at("direction"), "backward");
    EXPECT_EQ(events[6].fields.at("speed"), "2x") << "play resumes at the speed chosen before the steps";

    EXPECT_EQ(hosttest::codecNames(out()), (std::vector<std::string>{"h264", "aac"}));
}

TEST_F(ControlTest, MalformedCommandsAreRefusedAndChangeNothing)
{
    tsmedia::CommandResult run;
    const auto events = play("sek 2\n"
                             "seek two\n"
                             "seek 99\n"
                             "speed 3x\n"
                             "speed 17\n"
                             "pause now\n"
                             "wait -1\n"
                             "speed 4x\n",
                             run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const char* message :
         {"commands line 1: unknown command 'sek'", "commands line 2: seek takes whole seconds",
          "seek: 99 s is beyond the end", "commands line 4: speed takes", "commands line 5: speed takes",
          "commands line 6: pause takes no argument", "commands line 7: wait takes seconds"})
        EXPECT_NE(run.err.find(message), std::string::npos) << message << "\n" << run.err;

    // Only the seek reached the plug-in, which refused it.
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "seek_failed", "speed", "end"}));
    EXPECT_EQ(events[1].fields.at("to"), "99");
    EXPECT_EQ(events[1].fields.at("code"), "14417");
    EXPECT_TRUE(readFile(out()) == m_expected) << "a refused command changed what was played";
}

TEST_F(ControlTest, BackwardPlayThatReachesTheBeginningPlaysOnForwards)
{
    tsmedia::CommandResult run;
    const auto events = play("seek 2\n"
                             "speed -2x\n"
                             "wait 2.5\n"
                             "speed 4x\n",
                             run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(hosttest::eventNames(events),
              (std::vector<std::string>{"opened", "jumped", "speed", "beginning", "speed", "speed", "end"}));
    EXPECT_EQ(events[2].fields.at("speed"), "-2x");
    EXPECT_EQ(events[3].fields.at("position"), "0.0") << "playing goes on from the beginning";
    EXPECT_EQ(events[4].fields.at("speed"), "1x");
    EXPECT_EQ(events[5].fields.at("speed"), "4x");
    // Backward play is paced too: two seconds back at 2x take about one.
    const double backwards = std::stod(events[3].fields.at("t")) - std::stod(events[2].fields.at("t"));
    EXPECT_GT(backwards, 0.5);
    EXPECT_LT(backwards, 2.0);
    EXPECT_LT(readFile(out()).size(), m_expected.size() * 3) << "backward play delivered far more than the recording";
}

}  // namespace
