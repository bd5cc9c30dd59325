// A play mode's members as plain values: to set a mode up, to copy one out,
// and to compare two whole, in the mode's own tests and through the filter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <tuple>

#include "ts_play_mode.h"

struct PlayModeState
{
    uint32_t speed = 0;
    bool forward = false;
    bool outputOneFrame = false;
    int64_t oneFrameTime = -1;
    bool stepRequested = false;
    bool keyPositionDue = false;
    bool stepNotifyDue = false;
    int64_t backKeyPos = -1;
    bool readEnd = false;
    bool readBegin = false;
    bool keyPictureDue = false;
    bool frameTimeChanged = false;

    auto tied() const
    {
        return std::tie(speed, forward, outputOneFrame, oneFrameTime, stepRequested, keyPositionDue, stepNotifyDue,
                        backKeyPos, readEnd, readBegin, keyPictureDue, frameTimeChanged);
    }
    bool operator==(const PlayModeState& other) const { return tied() == other.tied(); }
};

inline void PrintTo(const PlayModeState& m, std::ostream* pOut)
{
    *pOut << "{speed " << m.speed << (m.forward ? " forward" : " backward") << ", one frame " << m.outputOneFrame
          << " @" << m.oneFrameTime << ", step " << m.stepRequested << ", key position " << m.keyPositionDue
          << ", notify " << m.stepNotifyDue << ", back key " << m.backKeyPos << ", ends " << m.readEnd << m.readBegin
          << ", key picture due " << m.keyPictureDue << m.frameTimeChanged << "}";
}

inline PlayModeState playModeStateOf(const ts::PlayMode& play)
{
    const ts::PlayMode::Flags m = play.flags();
    return {m.speed(),     m.bForward,        m.bOneFrame, play.oneFrameTime(), m.bSingleFrame,   m.bSeekKeyPos,
            m.bStepNotify, play.backKeyPos(), m.bReadEnd,  m.bReadBegin,        m.bKeyPictureDue, m.bFrameTimeChanged};
}

// The speed code that gives a speed in a direction: a still speed is a pause.
inline uint32_t speedCodeOf(uint32_t speed, bool forward)
{
    if (speed == 0)
        return ts::kSpeedPause;
    const ts::SpeedDirection direction = forward ? ts::SpeedDirection::kForward : ts::SpeedDirection::kBackward;
    for (const ts::SpeedCodeRow& row : ts::kSpeedCodes)
        if (row.thousandths == speed && row.direction == direction)
            return row.code;
    // A mode no speed code gives cannot be set up: the case is wrong.
    std::fprintf(stderr, "no speed code plays %u %s\n", speed, forward ? "forward" : "backward");
    std::abort();
}

inline void loadPlayMode(ts::PlayMode& play, const PlayModeState& mode)
{
    ts::PlayMode::Flags m;
    m.ulSpeedCode = speedCodeOf(mode.speed, mode.forward);
    m.bForward = mode.forward;
    m.bOneFrame = mode.outputOneFrame;
    m.bSingleFrame = mode.stepRequested;
    m.bSeekKeyPos = mode.keyPositionDue;
    m.bStepNotify = mode.stepNotifyDue;
    m.bReadEnd = mode.readEnd;
    m.bReadBegin = mode.readBegin;
    m.bKeyPictureDue = mode.keyPictureDue;
    m.bFrameTimeChanged = mode.frameTimeChanged;
    play.assign(m, mode.oneFrameTime, mode.backKeyPos);
}

// A speed and direction alone, the rest of the mode as it is.
inline void loadSpeed(ts::PlayMode& play, uint32_t speed, bool forward)
{
    PlayModeState mode = playModeStateOf(play);
    mode.speed = speed;
    mode.forward = forward;
    loadPlayMode(play, mode);
}

// The ends reached, the rest of the mode as it is.
inline void loadEnds(ts::PlayMode& play, bool readEnd, bool readBegin)
{
    PlayModeState mode = playModeStateOf(play);
    mode.readEnd = readEnd;
    mode.readBegin = readBegin;
    loadPlayMode(play, mode);
}
