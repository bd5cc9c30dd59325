// The tests' view of a filter's inside: a copy of its state, to check what an
// operation left where nothing the filter delivers or returns shows it, a few
// set-up calls that put a filter in the middle of a case, and its reader,
// which the tests drive through the reader's public calls. The read cycle
// itself is driven through the filter's own calls. Nothing else hands out a
// member to write. The filter and its reader name this class their friend (the
// set-up calls write the reader's file, handle and buffer, which its public
// calls only fill by opening a file); no other code outside the plug-in sees
// past its two interfaces.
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
    using FileState = ts::RecordingReader::FileState;
    explicit CTsSrcFilterTestView(CTsSrcFilter& filter) : m_filter(filter) {}

    // ---- the state, read-only ----
    CTsSrcFilterState state() const
    {
        const ts::RecordingReader& reader = m_filter.m_reader;
        const FileState& file = reader.m_file;
        CTsSrcFilterState copy;
        copy.fileHandle = reader.m_hFile;
        copy.filePath = reader.m_strFilePath;
        copy.workBuffer = reader.m_pReadBuf;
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
        copy.curTime = file.m_dlCurTime;
        copy.pacingAnchor = m_filter.m_pacing.m_dlBeginReadTime;
        copy.backwardPacingOrigin = m_filter.m_pacing.m_dlBackBeginTime;
        copy.pendingJumpTime = m_filter.m_dlJumpTime;
        copy.stepCallback = m_filter.m_pfnStepCallback;
        copy.play = playModeStateOf(m_filter.m_play);
        return copy;
    }
    PlayModeState playMode() const { return state().play; }
    FileState fileState() const { return m_filter.m_reader.m_file; }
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
        m_filter.m_reader.m_file = file;
        m_filter.m_reader.m_dlShownEndTime.store(file.m_dlEndTime);
    }
    void givenPlayMode(const PlayModeState& mode) const { loadPlayMode(m_filter.m_play, mode); }
    // A speed and direction alone, none of the requests a speed code makes.
    void givenSpeed(uint32_t ulSpeed, bool bForward) const { loadSpeed(m_filter.m_play, ulSpeed, bForward); }
    // The play time reached, counted from the file's begin time.
    void givenPlayTime(int64_t dlBeginTime, int64_t dlCurTime) const
    {
        m_filter.m_reader.m_file.m_dlBeginTime = dlBeginTime;
        givenCurTime(dlCurTime);
    }
    void givenCurTime(int64_t dlCurTime) const { m_filter.m_reader.m_file.m_dlCurTime = dlCurTime; }
    // The first PAT and the time of the first PCR, as an open finds them.
    void givenFileStart(int64_t dlBeginPos, int64_t dlBeginTime) const
    {
        m_filter.m_reader.m_file.m_dlBeginPos = dlBeginPos;
        m_filter.m_reader.m_file.m_dlBeginTime = dlBeginTime;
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
    void givenLastFrameTime(int64_t dlLastFrameTime) const
    {
        m_filter.m_reader.m_file.m_dlLastFrameTime = dlLastFrameTime;
    }

    // A handle and a work buffer as a successful open leaves them, without the
    // open's searches (-1 or nullptr: none); the filter's close releases them.
    void givenOpenFile(int32_t hFile, uint8_t* pWorkBuffer) const
    {
        m_filter.m_reader.m_hFile = hFile;
        m_filter.m_reader.m_pReadBuf = pWorkBuffer;
    }

    // ---- the reader, for its own public calls ----
    ts::RecordingReader& reader() const { return m_filter.m_reader; }

private:
    CTsSrcFilter& m_filter;
};

// The view of a filter, for one statement: testView(filter).state().curPos
inline CTsSrcFilterTestView testView(CTsSrcFilter& filter)
{
    return CTsSrcFilterTestView(filter);
}

// A filter's reader, to drive the reading side through its own calls:
// readerOf(filter).searchPat(dlPos)
inline ts::RecordingReader& readerOf(CTsSrcFilter& filter)
{
    return testView(filter).reader();
}
