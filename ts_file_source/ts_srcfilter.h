// The TS file source filter: one object per playback channel.
//
// Two host threads come in. The reading thread runs readDataPacket and
// everything behind it (file access, searches, sleeps, the step callback); the
// control thread runs the CIMediaOperate side. The host opens and releases a
// file while no other call runs on the filter. Beside each member: who writes
// it, who reads it, and what makes that safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "ts_mutex.h"

class CTsSrcFilter : public CISourceFilter, public CIMediaOperate
{
public:
    CTsSrcFilter(uint32_t ulPortID, const std::string& strName);
    ~CTsSrcFilter() override;

    CTsSrcFilter(const CTsSrcFilter&) = delete;
    CTsSrcFilter& operator=(const CTsSrcFilter&) = delete;

    // ---- CISourceFilter ----
    int32_t initSource(void* pParam) override;
    void releaseSource() override;
    void setFilePath(const std::string& strPath, uint32_t ulFlags) override;
    void setMediaInfo(const void* pInfo, uint32_t ulInfoLen) override;
    uint32_t openDestSource() override;
    uint32_t readDataPacket(CDataPacket* pPacket) override;
    int32_t control(uint32_t ulCommand, void* pIn, void* pOut) override;
    std::string getFilterName() override;

    // ---- CIMediaOperate ----
    uint32_t getCurPlayTime(std::string& strSeconds) override;
    uint32_t getTotalTime(std::string& strSeconds) override;
    int32_t setVolume(int32_t lVolume) override;
    int32_t setPlayMode(int32_t lMode) override;
    uint32_t jumpByTime(const std::string& strSeconds) override;
    int32_t jumpByFrame(int32_t lFrames) override;
    void setEventSink(void* pSink) override;
    int32_t isReadEnd() override;
    int32_t isReadBegin() override;
    uint32_t setReadSpeed(uint32_t ulSpeedCode) override;
    void setStepCallback(StepCallback pfnCallback) override;

    // The operations below are the filter's own; the host reaches the object
    // only through the two interfaces above, and the class is not exported.

    // Moves the file pointer to dlPos from the start of the file; 0, or 14411
    // after logging the failed move for pszFunction.
    uint32_t seekTo(int64_t dlPos, const char* pszFunction);

    // ---- packet synchronizer (forwards: the position equals the file pointer;
    //      backwards: it is the boundary the next block ends at) ----
    uint32_t syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);
    uint32_t backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);
    // Offset of the first k below (count - 564) with sync bytes at k, k+188, k+376.
    uint32_t findSyncPos(const uint8_t* pData, int32_t lCount, uint32_t& ulOffset);

    // ---- packet inspection: look at lLen / 188 whole packets, write outputs only on success ----
    uint32_t getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset);
    uint32_t getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset);
    uint32_t getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset);
    void parsePid(const uint8_t* pData, const int32_t& lLen);

    // ---- PAT and PCR searches: leave the position and the file pointer on the packet found ----
    uint32_t searchPcr(int64_t& dlPos, int64_t& dlPlayTime);
    uint32_t backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime);
    uint32_t searchPat(int64_t& dlPos);
    uint32_t backSearchPat(int64_t& dlPos);

    // ---- file lifecycle ----
    void closeFile();
    uint32_t getFileLength();
    uint32_t readBeginTime();
    uint32_t readEndTime();

    // ---- video and GOP searches ----
    uint32_t searchVideoPid(int64_t dlLastReadPos);
    uint32_t backSearchVideoFrame(int64_t& dlPos);
    uint32_t backSeekGopPos(int64_t& dlPos, int64_t& dlStepEndPos);

    // ---- pacing ----
    uint32_t timeControl();
    void resetBeginReadTime();

    // ---- read cycle ----
    uint32_t readControl();
    uint32_t readPacket(CDataPacket* pPacket);
    void updateFrameState(int64_t dlPrevTime, const uint8_t* pPcrPacket);
    void resetPlayState();

    // ---- seeking by time and trick play ----
    uint32_t jumpFileByTime(const int64_t* pdlJumpTime);
    uint32_t seekPosition();

    // Members, in the order the filter's shape fixes. Play times are ms on the
    // filter's PCR clock; positions are byte offsets in the file.

    const uint32_t m_ulPortID;
    const std::string m_strFilterName;
    int32_t m_hFile;  // reading side; -1 while no file is open
    std::string m_strFilePath;
    uint32_t m_ulPmtPid;                    // reading side only
    uint32_t m_ulVideoPid;                  // reading side only; 0 none learned
    int64_t m_dlBeginTime;                  // written at open; read by both threads afterwards
    int64_t m_dlCurTime;                    // written by the reading thread under m_mutex;
                                            // read by the control thread under m_mutex
    int64_t m_dlPcrBase;                    // origin of the play-time clock; 0 not set
    std::atomic<int64_t> m_dlOneFrameTime;  // reading thread; reset by setReadSpeed
    CTsMutex m_mutex;
    int64_t m_dlEndTime;        // written at open
    int64_t m_dlBeginReadTime;  // pacing anchor, system ms; 0 not anchored;
                                // written and read under m_mutex during playback
    int64_t m_dlJumpTime;       // pending jump; -1 none; only under m_mutex
    std::atomic<int32_t> m_bOneFrame;
    int64_t m_dlFileLength;
    uint8_t* m_pReadBuf;  // 9400-byte work buffer while a file is open
    int64_t m_dlCurPos;   // reading side only
    int64_t m_dlBeginPos;
    std::atomic<uint32_t> m_ulSpeed;  // control thread writes (setReadSpeed), reading thread reads
    std::atomic<int32_t> m_bForward;
    std::atomic<int32_t> m_bReadEnd;  // reading thread writes, control thread reads
    std::atomic<int32_t> m_bReadBegin;
    std::atomic<int32_t> m_bSingleFrame;
    int64_t m_dlLastFrameTime;  // reading side only
    std::atomic<int32_t> m_bSeekKeyPos;
    int64_t m_dlStepEndPos;  // reading side only
    std::atomic<int32_t> m_bStepNotify;
    std::atomic<StepCallback> m_pfnStepCallback;
    int64_t m_dlBackBeginTime;            // backward pacing origin; under m_mutex like the anchor
    bool m_bRestorePointer;               // reading side: a failed seek left the file pointer
                                          // away from m_dlCurPos; move it back before reading on
    std::atomic<int64_t> m_dlBackKeyPos;  // PAT where the last backward-play frame began; -1 none.
                                          // Reading thread; cleared by a new mode, a jump, a close

private:
    // Applies one row of the speed-code table; false for an invalid code.
    bool applySpeedCode(uint32_t ulSpeedCode);
    // The anchor that makes the current play time due now; caller holds m_mutex.
    void reanchorLocked(int64_t dlNow);
    // Sets m_dlCurTime under m_mutex; false when the lock was not acquired.
    bool commitCurTime(int64_t dlPlayTime);
    // Moves the file pointer back to m_dlCurPos after a failed seek; 0 or 14411.
    uint32_t restoreFilePointer(const char* pszFunction);
    // The jump phase and the key-position phase of readControl.
    uint32_t runPendingJump();
    uint32_t runKeyPositionMove();
};
