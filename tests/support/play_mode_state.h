// A play mode's members as plain values: to set a mode up, to copy one out,
// and to compare two whole, in the mode's own tests and through the filter.
#pragma once

#include <cstdint>
#include <ostream>
#include <tuple>

#include "ts_play_mode.h"

// Holds a play mode as plain values, so tests can build, copy, compare and print one.
// playModeStateOf copies the values out of a ts::PlayMode and loadPlayMode writes them back. A new
// member must be added to tied(), PrintTo and both copying functions.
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

    // Equality rests on this tuple, so a member left out would not be compared.
    auto tied() const
    {
        return std::tie(speed, forward, outputOneFrame, oneFrameTime, stepRequested, keyPositionDue, stepNotifyDue,
                        backKeyPos, readEnd, readBegin);
    }
    bool operator==(const PlayModeState& other) const { return tied() == other.tied(); }
};

// GoogleTest calls this for failed comparisons. The last two flags are printed together: "ends 10"
// means readEnd without readBegin.
inline void PrintTo(const PlayModeState& m, std::ostream* pOut)
{
    *pOut << "{speed " << m.speed << (m.forward ? " forward" : " backward") << ", one frame " << m.outputOneFrame
          << " @" << m.oneFrameTime << ", step " << m.stepRequested << ", key position " << m.keyPositionDue
          << ", notify " << m.stepNotifyDue << ", back key " << m.backKeyPos << ", ends " << m.readEnd << m.readBegin
          << "}";
}

inline PlayModeState playModeStateOf(const ts::PlayMode& play)
{
    // Filled by position, so the order must follow the struct's members; two swapped bools would
    // still compile.
    return {play.m_ulSpeed,     play.m_bForward,    play.m_bOneFrame,    play.m_dlOneFrameTime, play.m_bSingleFrame,
            play.m_bSeekKeyPos, play.m_bStepNotify, play.m_dlBackKeyPos, play.m_bReadEnd,       play.m_bReadBegin};
}

inline void loadPlayMode(ts::PlayMode& play, const PlayModeState& mode)
{
    play.m_ulSpeed = mode.speed;
    play.m_bForward = mode.forward;
    play.m_bOneFrame = mode.outputOneFrame;
    play.m_dlOneFrameTime = mode.oneFrameTime;
    play.m_bSingleFrame = mode.stepRequested;
    play.m_bSeekKeyPos = mode.keyPositionDue;
    play.m_bStepNotify = mode.stepNotifyDue;
    play.m_dlBackKeyPos = mode.backKeyPos;
    play.m_bReadEnd = mode.readEnd;
    play.m_bReadBegin = mode.readBegin;
}
