// The probe's dry run against real-clock runs of ts_play with the same
// scripts, over the sample folder and a few fixtures: the seeks' landings,
// whether fast forward reaches the end and backward play the beginning,
// whether a pause holds, and whether steps are made. Outcomes are compared,
// not pinned, so that they follow whatever the plug-in does.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dry_run.h"
#include "host_run.h"
#include "media_fixtures.h"
#include "probe_report.h"
#include "ts_writer.h"

namespace {

using hosttest::Event;

// Longer runs than this are left to the dry run: backward play at 1x takes half the span.
constexpr double kLongestRealRunSeconds = 12;
// A real run's pause comes within about 50 ms of its time in the script.
constexpr double kShortestPauseLeadSeconds = 0.25;

struct Target
{
    std::string name;
    std::string path;
};

std::vector<Target> samples()
{
    std::vector<Target> targets;
    const std::string dir = tsmedia::samplesDir();
    if (dir.empty())
        return targets;
    if (DIR* folder = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ts") == 0)
                targets.push_back({name, dir + "/" + name});
        }
        ::closedir(folder);
    }
    return targets;
}

// A script for ts_play's --commands and the arguments around it.
class RealRun
{
public:
    RealRun(const std::string& dir, const std::string& name, const std::string& file, std::vector<std::string> args,
            const std::string& script)
        : m_events(dir + "/" + name + ".events")
    {
        args.insert(args.begin(), file);
        for (const std::string& extra : {std::string("--null"), std::string("-q"), std::string("--events"), m_events})
            args.push_back(extra);
        if (!script.empty()) {
            args.push_back("--commands");
            const std::string commands = dir + "/" + name + ".commands";
            tsw::writeFile(commands, tsw::Bytes(script.begin(), script.end()));
            args.push_back(commands);
        }
        m_run = std::make_unique<hosttest::BackgroundTsPlay>(args);
    }

    // The events once ts_play has exited, or been ended after the limit.
    std::vector<Event> events(double limitSeconds)
    {
        m_run->waitForExit(std::chrono::milliseconds(int64_t(limitSeconds * 1000)));
        m_run.reset();
        return hosttest::readEvents(m_events);
    }

private:
    std::string m_events;
    std::unique_ptr<hosttest::BackgroundTsPlay> m_run;
};

bool has(const std::vector<Event>& events, const std::string& name, const std::string& field = "",
         const std::string& value = "")
{
    for (const Event& event : events)
        if (event.name == name && (field.empty() || (event.fields.count(field) && event.fields.at(field) == value)))
            return true;
    return false;
}

// The beginning after the end: backward play chosen at the end got there.
bool beginningAfterEnd(const std::vector<Event>& events)
{
    bool ended = false;
    for (const Event& event : events) {
        ended = ended || event.name == "end";
        if (ended && event.name == "beginning")
            return true;
    }
    return false;
}

std::string seconds(double value)
{
    return std::to_string(value);
}

// The dry run of one file and the real runs of its scripts, all started at
// once; check() waits for them and compares.
class Comparison
{
public:
    Comparison(const tsw::TempDir& dir, const Target& target)
        : m_target(target), m_dir(dir.file(safeName(target.name))),
          m_dry(host::dryRun(target.path, tsw::readWholeFile(target.path).size()))
    {
        ::mkdir(m_dir.c_str(), 0755);
        host::StreamScan scan;
        std::string error;
        m_unrelatedClocks = host::scanStream(target.path, scan, error) && scan.mixedClocks;
        if (!m_dry.opened()) {
            m_open = start("open", {}, "");
            return;
        }
        const host::FileTimes times = *m_dry.times;
        m_span = double(host::spanTenths(times)) / 10;
        m_middle = host::tenthTargetSeconds(times, 5);
        const std::string middle = std::to_string(m_middle);
        // Each seek as a start, which the host makes before its reading
        // thread runs: no read under way can come between.
        for (const host::SeekLanding& seek : m_dry.seeks) {
            m_seeks.push_back(start("seek_" + std::to_string(m_seeks.size()),
                                    {"--start", std::to_string(seek.targetSeconds)}, "quit\n"));
        }
        m_fastSeconds = m_dry.fastForward.seconds + 1;
        m_fast = start("fast", {"--speed", "16"}, "");
        m_backFromEnd = start("back_from_end", {"--speed", "16", "--keep-open"},
                              "wait " + seconds(m_fastSeconds) + "\nspeed -16\nwait " +
                                  seconds(m_dry.backwardFromEnd.seconds + 1) + "\nquit\n");
        m_pauseLead = host::fastForwardBeforePauseSeconds(times);
        m_pause = start("pause", {"--speed", "16"},
                        "wait " + seconds(m_pauseLead) + "\npause\nwait " + seconds(m_fastSeconds) + "\nquit\n");
        m_step = start("step", {"--start", middle}, "step\nwait " + seconds(m_dry.step.seconds + 1) + "\nquit\n");
        m_stepBack = start("step_back", {"--start", middle},
                           "step-back\nwait " + seconds(m_dry.stepBack.seconds + 1) + "\nquit\n");
        m_backSeconds = m_dry.backwardFromMiddle.reached ? m_dry.backwardFromMiddle.seconds + 1 : m_span / 2 + 2;
        if (m_backSeconds <= kLongestRealRunSeconds)
            m_backFromMiddle =
                start("back_from_middle", {"--start", middle}, "speed -1\nwait " + seconds(m_backSeconds) + "\nquit\n");
    }

    // Whether the dry run's seek to the target landed past the begin time.
    bool landsPastTheStart(uint32_t ulTarget) const
    {
        for (const host::SeekLanding& seek : m_dry.seeks)
            if (seek.targetSeconds == ulTarget)
                return seek.code == 0 && seek.landedTenths.value_or(0) > 0;
        return false;
    }

    void check()
    {
        SCOPED_TRACE(m_target.name);
        if (!m_dry.opened()) {
            EXPECT_TRUE(has(m_open->events(10), "open_failed", "code", std::to_string(m_dry.openCode)))
                << m_dry.openReason;
            return;
        }
        // On unrelated clocks a real run's play time flips between them as
        // its blocks come: where a seek, backward play or a step gets depends
        // on the moment, and only the open and fast forward are compared.
        std::vector<std::vector<Event>> landed;
        for (const auto& seek : m_seeks)
            landed.push_back(seek->events(10));
        if (!m_unrelatedClocks)
            checkSeeks(landed);
        EXPECT_EQ(has(m_fast->events(m_fastSeconds + 10), "end"), m_dry.fastForward.reached);
        const std::vector<Event> backFromEnd =
            m_backFromEnd->events(m_fastSeconds + m_dry.backwardFromEnd.seconds + 10);
        if (m_dry.fastForward.reached && !m_unrelatedClocks) {
            EXPECT_EQ(beginningAfterEnd(backFromEnd), m_dry.backwardFromEnd.reached);
        }
        // A pause chosen within the first moments may come after the real run's end.
        const std::vector<Event> paused = m_pause->events(m_pauseLead + m_fastSeconds + 10);
        if (m_dry.pauseAfterFastForwardTried && m_pauseLead >= kShortestPauseLeadSeconds) {
            EXPECT_EQ(!has(paused, "end"), m_dry.pauseAfterFastForwardHolds);
        }
        // From the first seconds the host plays on for a moment before its
        // script steps, which may take a backward step off the beginning:
        // compared from a middle past them, where the seek to it lands past
        // the first PAT (a recording with one PAT lands every seek there).
        const std::vector<Event> stepped = m_step->events(m_dry.step.seconds + 10);
        const std::vector<Event> steppedBack = m_stepBack->events(m_dry.stepBack.seconds + 10);
        if (m_middle > 0 && !m_unrelatedClocks && landsPastTheStart(m_middle)) {
            EXPECT_EQ(has(stepped, "step_done", "direction", "forward"), m_dry.step.made) << m_dry.step.reason;
            EXPECT_EQ(has(steppedBack, "step_done", "direction", "backward"), m_dry.stepBack.made)
                << m_dry.stepBack.reason;
        }
        if (m_backFromMiddle && !m_unrelatedClocks) {
            const std::vector<Event> backFromMiddle = m_backFromMiddle->events(m_backSeconds + 10);
            EXPECT_EQ(has(backFromMiddle, "beginning"), m_dry.backwardFromMiddle.reached)
                << ::testing::PrintToString(hosttest::eventNames(backFromMiddle));
        }
    }

private:
    static std::string safeName(const std::string& name)
    {
        std::string safe;
        for (const char c : name)
            safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return safe;
    }

    std::unique_ptr<RealRun> start(const std::string& name, const std::vector<std::string>& args,
                                   const std::string& script)
    {
        return std::make_unique<RealRun>(m_dir, name, m_target.path, args, script);
    }

    void checkSeeks(const std::vector<std::vector<Event>>& landed)
    {
        for (size_t i = 0; i < m_dry.seeks.size(); ++i) {
            const host::SeekLanding& seek = m_dry.seeks[i];
            SCOPED_TRACE("seek to " + std::to_string(seek.targetSeconds));
            const auto event = std::find_if(landed[i].begin(), landed[i].end(), [](const Event& e) {
                return e.name == "jumped" || e.name == "seek_failed";
            });
            ASSERT_NE(event, landed[i].end());
            if (seek.code != 0) {
                EXPECT_EQ(event->name, "seek_failed");
                continue;
            }
            ASSERT_EQ(event->name, "jumped");
            EXPECT_EQ(std::lround(std::stod(event->fields.at("position")) * 10), seek.landedTenths.value_or(-1));
        }
    }

    Target m_target;
    std::string m_dir;
    host::DryRun m_dry;
    bool m_unrelatedClocks = false;
    double m_span = 0;
    uint32_t m_middle = 0;
    double m_fastSeconds = 0;
    double m_pauseLead = 0;
    double m_backSeconds = 0;
    std::vector<std::unique_ptr<RealRun>> m_seeks;
    std::unique_ptr<RealRun> m_open, m_fast, m_backFromEnd, m_pause, m_step, m_stepBack, m_backFromMiddle;
};

// A few files at a time: their real runs mostly wait for the clock.
void compareAll(const tsw::TempDir& dir, const std::vector<Target>& targets)
{
    constexpr size_t kAtOnce = 4;
    for (size_t first = 0; first < targets.size(); first += kAtOnce) {
        std::vector<std::unique_ptr<Comparison>> batch;
        for (size_t i = first; i < std::min(targets.size(), first + kAtOnce); ++i)
            batch.push_back(std::make_unique<Comparison>(dir, targets[i]));
        for (const auto& comparison : batch)
            comparison->check();
    }
}

TEST(DryRunAgreementTest, SamplesPlayAsTheDryRunSays)
{
    const std::vector<Target> targets = samples();
    if (targets.empty())
        GTEST_SKIP() << "the sample folder is absent";
    tsw::TempDir dir;
    compareAll(dir, targets);
}

TEST(DryRunAgreementTest, FixturesPlayAsTheDryRunSays)
{
    tsw::TempDir dir;
    tsw::ProgrammeRecipe clean;
    clean.packets = 2000;
    tsw::ProgrammeRecipe onePat = clean;
    onePat.psiInterval = 0;
    tsw::ProgrammeRecipe pcrApart = clean;
    pcrApart.pcrPid = 0x0200;
    compareAll(dir, {{"clean", dir.write("clean.ts", tsw::buildProgramme(clean).bytes)},
                     {"one PAT", dir.write("one_pat.ts", tsw::buildProgramme(onePat).bytes)},
                     {"PCR on its own PID", dir.write("pcr_pid.ts", tsw::buildProgramme(pcrApart).bytes)}});
}

}  // namespace
