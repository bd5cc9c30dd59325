// A recording still being written, played on the reading thread while the
// control thread polls the total and asks for jumps: the total the refresh
// grows is read without the lock, and every answer is one the file had.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "channel_driver.h"
#include "filter_fixture.h"
#include "virtual_time_writer.h"

using namespace ts;

namespace {

constexpr const char* kPath = "memory/growing-race.ts";

TEST(GrowingConcurrency, TheTotalGrowsUnderPollsAndJumps)
{
    fake::reset();
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 4000;  // 16 s
    const tsw::Bytes recording = tsw::buildProgramme(recipe).bytes;
    tsgrow::VirtualTimeWriter writer(
        kPath, recording, tsgrow::appendSchedule(recording, 500 * tsw::kPacketSize, tsgrow::oddChunkSizes()));
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), tsfix::kTestPort, "growing-race");
    ASSERT_EQ(driver.open(kPath), kOk);
    ASSERT_EQ(driver.speed(kSpeedNormal), kOk);

    std::atomic<bool> bDone{false};
    std::thread reader([&] {
        // Play at 1x until the writer has finished: the virtual clock moves with the waits.
        while (!writer.done()) {
            writer.catchUp();
            if (driver.read() == kEndOfFile)
                driver.speed(kSpeedNormal);
            std::this_thread::yield();  // room for the control thread's polls
        }
        bDone.store(true);
    });
    uint32_t ulLastTotal = 0;
    int32_t lPolls = 0;
    while (!bDone.load()) {
        const uint32_t ulTotal = driver.totalSeconds().value_or(0);
        EXPECT_GE(ulTotal, ulLastTotal) << "the total never shrinks";
        EXPECT_LE(ulTotal, 16u);
        ulLastTotal = ulTotal;
        if (++lPolls % 64 == 0) {
            EXPECT_NE(driver.jump(ulTotal), kErrJumpOutOfRange) << "the total is always within the range";
        }
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_GE(driver.totalSeconds().value_or(0), 14u) << "within a second of the finished recording's 15";
}

}  // namespace
