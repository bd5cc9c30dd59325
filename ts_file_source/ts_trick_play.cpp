// Trick play and stepping: speed codes, and the moves between key positions
// that fast forward, backward play and backward steps make: the random-access
// pictures of the video PID where they can be told (ts_key_picture_move.cpp),
// PAT packets where not; the reader's searches, and the play mode's
// transitions they lead to.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

// The key-position moves log for the phase of the read cycle that makes them.
const char* const kSeekPositionFn = "CTsSrcFilter::seekPosition";

}  // namespace

bool CTsSrcFilter::applySpeedCode(uint32_t ulSpeedCode)
{
    // An invalid code pauses as kSpeedPause does. The new mode replaces the
    // old one whole, so the reading thread never sees a pause between two
    // speeds.
    const bool bValid = ulSpeedCode <= kHighestSpeedCode;
    m_play.applySpeedRow(kSpeedCodes[bValid ? ulSpeedCode : uint32_t{kSpeedPause}]);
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
    if (m_play.flags().speed() != 0)
        reanchorLocked(CQVTime::getCurrentTime());
    return kOk;
}

uint32_t CTsSrcFilter::runKeyPositionMove()
{
    static const char* const kFn = "CTsSrcFilter::readControl";
    const uint32_t ulResult = seekPosition();
    if (ulResult == kOk)
        return kOk;
    if (ulResult == kBeginOfFile) {
        m_play.pauseAtBeginning();
        TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", kFn, m_reader.path());
    }
    TS_LOG(1, ulResult, "[%s] %s seek position failed.", kFn, PortPrefix(m_ulPortID).text);
    // The searches may have left the file pointer away from the read position.
    return m_reader.leftFilePointerAway(ulResult);
}

uint32_t CTsSrcFilter::seekPosition()
{
    const PlayMode::Flags mode = m_play.flags();
    if (!mode.bSeekKeyPos)
        return kOk;
    if (mode.bForward)
        return moveToNextKeyFrame();
    if (mode.bSingleFrame)
        return moveToStepGop();
    return moveToPreviousKeyFrame();
}

uint32_t CTsSrcFilter::moveToNextKeyFrame()
{
    bool bPictures = false;
    uint32_t ulResult = m_reader.keysArePictures(bPictures);
    if (ulResult == kOk)
        ulResult = bPictures ? m_reader.moveToNextKeyPicture() : m_reader.moveToNextKeyPosition();
    if (ulResult != kOk) {
        m_play.dropForwardMove();
        return ulResult;
    }
    m_play.startKeyFrame(bPictures);
    return kOk;
}

uint32_t CTsSrcFilter::moveToStepGop()
{
    const uint32_t ulResult = m_reader.moveToStepGop();
    if (ulResult != kOk) {
        m_play.dropBackwardStep();
        return ulResult;
    }
    m_play.startBackwardStep();
    return kOk;
}

uint32_t CTsSrcFilter::moveToPreviousKeyFrame()
{
    bool bPictures = false;
    uint32_t ulResult = m_reader.keysArePictures(bPictures);
    if (ulResult != kOk)
        return ulResult;
    ulResult = bPictures ? m_reader.moveToPreviousKeyPicture(m_play.backKeyPos())
                         : m_reader.moveToPreviousKeyPosition(m_play.backKeyPos());
    if (ulResult != kOk)
        return ulResult;
    m_play.startBackwardFrame(bPictures ? m_reader.keyPicture() : m_reader.file().m_dlCurPos, bPictures);
    return kOk;
}

uint32_t RecordingReader::moveToNextKeyPosition()
{
    uint32_t ulResult = restoreFilePointer(kSeekPositionFn);
    if (ulResult == kOk)
        ulResult = searchPat(m_file.m_dlCurPos, SyncLoss::kReadOn);
    if (ulResult != kOk)
        TS_LOG(2, ulResult,
               "[%s] Failed to get the position of the Ts packet whose payload is PAT table, the file is %s.",
               kSeekPositionFn, m_strFilePath.c_str());
    return ulResult;
}

uint32_t RecordingReader::moveToStepGop()
{
    bool bPictures = false;
    uint32_t ulResult = keysArePictures(bPictures);
    if (ulResult != kOk)
        return ulResult;
    ulResult = backSeekGopPos(m_file.m_dlCurPos, m_file.m_dlStepEndPos);
    if (ulResult != kOk)
        TS_LOG(2, ulResult,
               "[%s] Failed to get the position of the Ts packet whose payload is gop begin pos, the file is %s.",
               kSeekPositionFn, m_strFilePath.c_str());
    return ulResult;
}

uint32_t RecordingReader::moveToPreviousKeyPosition(int64_t dlLastFrameStart)
{
    // Back to the PAT that began the frame just output, then to the one
    // before it. When PATs lie closer together than the two video PCRs a
    // frame takes, the frame ends past the next PAT and those two steps
    // come back to where the last frame began; the walk then goes on back,
    // so that every frame of backward play begins before the last one.
    uint32_t ulResult = searchPatBeforeCurPos();
    if (ulResult != kOk)
        return ulResult;
    do {
        if (m_file.m_dlCurPos <= kPacketSize) {
            TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kSeekPositionFn,
                   m_strFilePath.c_str());
            return kBeginOfFile;
        }
        m_file.m_dlCurPos -= kPacketSize;
        if (seekTo(m_file.m_dlCurPos, kSeekPositionFn, SeekMessage::kOnePacketBack) != kOk)
            return kErrSeekFailed;
        ulResult = searchPatBeforeCurPos();
        if (ulResult != kOk)
            return ulResult;
    } while (dlLastFrameStart >= 0 && m_file.m_dlCurPos >= dlLastFrameStart);
    return kOk;
}

uint32_t RecordingReader::searchPatBeforeCurPos()
{
    const uint32_t ulResult = backSearchPat(m_file.m_dlCurPos);
    if (ulResult != kOk)
        TS_LOG(2, ulResult, "[%s] Failed to get PAT backward, the file is %s!", kSeekPositionFn, m_strFilePath.c_str());
    return ulResult;
}
