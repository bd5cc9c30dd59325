// Speed changes on the control thread racing the reading thread: a read call
// never sees the new speed or direction against the anchor of the old one,
// so it neither oversleeps nor trips the pacing's clock check.

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "trick_play_support.h"

using namespace ts;

namespace {

const std::string kPath = "memory/race.ts";

// A programme of the given length with a PCR every ten packets.
tsw::Bytes programmeOf(int64_t dlSeconds, int64_t dlPcrStepMs)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = size_t(dlSeconds * 1000 / dlPcrStepMs * 10);
    recipe.pcrStepMs = dlPcrStepMs;
    return tsw::buildProgramme(recipe).bytes;
}

// Runs read calls on a thread of its own until told to stop, counting them.
// On the virtual clock the waits cost nothing, so a thread left alone would
// race to the end of the file: it stops by itself after a bounded number of
// calls.
class ReadingThread
{
public:
    static constexpr int32_t kMaxCalls = 200;

    explicit ReadingThread(tsdriver::ChannelDriver& driver)
        : m_thread([this, &driver] {
              while (!m_bStop.load() && m_lCalls.load() < kMaxCalls) {
                  m_results.push_back(trickplay::readOnce(driver).result);
                  m_lCalls.fetch_add(1);
              }
          })
    {}

    void waitForCalls(int32_t lCalls) const
    {
        while (m_lCalls.load() < lCalls)
            std::this_thread::yield();
    }

    std::vector<uint32_t> stop()
    {
        m_bStop.store(true);
        m_thread.join();
        return m_results;
    }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_lCalls{0};
    std::vector<uint32_t> m_results;
    std::thread m_thread;
};

class SpeedRace : public tsfix::PlatformTest
{
};

TEST_F(SpeedRace, SwitchBetweenNormalAndQuarterSpeedNeverSleepsPastFourPcrIntervals)
{
    constexpr int64_t kPcrStepMs = 100;
    fake::addMemoryFile(kPath, programmeOf(120, kPcrStepMs));
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, trickplay::kTrickPlayName);
    ASSERT_EQ(trickplay::openServed(driver, kPath), kOk);
    std::mt19937 random(20240611);

    // At play time 60 s, from normal speed to a quarter and back: either way a
    // block is at most four PCR intervals of play time away at a quarter speed.
    for (int round = 0; round < 200; ++round) {
        const bool bSlowDown = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(driver.media().setReadSpeed(bSlowDown ? ts::kSpeedNormal : ts::kSpeedForwardQuarter), kOk);
        ASSERT_EQ(driver.media().jumpByTime("60"), kOk);
        ASSERT_EQ(trickplay::nextBlock(driver).result, kOk);
        const size_t sleepMark = fake::sleeps().size();

        ReadingThread reader(driver);
        reader.waitForCalls(int32_t(random() % 12));
        EXPECT_EQ(driver.media().setReadSpeed(bSlowDown ? ts::kSpeedForwardQuarter : ts::kSpeedNormal), kOk);
        reader.waitForCalls(40);
        const std::vector<uint32_t> results = reader.stop();

        const std::vector<uint32_t> sleeps = fake::sleeps();
        for (size_t i = sleepMark; i < sleeps.size(); ++i)
            ASSERT_LE(sleeps[i], uint32_t(4 * kPcrStepMs)) << "sleep " << i - sleepMark;
        for (const uint32_t result : results)
            ASSERT_TRUE(result == kOk || result == kPacingWait) << result;
        fake::clearLog();
    }
}

TEST_F(SpeedRace, CyclingEveryCodeNeverTripsTheClockCheck)
{
    // Play times past the 200 s that the clock check allows between a backward
    // origin and the position.
    fake::addMemoryFile(kPath, programmeOf(300, 1000));
    std::mt19937 random(20240612);

    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, trickplay::kTrickPlayName);
        ASSERT_EQ(trickplay::openServed(driver, kPath), kOk);
        ASSERT_EQ(driver.media().jumpByTime("250"), kOk);
        ASSERT_EQ(trickplay::nextBlock(driver).result, kOk);

        ReadingThread reader(driver);
        constexpr uint32_t kSpeedCodes = kHighestSpeedCode + 1;
        for (uint32_t code = uint32_t(random() % kSpeedCodes), n = 0; n < 3 * kSpeedCodes;
             code = (code + 1) % kSpeedCodes, ++n) {
            reader.waitForCalls(int32_t(n + random() % 3));
            EXPECT_EQ(driver.media().setReadSpeed(code), kOk);
        }
        const std::vector<uint32_t> results = reader.stop();

        for (const uint32_t result : results)
            ASSERT_NE(result, kErrSearchOrClockFailed);
        ASSERT_TRUE(fake::logLinesContaining("The system time is error").empty())
            << fake::logLinesContaining("The system time is error").front().message;
        fake::clearLog();
    }
}

}  // namespace
