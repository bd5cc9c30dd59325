// The play mode's transitions as plain values, without a filter: each case
// starts from a mode, makes one transition and compares every member after it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "play_mode_state.h"
#include "ts_play_mode.h"

using namespace ts;

namespace {

using Mode = PlayModeState;

// Modes the cases start from.
Mode backward16xFrame()
{
    // Members not set here keep the defaults of PlayModeState. A case that starts from this mode
    // therefore has no key position due until its transition asks for one.
    Mode m;
    m.speed = kSpeedCodes[kSpeedFastForward16x].thousandths;
    m.forward = false;
    m.outputOneFrame = true;
    m.oneFrameTime = 400;
    m.backKeyPos = 9400;
    return m;
}

// Takes the mode by value, so the change edits a copy and the shared start modes stay as they are
// for later cases. Calls can build on a result, as still does on playing.
Mode with(Mode m, const std::function<void(Mode&)>& change)
{
    change(m);
    return m;
}

// One row of the table: before is loaded into a fresh PlayMode, transition runs on it, and the
// state read back must equal after.
struct TransitionCase
{
    const char* name;
    Mode before;
    // Returns nothing, so an answer such as that of finishFrameAtFileEnd is not checked by the
    // table, only the state left behind.
    std::function<void(PlayMode&)> transition;
    // The complete expected state, not just the changed members: a transition that also touches
    // something else fails its case.
    Mode after;
};

TEST(PlayModeTest, EachTransitionLeavesTheModeItNames)
{
    Mode playing;
    playing.speed = kThousandthsAtNormalSpeed;
    playing.forward = true;
    // Differs from playing in speed alone. The direction stays forward, which matters because a
    // still mode behaves differently backwards.
    const Mode still = with(playing, [](Mode& m) {
        m.speed = 0;
    });
    const Mode backFrame = backward16xFrame();
    // This row and the pause row are captured by reference in the lambdas below, so they have to
    // be declared ahead of the table and outlive its loop.
    const SpeedCodeRow& stepBack = kSpeedCodes[kSpeedStepBackward];
    const SpeedCodeRow& pause = kSpeedCodes[kSpeedPause];
    const TransitionCase cases[] = {
        {"a step row ends the frame under way and asks for the key position", backFrame,
         [&](PlayMode& p) {
             // Speed 0 alone would look like a pause; the step request sets the two apart. The old
             // frame's time and its position 9400 are both reset to -1, so the step starts without
             // them.
             p.applySpeedRow(stepBack);
         },
         with(backFrame,
              [](Mode& m) {
                  m.speed = 0;
                  m.outputOneFrame = false;
                  m.oneFrameTime = -1;
                  m.stepRequested = true;
                  m.keyPositionDue = true;
                  m.backKeyPos = -1;
              })},
        {"a pause row keeps the direction and lets the frame finish", backFrame,
         [&](PlayMode& p) {
             // Unlike the step row, this leaves outputOneFrame set and makes no request. Only the
             // speed, the recorded frame time and the backward position change.
             p.applySpeedRow(pause);
         },
         with(backFrame,
              [](Mode& m) {
                  m.speed = 0;
                  m.oneFrameTime = -1;
                  m.backKeyPos = -1;
              })},
        {"the frame's first PCR",
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
              }),
         [](PlayMode& p) {
             // The times differ, 40 against -1, yet the frame does not end: no time was recorded
             // for it so far, so this PCR only becomes its oneFrameTime.
             p.markFrame(40, -1);
         },
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
                  m.oneFrameTime = 40;
              })},
        {"the same PCR again", backFrame,
         [](PlayMode& p) {
             // Both arguments are 400, so no time has passed since the last PCR and the frame
             // recorded at 400 stays under way.
             p.markFrame(400, 400);
         },
         backFrame},
        {"a new PCR ends a key-frame mode's frame and asks for the next", backFrame,
         [](PlayMode& p) {
             // 440 differs from the 400 before it and the frame already has its time, so it is
             // complete. The next key position falls due because 16x is a key-frame speed;
             // backKeyPos stays at 9400.
             p.markFrame(440, 400);
         },
         with(backFrame,
              [](Mode& m) {
                  m.outputOneFrame = false;
                  m.oneFrameTime = -1;
                  m.keyPositionDue = true;
              })},
        {"a new PCR ends a jump's frame at 4x without a move",
         with(playing,
              [](Mode& m) {
                  m.speed = 4000;
                  m.outputOneFrame = true;
                  // Zero is a real recorded time, not a mark for none: the PCR at 40 must end this
                  // frame just as it would one recorded at 400.
                  m.oneFrameTime = 0;
              }),
         [](PlayMode& p) {
             p.markFrame(40, 0);
         },
         with(playing,
              [](Mode& m) {
                  m.speed = 4000;
              })},
        {"a new PCR ends a step",
         with(still,
              [](Mode& m) {
                  m.stepRequested = true;
              }),
         [](PlayMode& p) {
             // A step has no outputOneFrame here; the change from 40 to 80 alone clears the
             // request, and the mode is plainly still again.
             p.markFrame(80, 40);
         },
         still},
        {"the PCR of the last frame does not",
         with(still,
              [](Mode& m) {
                  m.stepRequested = true;
              }),
         [](PlayMode& p) {
             p.markFrame(40, 40);
         },
         with(still,
              [](Mode& m) {
                  m.stepRequested = true;
              })},
        {"the end completes a backward frame", backFrame,
         [](PlayMode& p) {
             // Leaves the same state as a new PCR at 440 would, without needing a later PCR to
             // complete the frame.
             p.finishFrameAtFileEnd();
         },
         with(backFrame,
              [](Mode& m) {
                  m.outputOneFrame = false;
                  m.oneFrameTime = -1;
                  m.keyPositionDue = true;
              })},
        {"but no forward one",
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
              }),
         [](PlayMode& p) {
             // Going forward, the frame stays under way and no key position is requested.
             p.finishFrameAtFileEnd();
         },
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
              })},
        {"a jump while still shows one frame",
         with(still,
              [](Mode& m) {
                  m.stepRequested = true;
                  m.stepNotifyDue = true;
                  m.oneFrameTime = 7;
                  m.backKeyPos = 188;
              }),
         [](PlayMode& p) {
             // The step's request, its due notice, the recorded time 7 and the position 188 all
             // go. A single frame is asked for instead, so that a paused picture still shows where
             // the jump landed.
             p.supersedeStep();
         },
         with(still,
              [](Mode& m) {
                  m.outputOneFrame = true;
              })},
        {"a jump while playing does not",
         with(playing,
              [](Mode& m) {
                  m.stepNotifyDue = true;
              }),
         [](PlayMode& p) {
             // The due notice is dropped here too, but no single frame is asked for, since
             // playback goes on by itself.
             p.supersedeStep();
         },
         playing},
        {"the end pauses", backFrame,
         [](PlayMode& p) {
             // Stricter than a pause row: the frame under way is dropped as well. The backward
             // position 9400 survives, however, where a pause row resets it.
             p.pauseAtEnd();
         },
         with(backFrame,
              [](Mode& m) {
                  m.speed = 0;
                  m.outputOneFrame = false;
                  m.oneFrameTime = -1;
                  m.readEnd = true;
              })},
        {"the beginning pauses",
         with(playing,
              [](Mode& m) {
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             // The pending key position request must go with the speed, or the paused mode would
             // still have a move to carry out.
             p.pauseAtBeginning();
         },
         with(still,
              [](Mode& m) {
                  m.readBegin = true;
              })},
        {"a block clears both ends",
         with(playing,
              [](Mode& m) {
                  m.readEnd = true;
                  m.readBegin = true;
              }),
         [](PlayMode& p) {
             p.clearEnds();
         },
         playing},
        {"a close forgets the backward frame too",
         with(backFrame,
              [](Mode& m) {
                  m.readEnd = true;
              }),
         [](PlayMode& p) {
             // Only what belongs to the file goes: the end mark and the backward position. Speed,
             // direction and the frame under way at 400 remain.
             p.forgetFile();
         },
         with(backFrame,
              [](Mode& m) {
                  m.backKeyPos = -1;
              })},
        {"a forward move starts a frame",
         with(playing,
              [](Mode& m) {
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             // Starting the frame also answers the request, so keyPositionDue is cleared in the
             // same transition.
             p.startKeyFrame(false);
         },
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
              })},
        {"a forward move to a key picture waits for it whole",
         with(playing,
              [](Mode& m) {
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             p.startKeyFrame(true);
         },
         with(playing,
              [](Mode& m) {
                  m.outputOneFrame = true;
                  m.keyPictureDue = true;
              })},
        {"a new PCR leaves the frame under way while its key picture is due",
         with(backFrame,
              [](Mode& m) {
                  m.keyPictureDue = true;
              }),
         [](PlayMode& p) {
             // The same call ended the frame in an earlier case. With a key picture due, it only
             // notes in frameTimeChanged that the time moved on, and oneFrameTime stays at 400.
             p.markFrame(440, 400);
         },
         with(backFrame,
              [](Mode& m) {
                  m.keyPictureDue = true;
                  m.frameTimeChanged = true;
              })},
        {"the frame from a key picture ends where a picture ends",
         with(backFrame,
              [](Mode& m) {
                  m.keyPictureDue = true;
                  m.frameTimeChanged = true;
              }),
         [](PlayMode& p) {
             // Here the frame ends without a PCR argument. Both key picture marks must be cleared
             // along with it, so that they cannot hold back the next frame.
             p.finishOneFrame();
         },
         with(backFrame,
              [](Mode& m) {
                  m.outputOneFrame = false;
                  m.oneFrameTime = -1;
                  m.keyPositionDue = true;
              })},
        {"a speed row drops the key picture awaited",
         with(backFrame,
              [](Mode& m) {
                  m.keyPictureDue = true;
                  m.frameTimeChanged = true;
              }),
         [&](PlayMode& p) {
             // The frame itself stays under way, as with any pause row, but it no longer waits for
             // a whole key picture.
             p.applySpeedRow(pause);
         },
         with(backFrame,
              [](Mode& m) {
                  m.speed = 0;
                  m.oneFrameTime = -1;
                  m.backKeyPos = -1;
              })},
        {"a backward move starts a frame at its PAT",
         with(backFrame,
              [](Mode& m) {
                  m.outputOneFrame = false;
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             // Sets the frame under way, answers the request and replaces position 9400 with 1880.
             // The recorded time 400 is left alone.
             p.startBackwardFrame(1880, false);
         },
         with(backFrame,
              [](Mode& m) {
                  m.backKeyPos = 1880;
              })},
        {"a backward step found its GOP",
         with(still,
              [](Mode& m) {
                  m.forward = false;
                  m.stepRequested = true;
                  m.keyPositionDue = true;
                  m.readEnd = true;
              }),
         [](PlayMode& p) {
             // The request turns into a notice that is due, and the end mark is cleared because
             // the position has moved back from the end.
             p.startBackwardStep();
         },
         with(still,
              [](Mode& m) {
                  m.forward = false;
                  m.stepNotifyDue = true;
              })},
        {"a failed forward move drops the request",
         with(playing,
              [](Mode& m) {
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             // Only the request is dropped; speed and direction stay, so playback continues from
             // where it is.
             p.dropForwardMove();
         },
         playing},
        {"a failed backward step drops the step",
         with(still,
              [](Mode& m) {
                  m.stepRequested = true;
                  m.keyPositionDue = true;
              }),
         [](PlayMode& p) {
             // Both the step and its key position request go, which leaves a plain still mode and
             // no notice due.
             p.dropBackwardStep();
         },
         still},
    };
    for (const TransitionCase& c : cases) {
        // A new object for each case, so no state carries over from one transition to the next.
        PlayMode play;
        loadPlayMode(play, c.before);
        c.transition(play);
        EXPECT_EQ(playModeStateOf(play), c.after) << c.name;
    }
}

TEST(PlayModeTest, QueriesAndTheOneShotStepNotice)
{
    PlayMode play;
    EXPECT_FALSE(play.isPaused());
    play.stop();
    EXPECT_TRUE(play.isPaused());
    // A copy of the flags: setting the notice on it changes nothing in play until assign puts it
    // back.
    PlayMode::Flags notifying = play.flags();
    notifying.bStepNotify = true;
    play.assign(notifying, -1, -1);
    EXPECT_FALSE(play.isPaused()) << "a step callback still due";
    // Taking the notice also clears it, which is why the second call answers false and the mode
    // counts as paused from then on.
    EXPECT_TRUE(play.takeStepNotify());
    EXPECT_FALSE(play.takeStepNotify()) << "only once";
    EXPECT_TRUE(play.isPaused());

    // Which frames ask for the next key position once out: those of the
    // key-frame speeds, and backwards also those of a still mode.
    const std::vector<std::tuple<uint32_t, bool, bool>> modes = {
        {kSpeedForward4x, true, false},       {kSpeedFastForward8x, true, true}, {kSpeedFastForward16x, true, true},
        {kSpeedBackwardQuarter, false, true}, {kSpeedPause, false, true},        {kSpeedPause, true, false},
        {kSpeedStepForward, true, false},
    };
    // Speed and direction decide together: pause gives true backwards but false forwards, and
    // quarter speed backwards gives true although 4x forwards does not.
    for (const auto& [code, forward, keyFrames] : modes) {
        PlayMode::Flags mode;
        mode.ulSpeedCode = code;
        mode.bForward = forward;
        EXPECT_EQ(mode.isFrameFromKeyPosition(), keyFrames) << code << (forward ? " forward" : " backward");
    }
    // The mode is still stopped from above, so there is nothing to finish and the answer must be
    // false.
    EXPECT_FALSE(play.finishFrameAtFileEnd()) << "no frame under way";
}

}  // namespace
