// The host's play state of one channel on its own: no plug-in, no threads.
#include <gtest/gtest.h>

#include <vector>

#include "channel_play_state.h"

namespace {

using host::ChannelPlayState;

// Each control call returns a sequence number higher than the one before. callStart() gives the
// latest number together with the mode, while jumpSeq() keeps the number of the jump even after a
// later speed change.
TEST(ChannelPlayState, ControlCallsAreCountedAndSetTheMode)
{
    ChannelPlayState play;
    EXPECT_EQ(play.callStart().mode, ts::kSpeedNormal);
    const uint64_t jumpSeq = play.askJump(40);
    const uint64_t speedSeq = play.askSpeed(ts::kSpeedForward2x);
    EXPECT_LT(jumpSeq, speedSeq);
    EXPECT_EQ(play.callStart().seq, speedSeq);
    EXPECT_EQ(play.callStart().mode, ts::kSpeedForward2x);
    EXPECT_EQ(play.jumpSeq(), jumpSeq);
    EXPECT_TRUE(play.jumpAwaited()) << "a speed change leaves the jump awaited";
}

// Play behind a writer is live from the edge until the user moves it away:
// 1x, chosen again at every catch-up, keeps it; a jump or another speed ends it.
TEST(ChannelPlayState, LiveLastsFromTheEdgeUntilAJumpOrAnotherSpeed)
{
    ChannelPlayState play;
    EXPECT_FALSE(play.live());
    EXPECT_TRUE(play.reachLiveEdge());
    EXPECT_FALSE(play.reachLiveEdge()) << "the next catch-up is no new arrival";
    play.askSpeed(ts::kSpeedNormal);
    EXPECT_TRUE(play.live());
    play.askSpeed(ts::kSpeedPause);
    EXPECT_FALSE(play.live());
    // The pause ended live play, so this catch-up is a new arrival. It also makes the channel live
    // again, which gives the jump below something to end.
    EXPECT_TRUE(play.reachLiveEdge());
    play.askJump(0);
    EXPECT_FALSE(play.live());

    // Reaching the edge above left nothing to take. The notice exists only once reportLiveSpeed()
    // has raised it, and taking it clears it.
    EXPECT_FALSE(play.takeLiveSpeedChosen());
    play.reportLiveSpeed();
    EXPECT_TRUE(play.takeLiveSpeedChosen());
    EXPECT_FALSE(play.takeLiveSpeedChosen());
}

// Landing hands back the target and ends the wait in one go, so a second landing finds nothing. A
// jump refused at once also stops being awaited, but it is counted and has no target left to land.
TEST(ChannelPlayState, AJumpLandsOnceWithItsTarget)
{
    ChannelPlayState play;
    EXPECT_FALSE(play.landJump()) << "no jump asked for";
    play.askJump(12);
    EXPECT_EQ(play.landJump(), 12u);
    EXPECT_FALSE(play.jumpAwaited());
    EXPECT_FALSE(play.landJump());

    play.askJump(30);
    play.jumpRefusedAtOnce();
    EXPECT_FALSE(play.jumpAwaited());
    EXPECT_FALSE(play.landJump());
    EXPECT_EQ(play.jumpsRefused(), 1u);
}

// Where a failed jump leaves the position, and what the control thread is told.
TEST(ChannelPlayState, AFailedJumpMovesThePositionOnlyToAnEnd)
{
    // The two positions differ from each other, from 0 and from the jump's target of 25, so the
    // result shows which of them was chosen.
    constexpr int64_t kBefore = 55;
    constexpr int64_t kEnd = 300;
    struct Case
    {
        uint32_t code;
        bool paused;
        int64_t position;
    };
    // Running into the end puts the position at the end passed in, and running into the beginning
    // puts it at 0. The other two codes leave it at 55. The paused flag varies across the cases to
    // show that it is handed on as given.
    for (const Case& c : std::vector<Case>{{ts::kEndOfFile, true, kEnd},
                                           {ts::kBeginOfFile, false, 0},
                                           {ts::kErrSearchOrClockFailed, true, kBefore},
                                           {ts::kErrReadFailed, false, kBefore}}) {
        SCOPED_TRACE(c.code);
        ChannelPlayState play;
        play.setPosition(kBefore);
        // The step is asked for before the jump so that the checks below also show that no step is
        // awaited after the failure.
        play.askSpeed(ts::kSpeedStepForward);
        play.askJump(25);
        // A failure is handled in two stages. This call settles the position, but the jump stays
        // awaited and there is nothing to take until reportSeekFailure() below.
        play.jumpFailedWith(c.code, kEnd);
        EXPECT_EQ(play.positionTenths(), c.position);
        EXPECT_FALSE(play.stepAwaited());
        EXPECT_TRUE(play.jumpAwaited()) << "over only once reported";
        EXPECT_FALSE(play.takeSeekFailure());

        play.reportSeekFailure(c.code, c.paused);
        EXPECT_FALSE(play.jumpAwaited());
        const auto failure = play.takeSeekFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->target, 25u);
        EXPECT_EQ(failure->code, c.code);
        EXPECT_EQ(failure->paused, c.paused);
        EXPECT_FALSE(play.takeSeekFailure()) << "taken once";
    }
}

// The delivered-through mark belongs to a single jump. A block noted while no jump is awaited does
// not count, the next askJump() starts with the mark unset, and a block after the landing does not
// set it again.
TEST(ChannelPlayState, AJumpDeliversThroughOnlyAfterABlockOfItsOwn)
{
    ChannelPlayState play;
    play.noteDeliveryAfterJump();
    EXPECT_FALSE(play.jumpDeliveredThrough()) << "no jump awaited";
    play.askJump(5);
    EXPECT_FALSE(play.jumpDeliveredThrough());
    play.noteDeliveryAfterJump();
    EXPECT_TRUE(play.jumpDeliveredThrough());
    play.askJump(9);
    EXPECT_FALSE(play.jumpDeliveredThrough()) << "the block was the earlier jump's";
    play.landJump();
    play.noteDeliveryAfterJump();
    EXPECT_FALSE(play.jumpDeliveredThrough()) << "landed";
}

// A forward step ends at the first pause after a block of a read call that
// started once the step was asked for.
TEST(ChannelPlayState, AForwardStepEndsAtThePauseAfterItsBlocks)
{
    struct Read
    {
        uint32_t code;
        bool startedBeforeStep;
    };
    struct Case
    {
        const char* name;
        std::vector<Read> reads;
        // An index into reads. In the second case the block at 0 counts, the wait at 1 changes
        // nothing, the pause at 3 ends the step, and the pause at 4 finds no step left to end.
        int endsAt;  // the read whose result ends the step, -1 for none
    };
    const Read block{ts::kOk, false};
    const Read pause{ts::kPaused, false};
    const Read wait{ts::kPacingWait, false};
    for (const Case& c : std::vector<Case>{
             {"a block then the pause", {block, pause}, 1},
             {"blocks and waits then the pause", {block, wait, block, pause, pause}, 3},
             {"the pause before any block", {pause, block, pause}, 2},
             {"only the blocks of an earlier call", {{ts::kOk, true}, pause}, -1},
             {"blocks and no pause", {block, block}, -1},
         }) {
        SCOPED_TRACE(c.name);
        ChannelPlayState play;
        // The number in force before the step stands for a read call that was already under way
        // when the step was asked for. A block carrying it does not count, so the pause after it
        // does not end the step either.
        const uint64_t before = play.controlSeq();
        const uint64_t step = play.askSpeed(ts::kSpeedStepForward);
        int endedAt = -1;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const Read& read = c.reads[i];
            // The reads go on after the step has ended, so that a second ending would be caught by
            // the check inside.
            if (play.forwardStepRead(read.code, read.startedBeforeStep ? before : step)) {
                EXPECT_EQ(endedAt, -1) << "ended twice";
                endedAt = int(i);
            }
        }
        EXPECT_EQ(endedAt, c.endsAt);
        EXPECT_EQ(play.stepAwaited(), c.endsAt < 0);
    }
}

// A forward step ends through the results of reads and a backward step through endBackwardStep(),
// and neither way ends the other kind. A refusal or a new speed can also end a step.
TEST(ChannelPlayState, EachStepEndsItsOwnWay)
{
    ChannelPlayState play;
    const uint64_t back = play.askSpeed(ts::kSpeedStepBackward);
    EXPECT_FALSE(play.forwardStepRead(ts::kOk, back));
    EXPECT_FALSE(play.forwardStepRead(ts::kPaused, back)) << "a backward step ends by the callback";
    EXPECT_TRUE(play.endBackwardStep());
    EXPECT_FALSE(play.endBackwardStep()) << "once";

    const uint64_t forward = play.askSpeed(ts::kSpeedStepForward);
    EXPECT_FALSE(play.endBackwardStep()) << "the callback does not end a forward step";
    EXPECT_TRUE(play.stepAwaited());
    // A refusal carries the number of the call it answers. One lower than the step's own number
    // belongs to an earlier call, so the step goes on waiting.
    play.speedRefused(forward - 1);
    EXPECT_TRUE(play.stepAwaited()) << "an earlier call's refusal";
    play.speedRefused(forward);
    EXPECT_FALSE(play.stepAwaited());

    play.askSpeed(ts::kSpeedStepForward);
    play.askSpeed(ts::kSpeedNormal);
    EXPECT_FALSE(play.stepAwaited()) << "a new speed ends the step";
}

// What clears an awaited step, and what each end reports.
TEST(ChannelPlayState, TheEndsClearTheStepAndReportOnce)
{
    ChannelPlayState play;
    play.askSpeed(ts::kSpeedStepForward);
    EXPECT_TRUE(play.reachEnd());
    EXPECT_FALSE(play.stepAwaited());
    EXPECT_FALSE(play.reachEnd()) << "kept open at the end: one report";
    // A delivered block makes the end reportable again. Without one, further reads at the end of a
    // file kept open stay silent.
    play.blockDelivered();
    EXPECT_TRUE(play.reachEnd()) << "a delivery in between";
    EXPECT_FALSE(play.reachEnd());

    // A position other than 0, so that the move to the beginning shows.
    play.setPosition(120);
    play.askSpeed(ts::kSpeedStepBackward);
    // Reaching the beginning moves the position, clears the step and makes the end reportable
    // again at once. The notice for takeBeginningReached() waits for reportBeginning().
    play.reachBeginning();
    EXPECT_EQ(play.positionTenths(), 0);
    EXPECT_FALSE(play.stepAwaited());
    EXPECT_TRUE(play.reachEnd()) << "the beginning counts as leaving the end";
    EXPECT_FALSE(play.takeBeginningReached()) << "not before it is reported";
    play.reportBeginning();
    EXPECT_TRUE(play.takeBeginningReached());
    EXPECT_FALSE(play.takeBeginningReached());
}

// A refusal pauses the filter only when no control call came after the refused one.
TEST(ChannelPlayState, ARefusalPausesOnlyTheLatestCall)
{
    ChannelPlayState play;
    const uint64_t refused = play.askSpeed(ts::kSpeedFastForward16x);
    // This later call makes the refused number out of date, so the refusal must not override the
    // speed chosen since.
    play.askSpeed(ts::kSpeedNormal);
    EXPECT_FALSE(play.pauseIfLatest(refused));
    EXPECT_EQ(play.mode(), ts::kSpeedNormal);

    const uint64_t latest = play.askSpeed(ts::kSpeedStepBackward);
    // The question comes before refuse(), which records the number. After that a refusal of the
    // same call is no longer new, while one with the next number is.
    EXPECT_TRUE(play.refusalIsNew(latest));
    EXPECT_TRUE(play.pauseIfLatest(latest));
    EXPECT_EQ(play.mode(), ts::kSpeedPause);
    play.refuse(latest);
    EXPECT_FALSE(play.stepAwaited());
    EXPECT_FALSE(play.refusalIsNew(latest)) << "calls under way fail the same way";
    EXPECT_TRUE(play.refusalIsNew(latest + 1));
    EXPECT_FALSE(play.takeRefusal()) << "not before it is reported";
    // The code can be taken only after this report, and only once, as with the other notices.
    play.reportRefusal(ts::kErrSearchOrClockFailed);
    EXPECT_EQ(play.takeRefusal(), ts::kErrSearchOrClockFailed);
    EXPECT_FALSE(play.takeRefusal());
}

}  // namespace
