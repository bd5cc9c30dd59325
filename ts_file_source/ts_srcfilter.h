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
#include <optional>
#include <string>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "ts_constants.h"
#include "ts_mutex.h"
#include "ts_pacing_clock.h"
#include "ts_play_mode.h"
#include "ts_recording_reader.h"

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

    // What the reading side learned of the open file: the probe's dry run,
    // which links the plug-in's code, lists its timeline.
    const ts::RecordingReader& reader() const { return m_reader; }

private:
    // The tests' one way in to the filter's state and to the set-up of a case.
    friend class CTsSrcFilterTestView;

    // ---- file lifecycle (ts_file.cpp): the reader, the pacing and the play
    //      mode forget the file ----
    void closeFile();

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
    // A frame from a key picture: the block cut where a picture begins, once
    // the key picture is out whole and the frame has passed its PCR end;
    // bFrameEnds then.
    uint32_t cutAtKeyPictureEnd(CDataPacket& packet, int64_t dlPrevTime, std::optional<uint32_t>& pcrOffset,
                                bool& bFrameEnds);
    void notifyStepDone();
    void updateFrameState(int64_t dlPrevTime, const uint8_t* pPcrPacket);
    // Whether the play time moved from dlPrevTime so far that the pacing
    // re-anchors rather than waits.
    bool isClockJump(int64_t dlPrevTime) const;

    // ---- jumps (ts_seek.cpp): the jump phase of readControl ----
    uint32_t runPendingJump();
    // The reader's jump, then the pacing re-anchored and neither end reached.
    uint32_t jumpFileByTime(const int64_t* pdlJumpTime);

    // ---- trick play (ts_trick_play.cpp): the key-position phase of readControl ----
    uint32_t runKeyPositionMove();
    uint32_t seekPosition();
    // The moves of seekPosition, by mode, the reader's with the play mode's
    // transitions: forwards to the next PAT; backward step to the start of
    // the GOP before; backward play to the PAT before the one the last frame
    // began at.
    uint32_t moveToNextKeyFrame();
    uint32_t moveToStepGop();
    uint32_t moveToPreviousKeyFrame();
    // Applies one row of the speed-code table; false for an invalid code.
    bool applySpeedCode(uint32_t ulSpeedCode);

    // ---- fixed at construction ----
    const uint32_t m_ulPortID;
    const std::string m_strFilterName;

    // ---- under m_mutex, by both threads; the open and the close set the play
    //      time and the clock without it, while no other call runs ----
    CTsMutex m_mutex;
    ts::PacingClock m_pacing;  // the pacing anchor (ts_pacing_clock.h); the reading
                               // thread's pacing and the control thread's speed change
    // The pending jump, ms from the begin time; -1 none. The control thread
    // sets it, the reading thread and the close clear it, all under the lock;
    // the reading thread may load it without the lock to find none pending.
    std::atomic<int64_t> m_dlJumpTime{-1};

    // The file and all that was read from it (ts_recording_reader.h): the
    // reading thread's, and the open's and close's while no other call runs.
    // Its play time is written under m_mutex, which the reader is given, and
    // read by the progress query under it; the reading thread, its one
    // writer, reads it without. The control thread reads the span, the path
    // and whether a file is open.
    ts::RecordingReader m_reader;

    // ---- the play mode (ts_play_mode.h): one atomic mode that m_mutex does
    //      not guard; the control thread's setReadSpeed changes it holding the
    //      lock where it can, for the pacing's sake, the reading thread without ----
    ts::PlayMode m_play;
    // The reading thread's: what its pacing last found due (ts_pacing_clock.h).
    ts::DuePlayTime m_lastDue;
    // Set by setStepCallback on the control thread; the reading thread calls it.
    std::atomic<StepCallback> m_pfnStepCallback{nullptr};
};
