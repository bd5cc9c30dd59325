// Trick play and stepping: speed codes, and the moves between key positions
// (PAT packets) that fast forward, backward play and backward steps make.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

constexpr int32_t kDirectionKept = -1;

struct SpeedCodeRow
{
    uint32_t speed;
    int32_t forward;  // 1, 0, or kDirectionKept
    int32_t seekKeyPos;
    int32_t singleFrame;
};

// Indexed by the speed code.
constexpr SpeedCodeRow kSpeedCodes[] = {
    {0, 1, 0, 1},               // 0: step one frame forwards
    {0, 0, 1, 1},               // 1: step one frame backwards
    {0, kDirectionKept, 0, 0},  // 2: pause
    {16000, 0, 1, 0},           // 3..9: backwards by key frames, 16x down to 1/4x
    {8000, 0, 1, 0},
    {4000, 0, 1, 0},
    {2000, 0, 1, 0},
    {1000, 0, 1, 0},
    {500, 0, 1, 0},
    {250, 0, 1, 0},
    {250, 1, 0, 0},  // 10..14: forwards, 1/4x up to 4x
    {500, 1, 0, 0},
    {1000, 1, 0, 0},
    {2000, 1, 0, 0},
    {4000, 1, 0, 0},
    {8000, 1, 1, 0},  // 15, 16: fast forward by key frames
    {16000, 1, 1, 0},
};
constexpr uint32_t kSpeedCodeCount = sizeof kSpeedCodes / sizeof kSpeedCodes[0];

}  // namespace

bool CTsSrcFilter::applySpeedCode(uint32_t ulSpeedCode)
{
    // An invalid code leaves the filter paused. Each member is written once,
    // with its new value, so the reading thread never sees a pause between
    // two speeds.
    static constexpr SpeedCodeRow kInvalid{0, kDirectionKept, 0, 0};
    const bool bValid = ulSpeedCode < kSpeedCodeCount;
    const SpeedCodeRow& row = bValid ? kSpeedCodes[ulSpeedCode] : kInvalid;
    m_dlOneFrameTime = -1;
    m_bStepNotify = 0;
    m_dlBackKeyPos = -1;
    m_ulSpeed = row.speed;
    if (row.forward != kDirectionKept)
        m_bForward = row.forward;
    m_bSeekKeyPos = row.seekKeyPos;
    // A step replaces a key frame still going out: finishing that frame would
    // carry a forward step past its frame, and backwards it would ask for the
    // next key position in the middle of the step.
    if (row.singleFrame == 1)
        m_bOneFrame = 0;
    m_bSingleFrame = row.singleFrame;
    return bValid;
}

uint32_t CTsSrcFilter::setReadSpeed(uint32_t ulSpeedCode)
{
    // The new mode and its re-anchor are one step for the pacing, which reads
    // both under the lock; without the lock the mode still takes effect.
    ACE_Guard<CTsMutex> guard(m_mutex);
    if (!applySpeedCode(ulSpeedCode)) {
        guard.release();
        TS_LOG(4, kErrInvalidParam, "[%s] %s The parameter of speed[%d] is invalid.", "CTsSrcFilter::setReadSpeed",
               PortPrefix(m_ulPortID).text, static_cast<int32_t>(ulSpeedCode));
        return kErrInvalidParam;
    }
    if (!guard.locked())
        return kErrLockFailed;
    if (m_ulSpeed != 0)
        reanchorLocked(CQVTime::getCurrentTime());
    return kOk;
}

uint32_t CTsSrcFilter::runKeyPositionMove()
{
    static const char* const kFn = "CTsSrcFilter::readControl";
    const uint32_t ulResult = seekPosition();
    if (ulResult == kOk)
        return kOk;
    // The searches may have left the file pointer away from the read position.
    m_bRestorePointer = true;
    if (ulResult == kBeginOfFile) {
        resetPlayState();
        m_bReadBegin = 1;
        TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", kFn, m_strFilePath.c_str());
    }
    TS_LOG(1, ulResult, "[%s] %s seek position failed.", kFn, PortPrefix(m_ulPortID).text);
    return ulResult;
}

uint32_t CTsSrcFilter::seekPosition()
{
    static const char* const kFn = "CTsSrcFilter::seekPosition";
    if (m_bSeekKeyPos != 1)
        return kOk;
    if (m_bForward == 1) {
        uint32_t ulResult = restoreFilePointer(kFn);
        if (ulResult == kOk)
            ulResult = searchPat(m_dlCurPos);
        if (ulResult != kOk) {
            TS_LOG(2, ulResult,
                   "[%s] Failed to get the position of the Ts packet whose payload is PAT table, the file is %s.", kFn,
                   m_strFilePath.c_str());
            m_bSeekKeyPos = 0;
            return ulResult;
        }
        m_bOneFrame = 1;
    } else if (m_bSingleFrame == 1) {
        const uint32_t ulResult = backSeekGopPos(m_dlCurPos, m_dlStepEndPos);
        if (ulResult != kOk) {
            TS_LOG(2, ulResult,
                   "[%s] Failed to get the position of the Ts packet whose payload is gop begin pos, the file is %s.",
                   kFn, m_strFilePath.c_str());
            m_bSingleFrame = 0;
            m_bSeekKeyPos = 0;
            return ulResult;
        }
        m_bReadEnd = 0;
        m_bSingleFrame = 0;
        m_bStepNotify = 1;
    } else {
        // Back to the PAT that began the frame just output, then to the one
        // before it. When PATs lie closer together than the two video PCRs a
        // frame takes, the frame ends past the next PAT and those two steps
        // come back to where the last frame began; the walk then goes on back,
        // so that every frame of backward play begins before the last one.
        uint32_t ulResult = backSearchPat(m_dlCurPos);
        if (ulResult != kOk) {
            TS_LOG(2, ulResult, "[%s] Failed to get PAT backward, the file is %s!", kFn, m_strFilePath.c_str());
            return ulResult;
        }
        const int64_t dlLastFrameStart = m_dlBackKeyPos;
        do {
            if (m_dlCurPos <= kPacketSize) {
                TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn,
                       m_strFilePath.c_str());
                return kBeginOfFile;
            }
            m_dlCurPos -= kPacketSize;
            if (VELT_llseek(m_hFile, m_dlCurPos, 0) < 0) {
                const int32_t lErr = VELT_getlasterr();
                TS_LOG(4, kErrSeekFailed,
                       "[%s] Failed to move point of file[%s] one packet back to position[%lld], system error is %d",
                       kFn, m_strFilePath.c_str(), static_cast<long long>(m_dlCurPos), lErr);
                return kErrSeekFailed;
            }
            ulResult = backSearchPat(m_dlCurPos);
            if (ulResult != kOk) {
                TS_LOG(2, ulResult, "[%s] Failed to get PAT backward, the file is %s!", kFn, m_strFilePath.c_str());
                return ulResult;
            }
        } while (dlLastFrameStart >= 0 && m_dlCurPos >= dlLastFrameStart);
        m_dlBackKeyPos = m_dlCurPos;
        m_bOneFrame = 1;
    }
    m_bSeekKeyPos = 0;
    return kOk;
}
