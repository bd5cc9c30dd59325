// The TS file source filter: one object per playback channel.
//
// Two host threads come in. The reading thread runs readDataPacket and
// everything behind it (file access, searches, sleeps, the step callback); the
// control thread runs the CIMediaOperate side. The host opens and releases a
// file while no other call runs on the filter. The members are grouped by who
// writes them; beside each: who reads it, and what makes that safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "ts_block_search.h"
#include "ts_constants.h"
#include "ts_mutex.h"
#include "ts_pacing_clock.h"
#include "ts_play_mode.h"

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

private:
    // The tests' one way in to the filter's state and internal operations.
    friend class CTsSrcFilterTestView;

    // ---- file-pointer moves and the play time (ts_play_state.cpp) ----
    // The line a failed move of the file pointer logs, one per kind of move;
    // each keeps its own wording and argument order.
    enum class SeekMessage
    {
        kDestPosition,       // the synchronizer, the searches, the restore of the read position
        kDeliveredBlockEnd,  // the read cycle's move back to the end of the delivered part
        kJumpMiddle,         // a jump's first probe
        kFileStart,          // a jump to 0, the open's search for the begin time
        kJumpDestination,    // a jump's move to the PAT it found
        kOnePacketBack,      // backward play and the backward step, before the next search
        kDamagedData,        // the backward synchronizer, to the region before damage
        kOpenReadPosition,   // the open, to the first PAT
        kCurrentPosition,    // the length query, asking where the pointer is
        kLengthAtEnd,        // the length query, to the end
        kBackFromEnd,        // the length query, back from the end
        kFileEnd,            // the open's search for the end time
        kBeginPos,           // the video-PID search, to the first PAT
        kLastReadPos,        // the video-PID search, back where it began
    };
    void logSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr);
    // VELT_llseek on the open file; on failure logs the message's line for
    // pszFunction and returns the negative result.
    int64_t moveFilePointer(int64_t dlOffset, int32_t lOrigin, SeekMessage message, const char* pszFunction);
    // Moves the file pointer to dlPos from the start of the file; kOk, or kErrSeekFailed
    // after logging the failed move.
    uint32_t seekTo(int64_t dlPos, const char* pszFunction, SeekMessage message = SeekMessage::kDestPosition);
    // Notes that a failure left the file pointer away from m_dlCurPos; returns ulResult.
    uint32_t leftFilePointerAway(uint32_t ulResult);
    // Moves the file pointer back to m_dlCurPos after such a failure; kOk or kErrSeekFailed.
    uint32_t restoreFilePointer(const char* pszFunction);
    // Sets m_dlCurTime under m_mutex; false when the lock was not acquired.
    bool commitCurTime(int64_t dlPlayTime);
    // Pauses at the beginning, raises its flag and logs it for pszFunction.
    void pauseAtBeginning(const char* pszFunction);

    // ---- packet synchronizer (forwards: the position equals the file pointer;
    //      backwards: it is the boundary the next block ends at) ----
    uint32_t syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);
    uint32_t backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);
    // The steps of backSyncRead. The block that ends at dlPos, read into pBuf
    // with the position and the file pointer at its start; bSynced: all its
    // packets carry the sync byte. Before the first packet it rewinds instead.
    uint32_t readBlockBefore(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen, bool& bSynced);
    // The position to the first PAT and the play time to the begin time;
    // kBeginOfFile with its line.
    uint32_t rewindToBeginning(int64_t& dlPos);
    uint32_t logBackwardBeginning();
    // The last sync triple in the region that ends at the damaged block at
    // dlPos; after a triple-free region only the windows that examine triple
    // starts it did not rule out. kOk with dlTriple at the triple, or -1 when
    // a full region holds none; kBeginOfFile when a shorter one holds none.
    uint32_t findSyncBeforeDamage(int64_t& dlPos, bool bTripleFreeBehind, int64_t& dlTriple);
    // Reads the bytes of the region before dlPos that its windows from
    // ulFirstWindow to ulLastWindow examine into their places in m_pReadBuf;
    // the position stands after them.
    uint32_t readRegionBefore(int64_t& dlPos, uint32_t ulRegionLen, uint32_t ulFirstWindow, uint32_t ulLastWindow,
                              bool bTripleFreeBehind);
    // Logs a read of lPackets packets that failed, with the system's error, in
    // pszFormat's wording; 14412.
    uint32_t logReadFailure(const char* pszFormat, const char* pszFunction, int32_t lPackets);

    // ---- packet inspection: look at lLen / 188 whole packets, write outputs only on success ----
    uint32_t getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset);
    uint32_t getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset);
    uint32_t getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset);
    void parsePid(const uint8_t* pData, const int32_t& lLen);

    // ---- PAT and PCR searches: leave the position and the file pointer on the packet found ----
    using SyncLoss = ts::SyncLoss;
    uint32_t searchPcr(int64_t& dlPos, int64_t& dlPlayTime, SyncLoss syncLoss);
    uint32_t backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime);
    uint32_t searchPat(int64_t& dlPos, SyncLoss syncLoss);
    uint32_t backSearchPat(int64_t& dlPos);
    // The synchronizer and the file pointer as the searches' walk reads them
    // (ts_block_search.h).
    class SearchReader final : public ts::BlockReader
    {
    public:
        explicit SearchReader(CTsSrcFilter& filter) : m_filter(filter) {}
        bool isOpen() const override;
        uint32_t readBlock(bool bForward, int64_t& dlPos, uint32_t& ulReadLen) override;
        uint32_t seekTo(int64_t dlPos, const char* pszFunction) override;

    private:
        CTsSrcFilter& m_filter;
    };

    // ---- file lifecycle ----
    void closeFile();
    uint32_t getFileLength();
    uint32_t readBeginTime();
    uint32_t readEndTime();
    // ---- a recording still being written ----
    // At most once a second, on the reading thread: a file grown since the
    // last look has its length and end time measured again. kOk, or the
    // failure of the file that the look met.
    uint32_t followGrowth(int64_t dlNow);

    // ---- video and GOP searches ----
    uint32_t searchVideoPid(int64_t dlLastReadPos);
    uint32_t backSearchVideoFrame(int64_t& dlPos);
    uint32_t backSeekGopPos(int64_t& dlPos, int64_t& dlStepEndPos);

    // ---- pacing ----
    uint32_t timeControl();
    void resetBeginReadTime();
    // The anchor that makes the current play time due now; caller holds m_mutex.
    void reanchorLocked(int64_t dlNow);

    // ---- read cycle ----
    uint32_t readControl();
    // The key-position move and the pacing of readControl, which a read call
    // makes again when the end of the file completed a backward-play frame.
    uint32_t prepareNextBlock();
    // bFrameEndedByTheEnd: the end of the file completed a backward-play frame,
    // and the move to the previous key position is due at once.
    uint32_t readPacket(CDataPacket* pPacket, bool& bFrameEndedByTheEnd);
    // The steps of readPacket: an open file and a buffer of one block; the end
    // of the file (true: it completed a backward-play frame); the block cut
    // after its first PCR, with the PIDs, the play time and the frame it
    // marks; the step callback once a backward step is out.
    uint32_t checkHostBuffer(const CDataPacket& packet);
    bool reachEndOfFile();
    uint32_t cutAtFirstPcr(CDataPacket& packet, uint32_t ulReadLen);
    void notifyStepDone();
    void updateFrameState(int64_t dlPrevTime, const uint8_t* pPcrPacket);
    // Whether the play time moved from dlPrevTime so far that the pacing
    // re-anchors rather than waits.
    bool isClockJump(int64_t dlPrevTime) const;

    // ---- jumps (ts_seek.cpp): the jump phase of readControl and the bisection ----
    uint32_t runPendingJump();
    uint32_t jumpFileByTime(const int64_t* pdlJumpTime);
    // The bisection by byte offset until a PCR lies within the tolerance of
    // dlTarget; leaves the probe on that PCR, or where the bracket closed.
    uint32_t bisectByPcr(int64_t dlTarget, int64_t& dlProbe, int64_t& dlProbeTime);
    // The PAT delivery resumes at: the first at or after dlPos, else one before it.
    uint32_t searchLandingPat(int64_t& dlPos);
    // The play time at the landing PAT: its next PCR, or the end time when none follows.
    uint32_t searchLandingTime(int64_t dlLanding, int64_t& dlPlayTime);
    // Whether a PCR search stopped at the end of the file as it was opened, so
    // found no PCR after its start; a shorter file has lost what the jump is for.
    bool ranIntoOpenedEnd(uint32_t ulResult, int64_t dlStop) const;
    uint32_t jumpPcrSearchFailed(uint32_t ulResult);

    // ---- trick play (ts_trick_play.cpp): the key-position phase of readControl ----
    uint32_t runKeyPositionMove();
    uint32_t seekPosition();
    // The moves of seekPosition, by mode: forwards to the next PAT; backward
    // step to the start of the GOP before; backward play to the PAT before
    // the one the last frame began at.
    uint32_t moveToNextKeyFrame();
    uint32_t moveToStepGop();
    uint32_t moveToPreviousKeyFrame();
    // backSearchPat from the read position, with its line on failure.
    uint32_t searchPatBeforeCurPos();
    // Applies one row of the speed-code table; false for an invalid code.
    bool applySpeedCode(uint32_t ulSpeedCode);

    // Play times are ms on the filter's PCR clock; positions are byte offsets
    // in the file.

    // ---- fixed at construction ----
    const uint32_t m_ulPortID;
    const std::string m_strFilterName;

    // What the filter knows of the open file: the open fills it and closeFile
    // resets it by assignment, so that nothing learned from one file carries
    // over to the next. Written while no other call runs (the open, the close)
    // and by the reading thread; the control thread reads only the span.
    struct FileState
    {
        int64_t m_dlBeginTime = 0;     // time of the first PCR; both threads
        int64_t m_dlEndTime = 0;       // time of the last PCR; reading thread (m_dlShownEndTime for the other)
        int64_t m_dlFileLength = 0;    // reading thread (a jump's bracket, the end it runs into)
        int64_t m_dlOpenLength = 0;    // the length at the open: a short read past it meets a writer
        int64_t m_dlLengthSeenAt = 0;  // clock time of the last look at the length; reading thread
        int64_t m_dlBeginPos = 0;      // the first PAT; reading thread
        // ---- reading thread only ----
        uint32_t m_ulPmtPid = 0;         // PID the PAT names for the PMT
        uint32_t m_ulVideoPid = 0;       // video PID the PMT names; 0 none learned
        bool m_bVideoPcrSeen = false;    // a PCR came in a packet of m_ulVideoPid: frames end by those
        int64_t m_dlPcrBase = 0;         // origin of the play-time clock; 0 not set (the open sets it)
        int64_t m_dlCurPos = 0;          // read position: the next block starts here
        int64_t m_dlLastFrameTime = -1;  // frame PCR time of the block last delivered, for the step
        int64_t m_dlStepEndPos = 0;      // a backward step is done once delivery passes this position
        bool m_bRestorePointer = false;  // a failed seek left the file pointer away from
                                         // m_dlCurPos; move it back before reading on
    };

    // ---- set at open (setFilePath, openDestSource, closeFile), while no other
    //      call runs; read afterwards by the threads named ----
    int32_t m_hFile = -1;           // -1 while no file is open; the reading thread reads and
                                    // seeks through it, the control thread's jump request and
                                    // progress queries test it for an open file
    std::string m_strFilePath;      // both threads, in log lines
    uint8_t* m_pReadBuf = nullptr;  // 9400-byte work buffer of the synchronizer and the
                                    // searches; reading thread
    FileState m_file;

    // ---- under m_mutex, by both threads; the open and the close set the play
    //      time and the clock without it, while no other call runs ----
    CTsMutex m_mutex;
    int64_t m_dlCurTime = 0;    // play time of the last PCR delivered; the reading
                                // thread writes it under the lock (the block's PCR,
                                // commitCurTime) and, as its one writer, reads it
                                // without; the progress query reads it under the lock
    ts::PacingClock m_pacing;   // the pacing anchor (ts_pacing_clock.h); the reading
                                // thread's pacing and the control thread's speed change
    int64_t m_dlJumpTime = -1;  // pending jump, ms from the begin time; -1 none; the
                                // control thread sets it, the reading thread and the
                                // close clear it

    // ---- the play mode (ts_play_mode.h): one atomic mode that m_mutex does
    //      not guard; the control thread's setReadSpeed changes it holding the
    //      lock where it can, for the pacing's sake, the reading thread without ----
    ts::PlayMode m_play;
    // Set by setStepCallback on the control thread; the reading thread calls it.
    std::atomic<StepCallback> m_pfnStepCallback{nullptr};
    // The end time as the control thread's total and jump range see it,
    // without the lock: the open and the close set it, and the reading thread
    // as a recording still being written grows.
    std::atomic<int64_t> m_dlShownEndTime{0};
};
