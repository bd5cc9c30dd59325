// The play mode's transitions.

#include "ts_play_mode.h"

namespace ts {

// A step row also clears m_bOneFrame; any other row leaves a frame under way running, and with
// m_dlOneFrameTime back at -1 that frame is timed afresh from the next frame-marking PCR.
void PlayMode::applySpeedRow(const SpeedCodeRow& row)
{
    const bool bSingleFrame = row.kind == SpeedKind::kStep;
    m_dlOneFrameTime = -1;
    m_bStepNotify = false;
    m_dlBackKeyPos = -1;
    m_ulSpeed = row.thousandths;
    if (row.direction != SpeedDirection::kKept)
        m_bForward = row.direction == SpeedDirection::kForward;
    // A backward step starts from the key position before its frame.
    m_bSeekKeyPos = row.kind == SpeedKind::kKeyFrames || (bSingleFrame && row.direction == SpeedDirection::kBackward);
    if (bSingleFrame)
        m_bOneFrame = false;
    // Stored last, so a reading thread that sees this step's flag also sees its direction and
    // key-position request.
    m_bSingleFrame = bSingleFrame;
}

void PlayMode::stop()
{
    m_bOneFrame = false;
    m_dlOneFrameTime = -1;
    m_ulSpeed = 0;
    m_bSingleFrame = false;
    m_bStepNotify = false;
    m_bSeekKeyPos = false;
}

void PlayMode::pauseAtEnd()
{
    stop();
    m_bReadEnd = true;
}

void PlayMode::pauseAtBeginning()
{
    stop();
    m_bReadBegin = true;
}

void PlayMode::clearEnds()
{
    m_bReadEnd = false;
    m_bReadBegin = false;
}

void PlayMode::forgetFile()
{
    clearEnds();
    m_dlBackKeyPos = -1;
}

void PlayMode::markFrame(int64_t dlFrameTime, int64_t dlLastFrameTime)
{
    // With m_dlOneFrameTime at -1, a PCR time of 1000 is only remembered; another 1000 changes
    // nothing, and 1040 finishes the frame.
    if (m_bOneFrame) {
        if (m_dlOneFrameTime == -1)
            m_dlOneFrameTime = dlFrameTime;
        else if (dlFrameTime != m_dlOneFrameTime)
            finishOneFrame();
    }
    if (m_bSingleFrame && dlFrameTime != dlLastFrameTime)
        m_bSingleFrame = false;
}

void PlayMode::finishOneFrame()
{
    m_bOneFrame = false;
    m_dlOneFrameTime = -1;
    if (isKeyFrameMode())
        m_bSeekKeyPos = true;
}

bool PlayMode::finishFrameAtFileEnd()
{
    // Needing m_bOneFrame bounds the loop in readDataPacket: a second end with no new frame
    // started returns false, and reachEndOfFile then pauses.
    if (m_ulSpeed == 0 || m_bForward || !m_bOneFrame)
        return false;
    m_bOneFrame = false;
    m_dlOneFrameTime = -1;
    m_bSeekKeyPos = true;
    return true;
}

void PlayMode::supersedeStep()
{
    m_bStepNotify = false;
    m_bSingleFrame = false;
    m_dlOneFrameTime = -1;
    m_dlBackKeyPos = -1;
    // Without this, isPaused would hold at speed 0 and readControl would return kPaused before
    // reading a block at the new position.
    if (m_ulSpeed == 0)
        m_bOneFrame = true;
}

void PlayMode::startKeyFrame()
{
    m_bOneFrame = true;
    m_bSeekKeyPos = false;
}

void PlayMode::startBackwardFrame(int64_t dlPos)
{
    m_dlBackKeyPos = dlPos;
    m_bOneFrame = true;
    m_bSeekKeyPos = false;
}

void PlayMode::startBackwardStep()
{
    m_bReadEnd = false;
    m_bSingleFrame = false;
    // Takes over from m_bSingleFrame in keeping isPaused false, so blocks go on being read at
    // speed 0 until takeStepNotify clears it.
    m_bStepNotify = true;
    m_bSeekKeyPos = false;
}

void PlayMode::dropForwardMove()
{
    m_bSeekKeyPos = false;
}

void PlayMode::dropBackwardStep()
{
    m_bSingleFrame = false;
    m_bSeekKeyPos = false;
}

bool PlayMode::takeStepNotify()
{
    bool bDue = true;
    // Test and clear are one atomic operation, so a request yields at most one callback even if
    // applySpeedRow clears it at the same moment.
    return m_bStepNotify.compare_exchange_strong(bDue, false);
}

}  // namespace ts
