// The two host threads at once on a real recording: the reading thread plays
// while the control thread asks for progress, jumps and changes the speed in a
// tight loop. Every answer must be one the calls document, nothing may
// deadlock, and the whole must be clean under ThreadSanitizer.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "playback_fixture.h"

using namespace ts;
using namespace std::chrono_literals;

namespace {

constexpr auto kPlayFor = 2s;
// Far beyond the play time and the longest pacing sleep a mode can ask for.
constexpr auto kDeadlockAfter = 60s;

// Ends the process when the test has not finished in time: a deadlocked test
// would otherwise hang the whole run.
class Watchdog
{
public:
    Watchdog()
        : m_thread([this] {
              const auto deadline = std::chrono::steady_clock::now() + kDeadlockAfter;
              while (!m_bDone && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(10ms);
              if (!m_bDone) {
                  std::fprintf(stderr, "the filter's threads did not finish: deadlock\n");
                  std::_Exit(EXIT_FAILURE);
              }
          })
    {}
    ~Watchdog()
    {
        m_bDone = true;
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

// Results that were not among the allowed ones, with how often each came.
using Strays = std::map<std::string, int32_t>;

void note(Strays& strays, const char* pszCall, uint32_t ulResult, const std::set<uint32_t>& allowed)
{
    if (allowed.count(ulResult) == 0)
        ++strays[std::string(pszCall) + " " + std::to_string(ulResult)];
}

class PlaybackConcurrency : public tsfix::PlatformTest
{
};

TEST_F(PlaybackConcurrency, ControlCallsWhilePlayingGetDocumentedAnswers)
{
    std::string strPath;
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 6.0;
    recipe.gop = 25;
    ASSERT_FFMPEG_RECORDING(strPath, recipe);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "concurrency");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    filter.setFilePath(strPath, 0);
    ASSERT_EQ(filter.openDestSource(), kOk);
    std::string strTotal;
    ASSERT_EQ(filter.getTotalTime(strTotal), kOk);
    const int32_t lTotalSeconds = std::atoi(strTotal.c_str());
    ASSERT_GT(lTotalSeconds, 3);

    // Real sleeps, so that the pacing and the pauses let the threads interleave.
    fake::setRealSleep(true);
    Watchdog watchdog;
    std::atomic<bool> bStop{false};

    Strays readStrays;
    int32_t lDelivered = 0;
    std::thread reader([&] {
        while (!bStop) {
            const uint32_t ulResult = driver.read();
            note(readStrays, "readDataPacket", ulResult, {kOk, kPaused, kPacingWait, kEndOfFile, kBeginOfFile});
            lDelivered += ulResult == kOk ? 1 : 0;
        }
    });

    Strays controlStrays;
    int32_t lCalls = 0;
    const auto end = std::chrono::steady_clock::now() + kPlayFor;
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i, ++lCalls) {
        std::string strSeconds;
        const uint32_t ulProgress = filter.getCurPlayTime(strSeconds);
        note(controlStrays, "getCurPlayTime", ulProgress, {kOk, kErrJumpPending});
        if (ulProgress == kOk && std::atoi(strSeconds.c_str()) > lTotalSeconds)
            ++controlStrays["getCurPlayTime past the total: " + strSeconds];
        std::string strTotalNow;
        note(controlStrays, "getTotalTime", filter.getTotalTime(strTotalNow), {kOk});
        if (strTotalNow != strTotal)
            ++controlStrays["getTotalTime changed: " + strTotalNow];
        if (i % 8 == 0) {
            // Every second of the file, and one past its end.
            const uint32_t ulJumpTo = i / 8 % uint32_t(lTotalSeconds + 2);
            note(controlStrays, "jumpByTime", filter.jumpByTime(std::to_string(ulJumpTo)),
                 {kOk, kErrJumpPending, kErrJumpOutOfRange});
        }
        note(controlStrays, "isReadEnd", uint32_t(filter.isReadEnd()), {0, 1});
        note(controlStrays, "isReadBegin", uint32_t(filter.isReadBegin()), {0, 1});
        // Every speed code, and the first two invalid ones.
        const uint32_t ulCode = i % (ts::kHighestSpeedCode + 3);
        note(controlStrays, "setReadSpeed", filter.setReadSpeed(ulCode),
             {ulCode <= ts::kHighestSpeedCode ? kOk : kErrInvalidParam});
        if (i % 512 == 0)
            fake::clearLog();  // keeps the recorder's memory bounded
        std::this_thread::yield();
    }
    bStop = true;
    reader.join();

    EXPECT_TRUE(readStrays.empty()) << ::testing::PrintToString(readStrays);
    EXPECT_TRUE(controlStrays.empty()) << ::testing::PrintToString(controlStrays);
    EXPECT_GT(lDelivered, 0) << "the reading thread delivered nothing";
    EXPECT_GT(lCalls, 100) << "the control thread hardly ran";

    // Left alone afterwards, the filter plays normally from where it stands.
    fake::setRealSleep(false);
    ASSERT_EQ(filter.setReadSpeed(ts::kSpeedNormal), kOk);
    driver.read();  // carries out a jump the loop left pending
    ASSERT_EQ(filter.setReadSpeed(ts::kSpeedNormal), kOk);
    ASSERT_EQ(filter.jumpByTime("3"), kOk);
    ASSERT_EQ(tsplay::readPaced(driver), kOk);
    EXPECT_NEAR(double(testView(filter).state().curTime), 3000.0, 500.0);
    std::string strSeconds;
    ASSERT_EQ(filter.getCurPlayTime(strSeconds), kOk);
    EXPECT_EQ(strSeconds, std::to_string(testView(filter).state().curTime / 1000));
}

}  // namespace
