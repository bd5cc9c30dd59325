// A speed change on the control thread racing the reading thread's frame
// transitions: every mode either thread sees is one the speed codes and the
// transitions give, never a mix of a new speed and the old one's requests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "ts_play_mode.h"

using namespace ts;

namespace {

constexpr int32_t kRounds = 100000;

// Normal speed and 16x alternate, so that a frame finished by the reading
// thread asks for a key position under 16x and must not under normal speed.
bool isModeOfTheRace(const PlayMode::Flags& mode)
{
    const bool bKnownSpeed = mode.ulSpeedCode == kSpeedNormal || mode.ulSpeedCode == kSpeedFastForward16x;
    return bKnownSpeed && mode.bForward && (!mode.bSeekKeyPos || mode.isKeyFrameSpeed());
}

TEST(PlayModeRace, SpeedChangesAndFrameEndsNeverMixTwoModes)
{
    PlayMode play;
    std::atomic<bool> bStarted{false};
    std::atomic<bool> bStop{false};
    std::atomic<int32_t> lMixedOnReading{0};
    std::thread reading([&] {
        int64_t dlFrameTime = 0;
        bStarted.store(true);
        while (!bStop.load()) {
            play.startKeyFrame(false);
            play.markFrame(dlFrameTime, dlFrameTime - 1);  // the frame begins
            ++dlFrameTime;
            play.markFrame(dlFrameTime, dlFrameTime - 1);  // the next PCR completes it
            if (!isModeOfTheRace(play.flags()))
                lMixedOnReading.fetch_add(1);
        }
    });
    while (!bStarted.load())
        std::this_thread::yield();
    int32_t lMixedOnControl = 0;
    for (int32_t lRound = 0; lRound < kRounds; ++lRound) {
        play.applySpeedRow(kSpeedCodes[lRound % 2 == 0 ? kSpeedNormal : kSpeedFastForward16x]);
        if (!isModeOfTheRace(play.flags()))
            ++lMixedOnControl;
    }
    bStop.store(true);
    reading.join();
    EXPECT_EQ(lMixedOnControl, 0);
    EXPECT_EQ(lMixedOnReading.load(), 0);
    EXPECT_TRUE(isModeOfTheRace(play.flags()));
}

}  // namespace
