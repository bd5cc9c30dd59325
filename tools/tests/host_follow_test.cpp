// ts_play --follow on a recording that a recorder is still writing, in real
// time and in chunks that cut packets: play behind the writer loses nothing,
// the total follows the file, "live" jumps to the newest key position, and
// the run ends once the file has stopped growing for --follow-idle.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dry_run.h"
#include "file_times.h"
#include "growing_writer.h"
#include "host_run.h"

namespace {

using hosttest::readFile;
using Clock = std::chrono::steady_clock;

constexpr double kIdleSeconds = 1;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class FollowTest : public ::testing::Test
{
protected:
    // A recording of that many seconds, its first fifth written when ts_play opens it.
    void record(double seconds)
    {
        std::string recording;
        ASSERT_FFMPEG_RECORDING(recording, hosttest::shortRecording(seconds));
        const std::string bytes = readFile(recording);
        m_final.assign(bytes.begin(), bytes.end());
        m_expected = hosttest::fromFirstPat(bytes);
        uint32_t code = 0;
        std::string reason;
        const auto times = host::openTimes(recording, code, reason);
        ASSERT_TRUE(times) << reason;
        m_finalTenths = host::spanTenths(*times);
        m_finalTotal = uint32_t(m_finalTenths / 10);
        const size_t openLength = m_final.size() / 5 / ts::kPacketSize * ts::kPacketSize;
        m_schedule = tsgrow::appendSchedule(m_final, openLength, tsgrow::oddChunkSizes());
    }

    // ts_play --follow on the file while the writer writes it; the events.
    std::vector<hosttest::Event> follow(const std::string& script)
    {
        const std::string commands = m_dir.file("commands.txt");
        std::ofstream(commands) << script;
        const std::string events = m_dir.file("events.jsonl");
        tsgrow::RealTimeWriter writer(m_path, m_final, m_schedule);
        m_writerStart = Clock::now();
        m_run = hosttest::runTsPlay({m_path, "--follow", "--follow-idle", "1", "-o", m_out, "--commands", commands,
                                     "--events", events, "--stats", m_stats});
        m_exitedAfterWriter = secondsBetween(m_writerStart, Clock::now()) - double(m_schedule.back().atMs) / 1000;
        return hosttest::readEvents(events);
    }

    // The seconds after the writer's last chunk, by an event's time.
    double afterWriter(const hosttest::Event& event) const
    {
        return std::stod(event.fields.at("t")) - double(m_schedule.back().atMs) / 1000;
    }

    tsw::TempDir m_dir;
    const std::string m_path = m_dir.file("recording.ts");
    const std::string m_out = m_dir.file("out.ts");
    const std::string m_stats = m_dir.file("stats.json");
    tsw::Bytes m_final;
    std::string m_expected;
    int64_t m_finalTenths = 0;
    uint32_t m_finalTotal = 0;
    std::vector<tsgrow::Append> m_schedule;
    Clock::time_point m_writerStart;
    tsmedia::CommandResult m_run;
    double m_exitedAfterWriter = 0;
};

TEST_F(FollowTest, PlayBehindTheWriterDeliversTheFinishedFile)
{
    record(4);
    if (HasFatalFailure() || IsSkipped())
        return;
    const auto events = follow("");
    ASSERT_EQ(m_run.exitStatus, 0) << m_run.err;
    EXPECT_TRUE(readFile(m_out) == m_expected)
        << "delivered " << readFile(m_out).size() << " bytes of " << m_expected.size();

    std::vector<uint32_t> totals;
    const hosttest::Event* lastTotal = nullptr;
    bool live = false;
    for (const auto& event : events) {
        live = live || event.name == "live";
        if (event.name == "opened" || event.name == "total") {
            totals.push_back(uint32_t(std::stoul(event.fields.at("total"))));
            lastTotal = &event;
        }
    }
    EXPECT_TRUE(live);
    ASSERT_GE(totals.size(), 3u) << "the total did not follow the writer";
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
    EXPECT_EQ(totals.back(), m_finalTotal);
    EXPECT_LE(afterWriter(*lastTotal), 1.0);
    EXPECT_EQ(hosttest::eventNames(events).back(), "end");
    EXPECT_LE(m_exitedAfterWriter, kIdleSeconds + 1);
    // The summary's total is the finished file's, to the tenth.
    const std::string stats = readFile(m_stats);
    const size_t total = stats.find("\"total\":");
    ASSERT_NE(total, std::string::npos) << stats;
    EXPECT_NEAR(std::stod(stats.substr(total + 8)), double(m_finalTenths) / 10, 0.15) << stats;
}

// Fast forward into the edge goes on at 1x; a pause and a jump back fall
// behind the writer, and "live" lands within a key interval (1 s) of the
// newest key position.
TEST_F(FollowTest, FastForwardPauseJumpBackAndLive)
{
    record(6);
    if (HasFatalFailure() || IsSkipped())
        return;
    const auto events = follow("wait 0.3\nspeed 16\nwait 1\npause\nwait 1.5\nplay\nseek 0\nwait 0.5\nlive\n");
    ASSERT_EQ(m_run.exitStatus, 0) << m_run.err;

    std::vector<std::string> names = hosttest::eventNames(events);
    const auto at = [&](const std::string& name, size_t from) {
        return size_t(std::find(names.begin() + std::ptrdiff_t(from), names.end(), name) - names.begin());
    };
    const size_t fastForward = at("speed", 0);
    ASSERT_LT(fastForward, names.size());
    EXPECT_EQ(events[fastForward].fields.at("speed"), "16x");
    const size_t caughtUp = at("live", fastForward);
    ASSERT_LT(caughtUp, names.size()) << "16x never reached the writer";
    EXPECT_LT(caughtUp, at("speed", fastForward + 1)) << "live after the pause, not at the edge";

    const size_t jumpBack = at("jumped", caughtUp);
    ASSERT_LT(jumpBack, names.size());
    EXPECT_EQ(events[jumpBack].fields.at("to"), "0");
    const size_t wentLive = at("jumped", jumpBack + 1);
    ASSERT_LT(wentLive, names.size()) << "live did not jump";
    uint32_t totalThen = 0;
    for (size_t i = 0; i < wentLive; ++i)
        if (names[i] == "opened" || names[i] == "total")
            totalThen = uint32_t(std::stoul(events[i].fields.at("total")));
    // The newest key position lies at most half a second (the PAT spacing)
    // before the end that the total truncates.
    EXPECT_GE(std::stod(events[wentLive].fields.at("position")), double(totalThen) - 1.5);
    EXPECT_LT(at("live", wentLive), names.size()) << "not live again after the jump";

    // From the landing on, the rest of the file went out whole.
    const std::string out = readFile(m_out);
    const size_t tail = std::min<size_t>(m_expected.size() / 8, out.size());
    EXPECT_TRUE(out.compare(out.size() - tail, tail, m_expected, m_expected.size() - tail, tail) == 0);
    EXPECT_LE(m_exitedAfterWriter, kIdleSeconds + 1);
}

}  // namespace
