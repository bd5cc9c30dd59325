// The tests' view of a filter's inside: a copy of its state, to check what an
// operation left where nothing the filter delivers or returns shows it, a few
// set-up calls that put a filter in the middle of a case, and its internal
// operations, to drive one part of the filter on its own. Nothing hands out a
// member to write. The filter names this class its friend; no other code
// outside the plug-in sees past its two interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "play_mode_state.h"
#include "ts_packet.h"
#include "ts_srcfilter.h"

// A filter's state at one moment, copied: the file, the read position, the
// play time, the pacing anchor, the pending jump and the play mode.
struct CTsSrcFilterState
{
    int32_t fileHandle = -1;
    std::string filePath;
    uint8_t* workBuffer = nullptr;  // compared or handed back to givenOpenFile, never read through
    int64_t beginTime = 0;
    int64_t endTime = 0;
    int64_t fileLength = 0;
    int64_t beginPos = 0;
    uint32_t pmtPid = 0;
    uint32_t videoPid = 0;
    int64_t pcrBase = 0;
    int64_t curPos = 0;
    int64_t lastFrameTime = -1;
    int64_t stepEndPos = 0;
    int64_t curTime = 0;
    int64_t pacingAnchor = 0;
    int64_t backwardPacingOrigin = 0;
    int64_t pendingJumpTime = -1;
    StepCallback stepCallback = nullptr;
    PlayModeState play;
};

class CTsSrcFilterTestView
{
public:
    explicit CTsSrcFilterTestView(CTsSrcFilter& filter) : m_filter(filter) {}

    // ---- the state, read-only ----
    CTsSrcFilterState state() const
    {
        const CTsSrcFilter::FileState& file = m_filter.m_file;
        CTsSrcFilterState copy;
        copy.fileHandle = m_filter.m_hFile;
        copy.filePath = m_filter.m_strFilePath;
        copy.workBuffer = m_filter.m_pReadBuf;
        copy.beginTime = file.m_dlBeginTime;
        copy.endTime = file.m_dlEndTime;
        copy.fileLength = file.m_dlFileLength;
        copy.beginPos = file.m_dlBeginPos;
        copy.pmtPid = file.m_ulPmtPid;
        copy.videoPid = file.m_ulVideoPid;
        copy.pcrBase = file.m_dlPcrBase;
        copy.curPos = file.m_dlCurPos;
        copy.lastFrameTime = file.m_dlLastFrameTime;
        copy.stepEndPos = file.m_dlStepEndPos;
        copy.curTime = m_filter.m_dlCurTime;
        copy.pacingAnchor = m_filter.m_pacing.m_dlBeginReadTime;
        copy.backwardPacingOrigin = m_filter.m_pacing.m_dlBackBeginTime;
        copy.pendingJumpTime = m_filter.m_dlJumpTime;
        copy.stepCallback = m_filter.m_pfnStepCallback;
        copy.play = playModeStateOf(m_filter.m_play);
        return copy;
    }
    PlayModeState playMode() const { return state().play; }
    using FileState = CTsSrcFilter::FileState;
    FileState fileState() const { return m_filter.m_file; }
    uint32_t portId() const { return m_filter.m_ulPortID; }
    // Whether another thread could take the filter's lock now; taken and let go at once.
    bool lockIsFree() const
    {
        if (m_filter.m_mutex.tryacquire() != 0)
            return false;
        m_filter.m_mutex.release();
        return true;
    }

    // ---- set-up: a filter in the middle of a case ----
    // What a file's reading learned, as if reading had learned it.
    // As an open leaves it: the end time is also the one the control thread sees.
    void givenFileState(const FileState& file) const
    {
        m_filter.m_file = file;
        m_filter.m_dlShownEndTime.store(file.m_dlEndTime);
    }
    void givenPlayMode(const PlayModeState& mode) const { loadPlayMode(m_filter.m_play, mode); }
    // A speed and direction alone, none of the requests a speed code makes.
    void givenSpeed(uint32_t ulSpeed, bool bForward) const { loadSpeed(m_filter.m_play, ulSpeed, bForward); }
    // The play time reached, counted from the file's begin time.
    void givenPlayTime(int64_t dlBeginTime, int64_t dlCurTime) const
    {
        m_filter.m_file.m_dlBeginTime = dlBeginTime;
        givenCurTime(dlCurTime);
    }
    void givenCurTime(int64_t dlCurTime) const { m_filter.m_dlCurTime = dlCurTime; }
    // The first PAT and the time of the first PCR, as an open finds them.
    void givenFileStart(int64_t dlBeginPos, int64_t dlBeginTime) const
    {
        m_filter.m_file.m_dlBeginPos = dlBeginPos;
        m_filter.m_file.m_dlBeginTime = dlBeginTime;
    }
    // The ends reached, the rest of the play mode as it is.
    void givenEnds(bool bReadEnd, bool bReadBegin) const { loadEnds(m_filter.m_play, bReadEnd, bReadBegin); }
    // A jump request in ms from the begin time; -1 none.
    void givenPendingJump(int64_t dlJumpTime) const { m_filter.m_dlJumpTime = dlJumpTime; }
    void givenPacing(int64_t dlAnchor, int64_t dlBackwardOrigin) const
    {
        m_filter.m_pacing.m_dlBeginReadTime = dlAnchor;
        m_filter.m_pacing.m_dlBackBeginTime = dlBackwardOrigin;
    }
    void givenLastFrameTime(int64_t dlLastFrameTime) const { m_filter.m_file.m_dlLastFrameTime = dlLastFrameTime; }

    // A handle and a work buffer as a successful open leaves them, without the
    // open's searches (-1 or nullptr: none); the filter's close releases them.
    void givenOpenFile(int32_t hFile, uint8_t* pWorkBuffer) const
    {
        m_filter.m_hFile = hFile;
        m_filter.m_pReadBuf = pWorkBuffer;
    }

    // ---- internal operations ----
    uint32_t syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen) const
    {
        return m_filter.syncRead(dlPos, pBuf, ulReadLen);
    }
    uint32_t backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen) const
    {
        return m_filter.backSyncRead(dlPos, pBuf, ulReadLen);
    }
    uint32_t findSyncPos(const uint8_t* pData, int32_t lCount, uint32_t& ulOffset) const
    {
        return ts::findSyncPos(pData, lCount, ulOffset);
    }
    uint32_t getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset) const
    {
        return m_filter.getPatPos(pData, lLen, ulOffset);
    }
    uint32_t getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset) const
    {
        return m_filter.getPcr(pData, lLen, dlPlayTime, ulOffset);
    }
    // getPcr into the begin time, as the open's first PCR search calls it: the
    // first PCR read becomes the origin of the play-time clock.
    uint32_t getBeginTimePcr(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset) const
    {
        return m_filter.getPcr(pData, lLen, m_filter.m_file.m_dlBeginTime, ulOffset);
    }
    uint32_t getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset) const
    {
        return m_filter.getVideoFramePos(pData, lLen, ulOffset);
    }
    void parsePid(const uint8_t* pData, int32_t lLen) const { m_filter.parsePid(pData, lLen); }
    using SyncLoss = CTsSrcFilter::SyncLoss;
    uint32_t searchPcr(int64_t& dlPos, int64_t& dlPlayTime, SyncLoss syncLoss = SyncLoss::kFails) const
    {
        return m_filter.searchPcr(dlPos, dlPlayTime, syncLoss);
    }
    uint32_t backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime) const
    {
        return m_filter.backSearchPcr(dlPos, dlPlayTime);
    }
    uint32_t searchPat(int64_t& dlPos, SyncLoss syncLoss = SyncLoss::kFails) const
    {
        return m_filter.searchPat(dlPos, syncLoss);
    }
    uint32_t backSearchPat(int64_t& dlPos) const { return m_filter.backSearchPat(dlPos); }
    uint32_t readControl() const { return m_filter.readControl(); }
    uint32_t readPacket(CDataPacket* pPacket) const
    {
        bool bFrameEndedByTheEnd = false;
        return m_filter.readPacket(pPacket, bFrameEndedByTheEnd);
    }
    uint32_t timeControl() const { return m_filter.timeControl(); }
    void resetBeginReadTime() const { m_filter.resetBeginReadTime(); }
    uint32_t searchVideoPid(int64_t dlLastReadPos) const { return m_filter.searchVideoPid(dlLastReadPos); }
    uint32_t backSearchVideoFrame(int64_t& dlPos) const { return m_filter.backSearchVideoFrame(dlPos); }
    uint32_t backSeekGopPos(int64_t& dlPos, int64_t& dlStepEndPos) const
    {
        return m_filter.backSeekGopPos(dlPos, dlStepEndPos);
    }
    uint32_t seekPosition() const { return m_filter.seekPosition(); }
    uint32_t jumpFileByTime(const int64_t* pdlJumpTime) const { return m_filter.jumpFileByTime(pdlJumpTime); }

private:
    CTsSrcFilter& m_filter;
};

// The view of a filter, for one statement: testView(filter).state().curPos
inline CTsSrcFilterTestView testView(CTsSrcFilter& filter)
{
    return CTsSrcFilterTestView(filter);
}
