// The play mode of a channel: the speed code in force, the direction, the
// frame and the step under way, the key-position request and the two end
// flags, with the transitions the read cycle, jumps, trick play and the close
// make. No lock guards it: the control thread writes it in applySpeedRow, the
// close in forgetFile, the reading thread in every other transition.
//
// What holds: the whole mode but two positions is one atomic word, and every
// transition is one compare-and-swap of that word from the mode it read, so
// transitions of the two threads apply one after the other, each to a whole
// mode; a reader loads the word once and sees one mode, never parts of two.
// The two positions (the time of the frame under way, the key position of
// the last backward frame) are written by the reading thread alone, before the word
// that says they hold: the control thread only drops them, in the word.
#pragma once

#include <atomic>
#include <cstdint>

#include "ts_constants.h"

namespace ts {

namespace play_mode_word {

// The mode word: the speed code in its low bits, a flag in each bit above.
constexpr uint32_t kSpeedCodeBits = 5;
constexpr uint32_t kSpeedCodeMask = (1U << kSpeedCodeBits) - 1;
static_assert(kHighestSpeedCode <= kSpeedCodeMask, "every speed code fits its bits of the mode word");

constexpr uint32_t flagBit(uint32_t ulIndex)
{
    return 1U << (kSpeedCodeBits + ulIndex);
}

constexpr uint32_t kForwardBit = flagBit(0);
constexpr uint32_t kOneFrameBit = flagBit(1);
constexpr uint32_t kOneFrameTimeSeenBit = flagBit(2);
constexpr uint32_t kSingleFrameBit = flagBit(3);
constexpr uint32_t kSeekKeyPosBit = flagBit(4);
constexpr uint32_t kStepNotifyBit = flagBit(5);
constexpr uint32_t kBackKeyPosSetBit = flagBit(6);
constexpr uint32_t kReadEndBit = flagBit(7);
constexpr uint32_t kReadBeginBit = flagBit(8);
constexpr uint32_t kKeyPictureDueBit = flagBit(9);
constexpr uint32_t kFrameTimeChangedBit = flagBit(10);

}  // namespace play_mode_word

class PlayMode
{
public:
    // One whole mode as plain values: what one load of the word gives.
    struct Flags
    {
        // The row of kSpeedCodes in force: a still mode runs under a still row.
        uint32_t ulSpeedCode = kSpeedNormal;
        bool bForward = true;
        // One-frame output: deliver until the frame-marking PCR changes, so
        // that one frame of a key-frame mode or of a jump made while still
        // goes out.
        bool bOneFrame = false;
        bool bOneFrameTimeSeen = false;  // the frame's PCR time is known
        // The one frame starts at a key picture: it ends where a picture
        // ends, once the key picture is out whole (both fields of a
        // field-coded one) and the frame-marking PCR has changed, not at
        // that PCR.
        bool bKeyPictureDue = false;
        bool bFrameTimeChanged = false;  // that PCR has changed
        // Single step: a frame step was requested and its frame is not out yet.
        bool bSingleFrame = false;
        bool bSeekKeyPos = false;     // the next read first moves to a key position
        bool bStepNotify = false;     // the step callback is due past the step end position
        bool bBackKeyPosSet = false;  // a backward-play frame began at a known PAT
        bool bReadEnd = false;        // paused at the end
        bool bReadBegin = false;      // paused at the beginning

        // Thousandths of normal speed, 0 still.
        uint32_t speed() const { return kSpeedCodes[ulSpeedCode].thousandths; }
        // Playing by key frames: fast forward and every backward speed.
        bool isKeyFrameSpeed() const { return kSpeedCodes[ulSpeedCode].kind == SpeedKind::kKeyFrames; }
        // Whether a frame just out asks for the next key position: at the
        // key-frame speeds, and backwards also while still, since backwards
        // every frame is decoded from the key position before it.
        bool isFrameFromKeyPosition() const { return isKeyFrameSpeed() || !bForward; }
        // Nothing to deliver: still, with no frame or step under way.
        bool isPaused() const { return speed() == 0 && !bOneFrame && !bSingleFrame && !bStepNotify; }
    };

    // ---- queries, each one load ----
    Flags flags() const { return decode(m_ulWord.load()); }
    bool isPaused() const { return flags().isPaused(); }
    // PCR time of the frame under way; -1 not yet seen.
    int64_t oneFrameTime() const;
    // Key position (PAT or key picture) where the last backward-play frame
    // began; -1 none. Cleared by a new
    // mode, a jump, a close.
    int64_t backKeyPos() const;

    // A whole mode, set while no other call runs.
    void assign(const Flags& mode, int64_t dlOneFrameTime, int64_t dlBackKeyPos);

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
    // A forward key-position move landed: one frame goes out from there;
    // bPicture: it starts at a key picture, which the frame holds whole.
    void startKeyFrame(bool bPicture);
    // A backward move landed on the key position at dlPos: one frame from there.
    void startBackwardFrame(int64_t dlPos, bool bPicture);

    // A backward step found its GOP: the callback is due once it is out.
    void startBackwardStep();
    // A key-position move failed; forwards the request goes, backwards it is
    // made again by the next call.
    void dropForwardMove();
    void dropBackwardStep();
    // Whether the step callback is due now; clears the request when it is.
    bool takeStepNotify();

private:
    // Inline: the read cycle asks for the mode many times a block.
    static uint32_t encode(const Flags& mode);
    static Flags decode(uint32_t ulWord);
    // Applies change to the mode in force, again on the mode in force if the
    // other thread changed it meanwhile; change returns false to leave the mode
    // as it is. Returns false when change declined.
    template <class Change>
    bool update(Change change);

    std::atomic<uint32_t> m_ulWord{encode(Flags{})};
    // The reading thread's own; they count only while the word says so.
    std::atomic<int64_t> m_dlOneFrameTime{-1};
    std::atomic<int64_t> m_dlBackKeyPos{-1};
};

inline uint32_t PlayMode::encode(const Flags& mode)
{
    using namespace play_mode_word;
    const auto bit = [](bool bSet, uint32_t ulBit) {
        return bSet ? ulBit : 0U;
    };
    return mode.ulSpeedCode | bit(mode.bForward, kForwardBit) | bit(mode.bOneFrame, kOneFrameBit) |
           bit(mode.bOneFrameTimeSeen, kOneFrameTimeSeenBit) | bit(mode.bSingleFrame, kSingleFrameBit) |
           bit(mode.bSeekKeyPos, kSeekKeyPosBit) | bit(mode.bStepNotify, kStepNotifyBit) |
           bit(mode.bBackKeyPosSet, kBackKeyPosSetBit) | bit(mode.bReadEnd, kReadEndBit) |
           bit(mode.bReadBegin, kReadBeginBit) | bit(mode.bKeyPictureDue, kKeyPictureDueBit) |
           bit(mode.bFrameTimeChanged, kFrameTimeChangedBit);
}

inline PlayMode::Flags PlayMode::decode(uint32_t ulWord)
{
    using namespace play_mode_word;
    Flags mode;
    mode.ulSpeedCode = ulWord & kSpeedCodeMask;
    mode.bForward = (ulWord & kForwardBit) != 0;
    mode.bOneFrame = (ulWord & kOneFrameBit) != 0;
    mode.bOneFrameTimeSeen = (ulWord & kOneFrameTimeSeenBit) != 0;
    mode.bSingleFrame = (ulWord & kSingleFrameBit) != 0;
    mode.bSeekKeyPos = (ulWord & kSeekKeyPosBit) != 0;
    mode.bStepNotify = (ulWord & kStepNotifyBit) != 0;
    mode.bBackKeyPosSet = (ulWord & kBackKeyPosSetBit) != 0;
    mode.bReadEnd = (ulWord & kReadEndBit) != 0;
    mode.bReadBegin = (ulWord & kReadBeginBit) != 0;
    mode.bKeyPictureDue = (ulWord & kKeyPictureDueBit) != 0;
    mode.bFrameTimeChanged = (ulWord & kFrameTimeChangedBit) != 0;
    return mode;
}

}  // namespace ts
