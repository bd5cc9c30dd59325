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
    std::vector<Event> play(const std::string& script, tsmedia::CommandResult& run,
                            const std::vector<std::string>& extra = {})
    {
        const std::string commands = m_dir.file("commands.txt");
        std::ofstream(commands) << script;
        const std::string events = m_dir.file("events.jsonl");
        std::vector<std::string> args = {m_recording, "-o", out(), "--commands", commands, "--events", events};
        args.insert(args.end(), extra.begin(), extra.end());
        run = runTsPlay(args);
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

struct PastTheEnd
{
    const char* name;
    const char* script;  // 16x runs into the end well before its wait is over
    std::vector<std::string> events;
    std::vector<std::string> extra;
};

class PastTheEndTest : public ControlTest, public ::testing::WithParamInterface<PastTheEnd>
{
};

// A script keeps the run at the end of the recording until its last command,
// which is carried out or refused with its reason.
TEST_P(PastTheEndTest, ScriptRunsToItsLastCommand)
{
    tsmedia::CommandResult run;
    const auto events = play(GetParam().script, run, GetParam().extra);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ASSERT_EQ(hosttest::eventNames(events), GetParam().events) << run.err;
    const Event& last = events.back();
    EXPECT_GE(std::stod(last.fields.at("t")), 1.0) << "carried out before the script's wait was over";
    if (last.name == "refused") {
        const std::string& reason = last.fields.at("message");
        EXPECT_NE(reason.find("at the end of the recording"), std::string::npos) << reason;
        EXPECT_NE(run.err.find("step refused by the plug-in (14414): " + reason), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(last.fields.at("to"), "2");
    }
}

const PastTheEnd kPastTheEnd[] = {
    {"Seek", "speed 16\nwait 1\nseek 2\n", {"opened", "speed", "end", "jumped"}, {}},
    {"Step", "speed 16\nwait 1\nstep\n", {"opened", "speed", "end", "refused"}, {}},
    // Kept open, the step is refused and the script quits.
    {"StepKeptOpen",
     "speed 16\nwait 1\nstep\nwait 0.3\nquit\n",
     {"opened", "speed", "end", "refused"},
     {"--keep-open"}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, PastTheEndTest, ::testing::ValuesIn(kPastTheEnd), [](const auto& param) {
    return std::string(param.param.name);
});

// A command file is checked whole before playing: a malformed line ends
// ts_play with the usage status, naming the line, and nothing is played.
TEST_F(ControlTest, MalformedCommandFileIsRefusedBeforePlaying)
{
    struct Malformed
    {
        const char* line;
        const char* message;
    };
    for (const Malformed& malformed :
         {Malformed{"sek 2", "line 2: unknown command 'sek'"},
          Malformed{"seek two", "line 2: seek takes whole seconds"}, Malformed{"speed 3x", "line 2: speed takes"},
          Malformed{"speed 17", "line 2: speed takes"}, Malformed{"pause now", "line 2: pause takes no argument"},
          Malformed{"wait -1", "line 2: wait takes seconds"}}) {
        SCOPED_TRACE(malformed.line);
        tsmedia::CommandResult run;
        const auto events = play(std::string("speed 2\n") + malformed.line + "\nspeed 4x\n", run);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_NE(run.err.find(malformed.message), std::string::npos) << run.err;
        EXPECT_TRUE(events.empty()) << "played before refusing";
    }
}

// A seek beyond the end is well formed: the plug-in refuses it and playing goes on.
TEST_F(ControlTest, SeekBeyondTheEndIsRefusedAndChangesNothing)
{
    tsmedia::CommandResult run;
    const auto events = play("seek 99\nspeed 4x\n", run);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("seek: 99 s is beyond the end"), std::string::npos) << run.err;
    ASSERT_EQ(hosttest::eventNames(events), (std::vector<std::string>{"opened", "seek_failed", "speed", "end"}));
    EXPECT_EQ(events[1].fields.at("to"), "99");
    EXPECT_EQ(events[1].fields.at("code"), "14417");
    EXPECT_TRUE(readFile(out()) == m_expected) << "a refused seek changed what was played";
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
