// The play mode's transitions, each one compare-and-swap of the mode word.

#include "ts_play_mode.h"

#include <type_traits>

namespace ts {

namespace {

// The frame under way is over.
void endOneFrame(PlayMode::Flags& mode)
{
    mode.bOneFrame = false;
    mode.bOneFrameTimeSeen = false;
    mode.bKeyPictureDue = false;
    mode.bFrameTimeChanged = false;
}

// Works on decoded flags rather than the word, so a caller can add its own flag and publish both
// in one swap. Direction, the two end flags and the back key position stay as they were.
void stopIn(PlayMode::Flags& mode)
{
    endOneFrame(mode);
    mode.ulSpeedCode = kSpeedPause;
    mode.bSingleFrame = false;
    mode.bStepNotify = false;
    mode.bSeekKeyPos = false;
}

}  // namespace

// change may run more than once, each time on a freshly decoded mode, so it must decide from its
// argument and tolerate repetition. One that returns void can't decline.
template <class Change>
bool PlayMode::update(Change change)
{
    uint32_t ulWas = m_ulWord.load();
    for (;;) {
        Flags mode = decode(ulWas);
        if constexpr (std::is_void_v<decltype(change(mode))>)
            change(mode);
        else if (!change(mode))
            return false;
        // A change to the mode in force already is no store: most calls of a
        // read cycle change nothing.
        const uint32_t ulNew = encode(mode);
        if (ulNew == ulWas)
            return true;
        // On failure ulWas holds the mode the other thread left.
        if (m_ulWord.compare_exchange_weak(ulWas, ulNew))
            return true;
    }
}

// The flag is tested before the position is loaded: a dropped time stays in its atomic, and only
// the word tells that it no longer counts.
int64_t PlayMode::oneFrameTime() const
{
    return flags().bOneFrameTimeSeen ? m_dlOneFrameTime.load() : -1;
}

int64_t PlayMode::backKeyPos() const
{
    return flags().bBackKeyPosSet ? m_dlBackKeyPos.load() : -1;
}

// The two positions decide their own flags: -1 clears the flag, whatever mode says, and another
// value sets it.
void PlayMode::assign(const Flags& mode, int64_t dlOneFrameTime, int64_t dlBackKeyPos)
{
    m_dlOneFrameTime = dlOneFrameTime;
    m_dlBackKeyPos = dlBackKeyPos;
    Flags whole = mode;
    whole.bOneFrameTimeSeen = dlOneFrameTime != -1;
    whole.bBackKeyPosSet = dlBackKeyPos != -1;
    m_ulWord = encode(whole);
}

void PlayMode::applySpeedRow(const SpeedCodeRow& row)
{
    update([&row](Flags& mode) {
        const bool bSingleFrame = row.kind == SpeedKind::kStep;
        mode.bOneFrameTimeSeen = false;
        mode.bKeyPictureDue = false;
        mode.bFrameTimeChanged = false;
        mode.bStepNotify = false;
        mode.bBackKeyPosSet = false;
        mode.ulSpeedCode = row.code;
        // A row of kind kKept leaves the direction alone, so a pause in backward play still counts
        // as backward in isFrameFromKeyPosition.
        if (row.direction != SpeedDirection::kKept)
            mode.bForward = row.direction == SpeedDirection::kForward;
        // A backward step starts from the key position before its frame.
        mode.bSeekKeyPos =
            row.kind == SpeedKind::kKeyFrames || (bSingleFrame && row.direction == SpeedDirection::kBackward);
        if (bSingleFrame)
            mode.bOneFrame = false;
        mode.bSingleFrame = bSingleFrame;
    });
}

void PlayMode::stop()
{
    update(stopIn);
}

// Stopping and flagging the end share one swap, so no reader sees the stopped mode without its end
// flag.
void PlayMode::pauseAtEnd()
{
    update([](Flags& mode) {
        stopIn(mode);
        mode.bReadEnd = true;
    });
}

void PlayMode::pauseAtBeginning()
{
    update([](Flags& mode) {
        stopIn(mode);
        mode.bReadBegin = true;
    });
}

void PlayMode::clearEnds()
{
    update([](Flags& mode) {
        mode.bReadEnd = false;
        mode.bReadBegin = false;
    });
}

void PlayMode::forgetFile()
{
    update([](Flags& mode) {
        mode.bReadEnd = false;
        mode.bReadBegin = false;
        mode.bBackKeyPosSet = false;
    });
}

// Example for a one-frame output: time 1000 is stored as the frame's time, a second 1000 changes
// nothing, and 1040 ends the frame. With bKeyPictureDue set, 1040 only sets bFrameTimeChanged, and
// the frame stays under way until another transition such as finishOneFrame ends it.
void PlayMode::markFrame(int64_t dlFrameTime, int64_t dlLastFrameTime)
{
    update([&](Flags& mode) {
        if (mode.bOneFrame) {
            if (!mode.bOneFrameTimeSeen) {
                // Only this thread sets the flag, so no one reads the time yet.
                m_dlOneFrameTime = dlFrameTime;
                mode.bOneFrameTimeSeen = true;
            } else if (dlFrameTime != m_dlOneFrameTime && mode.bKeyPictureDue) {
                mode.bFrameTimeChanged = true;
            } else if (dlFrameTime != m_dlOneFrameTime) {
                // endOneFrame leaves the speed code and direction untouched, so the test after it
                // still sees the mode the frame ran in.
                endOneFrame(mode);
                if (mode.isFrameFromKeyPosition())
                    mode.bSeekKeyPos = true;
            }
        }
        if (mode.bSingleFrame && dlFrameTime != dlLastFrameTime)
            mode.bSingleFrame = false;
    });
}

void PlayMode::finishOneFrame()
{
    update([](Flags& mode) {
        endOneFrame(mode);
        if (mode.isFrameFromKeyPosition())
            mode.bSeekKeyPos = true;
    });
}

bool PlayMode::finishFrameAtFileEnd()
{
    return update([](Flags& mode) {
        if (mode.speed() == 0 || mode.bForward || !mode.bOneFrame)
            return false;
        endOneFrame(mode);
        // No isFrameFromKeyPosition test is needed: the check above has established backward play,
        // for which it is true.
        mode.bSeekKeyPos = true;
        return true;
    });
}

void PlayMode::supersedeStep()
{
    update([](Flags& mode) {
        mode.bStepNotify = false;
        mode.bSingleFrame = false;
        mode.bOneFrameTimeSeen = false;
        mode.bKeyPictureDue = false;
        mode.bFrameTimeChanged = false;
        mode.bBackKeyPosSet = false;
        // At other speeds bOneFrame keeps its value. A frame still under way there has lost its
        // time, so the next marking PCR supplies a new one.
        if (mode.speed() == 0)
            mode.bOneFrame = true;
    });
}

void PlayMode::startKeyFrame(bool bPicture)
{
    update([bPicture](Flags& mode) {
        mode.bOneFrame = true;
        mode.bKeyPictureDue = bPicture;
        mode.bFrameTimeChanged = false;
        mode.bSeekKeyPos = false;
    });
}

void PlayMode::startBackwardFrame(int64_t dlPos, bool bPicture)
{
    update([this, dlPos, bPicture](Flags& mode) {
        // Stored before the swap that sets bBackKeyPosSet, so a reader that finds the flag also
        // finds this position. A retry stores the same value again.
        m_dlBackKeyPos = dlPos;
        mode.bBackKeyPosSet = true;
        mode.bOneFrame = true;
        mode.bKeyPictureDue = bPicture;
        mode.bFrameTimeChanged = false;
        mode.bSeekKeyPos = false;
    });
}

void PlayMode::startBackwardStep()
{
    update([](Flags& mode) {
        mode.bReadEnd = false;
        // The step request is exchanged for the pending callback in one swap, so isPaused doesn't
        // turn true in between.
        mode.bSingleFrame = false;
        mode.bStepNotify = true;
        mode.bSeekKeyPos = false;
    });
}

void PlayMode::dropForwardMove()
{
    update([](Flags& mode) {
        mode.bSeekKeyPos = false;
    });
}

void PlayMode::dropBackwardStep()
{
    update([](Flags& mode) {
        mode.bSingleFrame = false;
        mode.bSeekKeyPos = false;
    });
}

bool PlayMode::takeStepNotify()
{
    // The result is true only after the swap that cleared the request, so each request is reported
    // once. If applySpeedRow clears it first, the retry finds nothing due and returns false.
    return update([](Flags& mode) {
        const bool bDue = mode.bStepNotify;
        mode.bStepNotify = false;
        return bDue;
    });
}

}  // namespace ts
