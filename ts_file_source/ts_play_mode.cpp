// The play mode's transitions, each one compare-and-swap of the mode word.

#include "ts_play_mode.h"

#include <type_traits>

namespace ts {

namespace {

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

// The frame under way is over.
void endOneFrame(PlayMode::Flags& mode)
{
    mode.bOneFrame = false;
    mode.bOneFrameTimeSeen = false;
    mode.bKeyPictureDue = false;
    mode.bFrameTimeChanged = false;
}

void stopIn(PlayMode::Flags& mode)
{
    endOneFrame(mode);
    mode.ulSpeedCode = kSpeedPause;
    mode.bSingleFrame = false;
    mode.bStepNotify = false;
    mode.bSeekKeyPos = false;
}

}  // namespace

uint32_t PlayMode::encode(const Flags& mode)
{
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

PlayMode::Flags PlayMode::decode(uint32_t ulWord)
{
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
        // On failure ulWas holds the mode the other thread left.
        if (m_ulWord.compare_exchange_weak(ulWas, encode(mode)))
            return true;
    }
}

int64_t PlayMode::oneFrameTime() const
{
    return flags().bOneFrameTimeSeen ? m_dlOneFrameTime.load() : -1;
}

int64_t PlayMode::backKeyPos() const
{
    return flags().bBackKeyPosSet ? m_dlBackKeyPos.load() : -1;
}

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
    return update([](Flags& mode) {
        const bool bDue = mode.bStepNotify;
        mode.bStepNotify = false;
        return bDue;
    });
}

}  // namespace ts
