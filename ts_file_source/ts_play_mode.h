// The play mode of a channel: speed, direction, the frame and the step under
// way, the key-position request and the two end flags, with the transitions
// the read cycle, jumps, trick play and the close make. No lock guards it:
// the control thread writes it in applySpeedRow, the close in forgetFile, the
// reading thread in every other transition; each member is atomic and each
// transition writes a member at most once, so that neither thread sees a
// state between two modes.
#pragma once

#include <atomic>
#include <cstdint>

#include "ts_constants.h"

namespace ts {

struct PlayMode
{
    // ---- queries ----
    // Nothing to deliver: still, with no frame or step under way.
    bool isPaused() const { return m_ulSpeed == 0 && !m_bOneFrame && !m_bSingleFrame && !m_bStepNotify; }
    bool isKeyFrameMode() const { return ts::isKeyFrameMode(m_ulSpeed, m_bForward); }

    // ---- the control thread ----
    // The mode of a speed code. A step replaces a key frame still going out:
    // finishing that frame would carry a forward step past its frame, and
    // backwards it would ask for the next key position in the middle of the step.
    void applySpeedRow(const SpeedCodeRow& row);

    // ---- the reading thread ----
    // Ends every mode and frame under way: the filter is still.
    void stop();
    void pauseAtEnd();
    void pauseAtBeginning();
    // A block went out, or a jump landed: neither end is reached any more.
    void clearEnds();
    // The file is closed, while no other call runs: no end reached, no
    // backward frame begun.
    void forgetFile();
    // A frame-marking PCR of dlFrameTime went out after one of dlLastFrameTime:
    // it starts or completes the one frame under way, and completes a step.
    void markFrame(int64_t dlFrameTime, int64_t dlLastFrameTime);
    // The one frame is out; the key-frame modes move on to the next key position.
    void finishOneFrame();
    // The end of the file met backward play's frame: it completes the frame and
    // the move back to the previous key position is due at once. False, with
    // nothing changed, in any other mode.
    bool finishFrameAtFileEnd();
    // A jump landed: it supersedes the step under way and the frame being
    // output, whose ends and times belong to the old position; while still,
    // one frame of the new position goes out.
    void supersedeStep();
    // A forward key-position move landed: one frame goes out from there.
    void startKeyFrame();
    // A backward move landed on the PAT at dlPos: one frame from there.
    void startBackwardFrame(int64_t dlPos);
    // A backward step found its GOP: the callback is due once it is out.
    void startBackwardStep();
    // A key-position move failed; forwards the request goes, backwards it is
    // made again by the next call.
    void dropForwardMove();
    void dropBackwardStep();
    // Whether the step callback is due now; clears the request when it is.
    bool takeStepNotify();

    // Thousandths of normal speed, 0 still.
    std::atomic<uint32_t> m_ulSpeed{kThousandthsAtNormalSpeed};
    // The direction; only applySpeedRow writes it.
    std::atomic<bool> m_bForward{true};
    // One-frame output: deliver until the frame-marking PCR changes, so that
    // one frame of a key-frame mode or of a jump made while still goes out.
    std::atomic<bool> m_bOneFrame{false};
    std::atomic<int64_t> m_dlOneFrameTime{-1};  // PCR time of that frame; -1 not yet seen
    // Single step: a frame step was requested and its frame is not out yet.
    std::atomic<bool> m_bSingleFrame{false};
    std::atomic<bool> m_bSeekKeyPos{false};  // the next read first moves to a key position
    std::atomic<bool> m_bStepNotify{false};  // the step callback is due past the step end position
    // PAT where the last backward-play frame began; -1 none. Cleared by a new
    // mode, a jump, a close.
    std::atomic<int64_t> m_dlBackKeyPos{-1};
    // Read by the control thread (isReadEnd, isReadBegin).
    std::atomic<bool> m_bReadEnd{false};    // paused at the end
    std::atomic<bool> m_bReadBegin{false};  // paused at the beginning
};

}  // namespace ts
