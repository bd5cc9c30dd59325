// The read cycle the host drives: the jump phase, the pause, the key-position
// phase, the pacing, then one block up to its first PCR, with frame tracking
// for the still modes.

#include <optional>

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_recording_reader.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

const char* const kReadControlFn = "CTsSrcFilter::readControl";
const char* const kReadPacketFn = "CTsSrcFilter::readPacket";

}  // namespace

uint32_t CTsSrcFilter::readDataPacket(CDataPacket* pPacket)
{
    static const char* const kFn = "CTsSrcFilter::readDataPacket";
    if (pPacket == nullptr || pPacket->getData() == nullptr) {
        TS_LOG(4, kErrInvalidParam, "[%s] %s The data packet or its data area is null.", kFn,
               PortPrefix(m_ulPortID).text);
        return kErrInvalidParam;
    }
    uint32_t ulResult = readControl();
    for (;;) {
        if (ulResult != kOk) {
            if (ulResult != kEndOfFile && ulResult != kPaused && ulResult != kPacingWait)
                TS_LOG(4, ulResult, "[%s] %s read control failed in %s file.", kFn, PortPrefix(m_ulPortID).text,
                       m_reader.path());
            return ulResult;
        }
        bool bFrameEndedByTheEnd = false;
        ulResult = readPacket(pPacket, bFrameEndedByTheEnd);
        if (!bFrameEndedByTheEnd)
            break;
        // In backward play the end of the file completed the frame of the last
        // key position: the same call moves on to the previous one, so that a
        // host that asked to go back is never told of the end.
        ulResult = prepareNextBlock();
    }
    if (ulResult != kOk) {
        if (ulResult != kEndOfFile)
            TS_LOG(4, ulResult, "[%s] %s read Packet failed in %s file.", kFn, PortPrefix(m_ulPortID).text,
                   m_reader.path());
        return ulResult;
    }
    return kOk;
}

uint32_t CTsSrcFilter::readControl()
{
    const uint32_t ulResult = runPendingJump();
    if (ulResult != kOk)
        return ulResult;
    if (m_play.isPaused()) {
        TS_LOG(1, kPaused, "[%s] %s The status of filter is pause.", kReadControlFn, PortPrefix(m_ulPortID).text);
        VELT_msleep(kPauseSleepMs);
        return kPaused;
    }
    return prepareNextBlock();
}

uint32_t CTsSrcFilter::prepareNextBlock()
{
    uint32_t ulResult = runKeyPositionMove();
    if (ulResult != kOk)
        return ulResult;
    ulResult = timeControl();
    // A pacing wait has time to spare for a look at the length.
    if (ulResult == kPacingWait) {
        const uint32_t ulGrowth = m_reader.followGrowth(CQVTime::getCurrentTime());
        if (ulGrowth != kOk)
            return ulGrowth;
    }
    if (ulResult != kOk) {
        TS_LOG(1, ulResult, "[%s] %s time control failed.", kReadControlFn, PortPrefix(m_ulPortID).text);
        return ulResult;
    }
    return kOk;
}

uint32_t CTsSrcFilter::readPacket(CDataPacket* pPacket, bool& bFrameEndedByTheEnd)
{
    uint32_t ulResult = checkHostBuffer(*pPacket);
    if (ulResult != kOk)
        return ulResult;
    // A move to a key picture with no PAT of its own hands the host's
    // demultiplexer the programme's tables first, copied from the file.
    const uint32_t ulTablesLen = m_reader.takeTablesBlock(pPacket->getData(), pPacket->getDataLen());
    if (ulTablesLen != 0) {
        m_play.clearEnds();
        pPacket->setDataLen(ulTablesLen);
        return kOk;
    }
    uint32_t ulReadLen = 0;
    ulResult = m_reader.readNextBlock(pPacket->getData(), ulReadLen, kReadPacketFn);
    if (ulResult == kEndOfFile) {
        // Whatever has been written since shows at the next read.
        const uint32_t ulGrowth = m_reader.followGrowth(CQVTime::getCurrentTime());
        if (ulGrowth != kOk)
            return ulGrowth;
        bFrameEndedByTheEnd = reachEndOfFile();
        return kEndOfFile;
    }
    if (ulResult != kOk) {
        // A failed seek to a sync triple leaves the file pointer after the
        // region searched: the next read starts at the position reported.
        TS_LOG(4, ulResult, "[%s] Failed to synchronize and read data!", kReadPacketFn);
        return m_reader.leftFilePointerAway(ulResult);
    }
    m_play.clearEnds();
    pPacket->setDataLen(ulReadLen);
    ulResult = cutAtFirstPcr(*pPacket, ulReadLen);
    if (ulResult != kOk)
        return ulResult;
    notifyStepDone();
    return kOk;
}

uint32_t CTsSrcFilter::checkHostBuffer(const CDataPacket& packet)
{
    if (!m_reader.isOpen()) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File[%s] has not been opened.", kReadPacketFn, PortPrefix(m_ulPortID).text,
               m_reader.path());
        return kErrNotOpen;
    }
    const uint32_t ulCapacity = packet.getDataLen();
    if (ulCapacity < uint32_t(kBlockSize)) {
        TS_LOG(4, kErrNoMemory,
               "[%s] %s The size of memory[%u bytes] input is smaller than that[%d bytes] once read from file[%s]",
               kReadPacketFn, PortPrefix(m_ulPortID).text, ulCapacity, kBlockSize, m_reader.path());
        return kErrNoMemory;
    }
    return kOk;
}

bool CTsSrcFilter::reachEndOfFile()
{
    // Backward play outputs each frame forwards from a key position. When the
    // last PAT comes after the last frame-marking PCR, that frame runs into the
    // end before a new PCR can complete it: the end completes it, and the
    // caller moves back to the previous key position instead of the filter
    // pausing at the end.
    if (m_play.finishFrameAtFileEnd())
        return true;
    // The synchronizer has logged the end.
    m_play.pauseAtEnd();
    return false;
}

uint32_t CTsSrcFilter::cutAtFirstPcr(CDataPacket& packet, uint32_t ulReadLen)
{
    const int64_t dlPrevTime = m_reader.file().m_dlCurTime;
    uint32_t ulDelivered = ulReadLen;
    std::optional<uint32_t> pcrOffset;
    uint32_t ulResult = m_reader.cutAtFirstPcr(packet.getData(), ulReadLen, ulDelivered, pcrOffset);
    packet.setDataLen(ulDelivered);
    if (ulResult != kOk)
        return ulResult;
    bool bFrameEnds = false;
    if (m_play.flags().bKeyPictureDue) {
        ulResult = cutAtKeyPictureEnd(packet, dlPrevTime, pcrOffset, bFrameEnds);
        if (ulResult != kOk)
            return ulResult;
    }
    // Without a PCR the whole block goes out.
    if (pcrOffset)
        updateFrameState(dlPrevTime, packet.getData() + *pcrOffset);
    if (bFrameEnds)
        m_play.finishOneFrame();
    return kOk;
}

uint32_t CTsSrcFilter::cutAtKeyPictureEnd(CDataPacket& packet, int64_t dlPrevTime, std::optional<uint32_t>& pcrOffset,
                                          bool& bFrameEnds)
{
    // The frame ends before the picture that begins there, so that none goes
    // out cut short; the rest of the block goes back to the file.
    const std::optional<uint32_t> end =
        m_reader.frameCut(packet.getData(), packet.getDataLen(), m_play.flags().bFrameTimeChanged);
    if (!end)
        return kOk;
    const bool bPcrGoesBack = pcrOffset && *pcrOffset >= *end;
    const uint32_t ulResult =
        m_reader.giveBack(packet.getDataLen() - *end, bPcrGoesBack ? std::optional<int64_t>(dlPrevTime) : std::nullopt);
    if (ulResult != kOk)
        return ulResult;
    packet.setDataLen(*end);
    if (bPcrGoesBack)
        pcrOffset.reset();
    bFrameEnds = true;
    return kOk;
}

void CTsSrcFilter::notifyStepDone()
{
    const StepCallback pfnCallback = m_pfnStepCallback.load();
    if (pfnCallback != nullptr && m_reader.passedStepEnd() && m_play.takeStepNotify())
        pfnCallback(m_ulPortID);
}

bool CTsSrcFilter::isClockJump(int64_t dlPrevTime) const
{
    const int64_t dlStep = m_reader.file().m_dlCurTime - dlPrevTime;
    const PlayMode::Flags mode = m_play.flags();
    // Fast forward and backward play move between key positions that may lie
    // far apart; such a move along the direction of play is waited for, so that
    // the speed holds. Only a move of more than a minute is taken for a jump of
    // the clock.
    if (mode.isKeyFrameSpeed()) {
        const int64_t dlAlong = mode.bForward ? dlStep : -dlStep;
        return dlAlong > kKeyMoveClockJump || -dlAlong > kReanchorGap;
    }
    return dlStep > kReanchorGap || -dlStep > kReanchorGap;
}

void CTsSrcFilter::updateFrameState(int64_t dlPrevTime, const uint8_t* pPcrPacket)
{
    // A jump of the play time (a discontinuity, a key-position move) is not waited for.
    if (isClockJump(dlPrevTime))
        resetBeginReadTime();
    if (const std::optional<int64_t> lastFrameTime = m_reader.takeFrameMark(pPcrPacket))
        m_play.markFrame(m_reader.file().m_dlCurTime, *lastFrameTime);
}
