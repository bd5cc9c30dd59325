// The reading side of a playback channel: the recording file, its work buffer
// and everything read from it (its span, its PIDs, the clock origin, the read
// position and the play time), with the packet synchronizer, the searches and
// the bisection of jumps that read it, and the lines their failures log.
//
// The filter's read cycle asks it; it never calls back into the filter. It is
// used by the reading thread, and by the open and the close while no other
// call runs; the control thread reads only the span, the path and whether a
// file is open, and the play time under the lock named at construction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ts_block_search.h"
#include "ts_constants.h"
#include "ts_key_picture.h"
#include "ts_mutex.h"
#include "ts_packet.h"
#include "ts_picture.h"
#include "ts_timeline.h"

class CTsSrcFilterTestView;

namespace ts {

// The line a failed move of the file pointer logs, one per kind of move; each
// keeps its own wording and argument order.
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

// A play time the reading thread may change while the control thread reads
// it without a lock; copied and assigned as a plain value.
class SharedMs
{
public:
    SharedMs(int64_t dlMs = 0) : m_dlMs(dlMs) {}
    SharedMs(const SharedMs& other) : m_dlMs(int64_t(other)) {}
    SharedMs& operator=(const SharedMs& other)
    {
        m_dlMs.store(int64_t(other), std::memory_order_relaxed);
        return *this;
    }
    operator int64_t() const { return m_dlMs.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_dlMs;
};

// What the key positions of fast forward, backward play and the backward step
// are: decided at the first such move, from the recording's video.
enum class KeyKind
{
    kUndecided,
    kPats,      // no picture can be told: a video type without a reader, scrambled, no video
    kPictures,  // the random-access pictures of the video PID
};

// The trick-play moves' knowledge of the key pictures, part of the file state.
struct KeyPictureState
{
    VideoCodec codec = VideoCodec::kUnknown;  // of the video PID, from the PMT
    KeyKind kind = KeyKind::kUndecided;
    // The latest PAT and PMT read up to dlTablesEnd; dlTablesPat is that PAT,
    // the latest before dlTablesEnd, so the copies hold for any picture in between.
    ProgrammeTables tables;
    int64_t dlTablesPat = -1;
    int64_t dlTablesEnd = -1;
    int64_t dlTablesLastPmt = -1;  // the last packet of the PMT PID read up to dlTablesEnd
    // The move landed on a picture with no PAT before it: the copies go out
    // first, ulTablesSent of their bytes so far.
    bool bTablesPending = false;
    uint32_t ulTablesSent = 0;
    int64_t dlPicture = -1;                 // the key picture of the last move
    std::optional<int64_t> lastPicturePts;  // of the last picture start since the key picture
    // Where the delivery under way began (a jump's landing, a move's start)
    // and where its last block ended: a picture in between has been shown.
    int64_t dlRunStart = 0;
    int64_t dlDeliveredEnd = -1;
    KeyPictureEnd pictureEnd;
};

class RecordingReader
{
public:
    // Play times are ms on the recording's timeline: from its first PCR, with
    // each restart of the followed programme's clock laid after the segment
    // before it (ts_timeline.h); positions are byte offsets in the file.
    //
    // What the reader knows of the open file: the open fills it and the close
    // resets it by one assignment, so that nothing learned from one file
    // carries over to the next.
    struct FileState
    {
        int64_t m_dlBeginTime = 0;        // time of the first PCR; both threads
        SharedMs m_dlEndTime = 0;         // the timeline's total; playback or a seek that finds
                                          // an unseen restart lengthens it, and so does the file's
                                          // growth; the control thread reads it
        int64_t m_dlFileLength = 0;       // a jump's bracket, the end it runs into
        int64_t m_dlOpenLength = 0;       // the length at the open: a short read past it meets a writer
        int64_t m_dlLengthSeenAt = 0;     // clock time of the last look at the length
        int64_t m_dlBeginPos = 0;         // the first PAT
        uint32_t m_ulPmtPid = 0;          // PID the PAT names for the PMT
        uint32_t m_ulVideoPid = 0;        // video PID the PMT names; 0 none learned
        bool m_bVideoPcrSeen = false;     // a PCR came in a packet of m_ulVideoPid: frames end by those
        int64_t m_dlPcrBase = 0;          // origin of the play-time clock, set by the open
        PcrPidRule m_pcrRule;             // which PCRs time the play
        ClockTimeline m_timeline{0};      // the segments, from the open's probes and those found since
        PcrProbe m_beginPcr;              // the first PCR the open found
        PcrProbe m_lastPcr;               // the last PCR delivered
        uint32_t m_ulProbeFailure = kOk;  // a probe's seek or read failed: no further probe reads
        bool m_bTimelineGrew = false;     // a PCR met an unseen restart: the timeline took it as a
                                          // probe, the end time is not yet refreshed
        int64_t m_dlCurPos = 0;           // read position: the next block starts here
        int64_t m_dlCurTime = 0;          // play time of the last PCR delivered; written under
                                          // the play-time lock, read by the progress query under it
        int64_t m_dlLastFrameTime = -1;   // frame PCR time of the block last delivered, for the step
        int64_t m_dlStepEndPos = 0;       // a backward step is done once delivery passes this position
        bool m_bRestorePointer = false;   // a failed seek left the file pointer away from
                                          // m_dlCurPos; move it back before reading on
        KeyPictureState m_keys;
    };

    // ulPortID names the channel in the log lines; playTimeLock guards the play
    // time, with whatever its owner reads alongside it.
    RecordingReader(uint32_t ulPortID, CTsMutex& playTimeLock) : m_ulPortID(ulPortID), m_playTimeLock(playTimeLock) {}
    // Releases a file still open; the filter closes its own first.
    ~RecordingReader() { close(); }
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // ---- the file (ts_file.cpp) ----
    void setPath(const std::string& strPath) { m_strFilePath = strPath; }
    const char* path() const { return m_strFilePath.c_str(); }
    bool isOpen() const { return m_hFile != -1; }
    const FileState& file() const { return m_file; }
    const ClockTimeline& timeline() const { return m_file.m_timeline; }
    // The PID whose PCRs time the play; nothing while any PCR does.
    std::optional<uint32_t> timingPid() const { return m_file.m_pcrRule.timingPid(); }
    // Opens the file; kErrOpenFailed with its line for pszFunction.
    uint32_t openFile(const char* pszFunction);
    // The open after the file: the work buffer, the length, the begin time
    // (which sets the clock origin), the end time, and the file pointer at the
    // first PAT. Each failure logs its line for pszFunction; the caller closes.
    uint32_t learnRecording(const char* pszFunction);
    uint32_t readFileLength();
    uint32_t readBeginTime();
    uint32_t readEndTime();
    // Closes the file and frees the buffer; everything learned from the file goes.
    void close();

    // ---- a recording still being written (ts_growth.cpp) ----
    // At most once a second (dlNow on the log writer's clock), on the reading
    // thread: a file grown since the last look has its length and end time
    // measured again, from the new tail only. kOk, or the failure of the file
    // that the look met, with the file pointer back at the read position.
    uint32_t followGrowth(int64_t dlNow);

    // ---- the packet synchronizer (ts_sync.cpp): forwards the position equals
    //      the file pointer; backwards it is the boundary the next block ends at ----
    uint32_t syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);
    uint32_t backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen);

    // ---- packet inspection (ts_packet_scan.cpp): look at lLen / 188 whole
    //      packets, write outputs only on success ----
    static uint32_t getPatPos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset);
    // The first PCR that times the play (the PCR PID rule), its play time on
    // the clock of the file's first PCR.
    uint32_t getPcr(const uint8_t* pData, int32_t lLen, int64_t& dlPlayTime, uint32_t& ulOffset);
    uint32_t getVideoFramePos(const uint8_t* pData, int32_t lLen, uint32_t& ulOffset) const;
    // Learns the PMT PID from PATs and the video PID from PMTs.
    void parsePid(const uint8_t* pData, int32_t lLen);
    // The step of the open that fixes the clock: the first PCR's absolute time
    // becomes the origin, and so the begin time is 0 on that clock.
    void setClockOrigin(int64_t dlFirstPcrMs);

    // ---- PAT and PCR searches (ts_search.cpp): leave the position and the file
    //      pointer on the packet found; PCRs are those that time the play ----
    uint32_t searchTimingPcr(int64_t& dlPos, PcrProbe& pcr, SyncLoss syncLoss = SyncLoss::kFails);
    uint32_t backSearchTimingPcr(int64_t& dlPos, PcrProbe& pcr);
    uint32_t searchPcr(int64_t& dlPos, int64_t& dlPlayTime, SyncLoss syncLoss = SyncLoss::kFails);
    uint32_t backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime);
    uint32_t searchPat(int64_t& dlPos, SyncLoss syncLoss = SyncLoss::kFails);
    uint32_t backSearchPat(int64_t& dlPos);

    // ---- the recording's clock (ts_clock.cpp) ----
    // Play time of a PCR on the timeline. One the timeline cannot place lies
    // after a restart no probe has seen: it becomes a probe, with the last PCR
    // delivered before it, and the timeline grows (settleTimeline).
    int64_t playTimeAt(const PcrProbe& pcr);
    // The play time of the PCR a delivered block is cut at; one that does not
    // run on from the PCR delivered before it marks a restart there.
    int64_t deliveredPlayTime(const PcrProbe& pcr);
    // After the timeline grew: its new restarts narrowed down by probes and the
    // end time refreshed. The probes move the file
    // pointer; it goes back to the read position.
    void settleTimeline();

    // ---- video and GOP searches (ts_video_search.cpp) ----
    uint32_t searchVideoPid(int64_t dlLastReadPos);
    uint32_t backSearchVideoFrame(int64_t& dlPos);
    uint32_t backSeekGopPos(int64_t& dlPos, int64_t& dlStepEndPos);
    // Where the key positions are pictures (decided before the step), the
    // step's start: the key picture at or before the frame at dlStepEndPos,
    // so that reading forwards from there decodes it; nothing by PATs.
    std::optional<uint32_t> stepFromKeyPicture(int64_t dlStepEndPos, int64_t& dlPos);

    // ---- jumps (ts_seek.cpp) ----
    // The one probe of the jumps: the first PCR at or after dlPos, where the
    // file pointer stands, read on across damage; dlPos stands on that PCR,
    // or where the search stopped.
    uint32_t firstPcrAtOrAfter(int64_t& dlPos, int64_t& dlPcrTime);
    // The bisection by byte offset, probing with firstPcrAtOrAfter, until a
    // PCR lies within the tolerance of dlTarget; leaves the probe on that
    // PCR, or where the bracket closed.
    uint32_t bisectByPcr(int64_t dlTarget, int64_t& dlProbe, int64_t& dlProbeTime);
    // Moves the read position and the play time to the PAT delivery resumes
    // at for dlJumpTime ms after the begin time, with the lines before and
    // after; a failure leaves both where they were.
    uint32_t jumpTo(int64_t dlJumpTime);

    // ---- key positions for trick play (ts_trick_play.cpp), from the read position ----
    // Forwards to the next PAT, after restoring the file pointer.
    uint32_t moveToNextKeyPosition();
    // Backward step: to the PAT before the GOP before, noting the step's end.
    uint32_t moveToStepGop();
    // Backward play: to the PAT before the one the last frame began at
    // (dlLastFrameStart, -1 none).
    uint32_t moveToPreviousKeyPosition(int64_t dlLastFrameStart);

    // ---- key pictures for trick play (ts_key_picture_move.cpp) ----
    // Whether the key positions are pictures; decided at the first call, from
    // the recording's video, with the file pointer back at the read position.
    // A failed read or move of the decision is the caller's, decided again next time.
    uint32_t keysArePictures(bool& bPictures);
    // Forwards to the next random-access picture after the read position.
    uint32_t moveToNextKeyPicture();
    // Backwards to the random-access picture before dlLastPicture (-1: before
    // the read position).
    uint32_t moveToPreviousKeyPicture(int64_t dlLastPicture);
    // The key picture the last move went to.
    int64_t keyPicture() const { return m_file.m_keys.dlPicture; }
    // The tables a move without its own PAT sends first, as much as fits
    // ulCapacity in whole packets; 0 when none are due.
    uint32_t takeTablesBlock(uint8_t* pOut, uint32_t ulCapacity);
    // Follows a block about to go out from a key picture: the offset of the
    // first picture start in it (past offset 0) where the frame may end: the
    // key picture is out whole and, with bFrameTimeChanged, the frame's PCR
    // has changed. The packets looked at count as delivered.
    std::optional<uint32_t> frameCut(const uint8_t* pData, uint32_t ulLen, bool bFrameTimeChanged);
    // The last ulBytes of the block just cut go back to the file, to be read
    // again; a PCR among them takes the play time back to dlPlayTime.
    uint32_t giveBack(uint32_t ulBytes, std::optional<int64_t> playTime);

    // ---- what the searches' walk reads through (ts_block_search.h) ----
    // A file is open, with a work buffer to read into.
    bool hasWorkBuffer() const { return m_hFile != -1 && m_pReadBuf != nullptr; }
    // The synchronized block after the position (forwards) or before it
    // (backwards), into the work buffer; the synchronizer's code.
    uint32_t readBlock(bool bForward, int64_t& dlPos, uint32_t& ulReadLen);

    // ---- delivery (ts_recording_reader.cpp) ----
    // The next block at the read position into pBuf, after restoring the file pointer.
    uint32_t readNextBlock(uint8_t* pBuf, uint32_t& ulReadLen, const char* pszFunction);
    // The block just read, cut after its first PCR (a PCR in the first packet
    // takes the next packet along), with the PIDs and the play time it
    // carries; ulDelivered the bytes that go out, pcrOffset the PCR packet's
    // offset, none without a PCR. On failure nothing of the block counts as read.
    uint32_t cutAtFirstPcr(const uint8_t* pData, uint32_t ulReadLen, uint32_t& ulDelivered,
                           std::optional<uint32_t>& pcrOffset);
    // Whether the PCR packet delivered marks a frame: a recording that has shown
    // a PCR in a video packet marks them by those only, any other by every PCR.
    // Returns the frame time before it, and takes the play time as the new one.
    std::optional<int64_t> takeFrameMark(const uint8_t* pPcrPacket);
    // Whether delivery has passed the end of the backward step.
    bool passedStepEnd() const { return m_file.m_dlCurPos > m_file.m_dlStepEndPos; }

    // ---- the file pointer and the play time (ts_file_pointer.cpp) ----
    // VELT_llseek on the open file; on failure logs the message's line for
    // pszFunction and returns the negative result.
    int64_t moveFilePointer(int64_t dlOffset, int32_t lOrigin, SeekMessage message, const char* pszFunction);
    // Moves the file pointer to dlPos from the start of the file; kOk, or
    // kErrSeekFailed after logging the failed move.
    uint32_t seekTo(int64_t dlPos, const char* pszFunction, SeekMessage message = SeekMessage::kDestPosition);
    // Notes that a failure left the file pointer away from the read position; returns ulResult.
    uint32_t leftFilePointerAway(uint32_t ulResult);
    // Moves the file pointer back to the read position after such a failure; kOk or kErrSeekFailed.
    uint32_t restoreFilePointer(const char* pszFunction);
    // Sets the play time under the lock; false when the lock was not acquired.
    bool commitPlayTime(int64_t dlPlayTime);

private:
    // The tests' view writes the state a case starts from.
    friend class ::CTsSrcFilterTestView;

    // ---- the steps of backSyncRead (ts_sync.cpp) ----
    // The block that ends at dlPos, read into pBuf with the position and the
    // file pointer at its start; bSynced: all its packets carry the sync byte.
    // Before the first packet it rewinds instead.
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
    // ulFirstWindow to ulLastWindow examine into their places in the work
    // buffer; the position stands after them.
    uint32_t readRegionBefore(int64_t& dlPos, uint32_t ulRegionLen, uint32_t ulFirstWindow, uint32_t ulLastWindow,
                              bool bTripleFreeBehind);
    // Logs a read of lPackets packets that failed, with the system's error, in
    // the wording of its direction; 14412.
    uint32_t logReadFailure(bool bForward, const char* pszFunction, int32_t lPackets);

    // ---- key pictures (ts_key_picture_move.cpp) ----
    // The random-access picture at or after dlFrom (forwards) or before it,
    // in dlPicture; the file pointer is left there.
    uint32_t searchKeyPicture(int64_t dlFrom, bool bForward, int64_t& dlPicture);
    // The answer for the video PES whose first packet is at ulOffset of the
    // block at dlBlockStart; one the block cannot settle is read again from
    // the file, with the file pointer back at dlResume after.
    uint32_t judgePicture(const uint8_t* pBlock, uint32_t ulLen, uint32_t ulOffset, int64_t dlBlockStart,
                          int64_t dlResume, PictureStart& answer);
    // The read position for the key picture at dlPicture: the PAT right
    // before it, else the picture itself with the tables due first.
    uint32_t startAtKeyPicture(int64_t dlPicture);
    // The tables as of dlPicture; kOk with them complete.
    uint32_t learnTablesAt(int64_t dlPicture);
    uint32_t learnTables(int64_t dlFrom, int64_t dlTo);
    uint32_t decideKeyKind(KeyKind& kind);

    // ---- jumps (ts_seek.cpp) ----
    // The PAT delivery resumes at: the first at or after dlPos, else one before it.
    uint32_t searchLandingPat(int64_t& dlPos);
    // The play time at the landing PAT: its next PCR (landingPcr), or the end
    // time when none follows.
    uint32_t searchLandingTime(int64_t dlLanding, int64_t& dlPlayTime, PcrProbe& landingPcr);
    // Whether a PCR search stopped at the end of the file as it was opened, so
    // found no PCR after its start; a shorter file has lost what the jump is for.
    bool ranIntoOpenedEnd(uint32_t ulResult, int64_t dlStop) const;
    uint32_t jumpPcrSearchFailed(uint32_t ulResult);
    // backSearchPat from the read position, with its line on failure.
    uint32_t searchPatBeforeCurPos();

    // ---- the probes of the clock (ts_clock.cpp); they log only a failed seek or read ----
    // The followed programme's PCR_PID from the PMT after the PAT at dlPatPos,
    // named to the PCR PID rule; then the first PCR on it, within a bound,
    // which makes it the PID that times the play.
    void learnTimingPid(int64_t dlPatPos);
    // The first PCR that times the play at or after dlPos and before dlLimit,
    // reading at most kProbeWindow bytes.
    std::optional<PcrProbe> probePcr(int64_t dlPos, int64_t dlLimit, std::optional<uint32_t> onlyPid);
    // The file's last PCR at or after dlFrom that times the play, reading
    // backwards region by region over junk between packets, at most dlBudget bytes.
    std::optional<PcrProbe> lastPcrOfFile(int64_t dlFrom, int64_t dlBudget);
    // The timeline from the begin and end PCRs: three probes at the quarters
    // show a single clock, or else probes spread over the file and a bisection
    // of each restart between them find the segments.
    void learnTimeline(const PcrProbe& end);
    // Probes into every restart range wider than a block until each is closed.
    void narrowRestarts();
    // Reads up to ulLen bytes at dlPos into the work buffer; the count read, 0
    // at the end or on failure, which logs its line and stops further probes.
    uint32_t readAt(int64_t dlPos, uint32_t ulLen);
    // The search of searchTimingPcr and backSearchPcr, by the search's table.
    uint32_t timingPcrSearch(int64_t& dlPos, PcrProbe& pcr, const BlockSearch& search, SyncLoss syncLoss);

    // ---- the failed-move lines (ts_file_pointer.cpp), split by where the pointer went ----
    void logSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr);
    void logPositionSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr);
    void logFileEndSeekFailure(SeekMessage message, const char* pszFunction, int64_t dlPos, int32_t lErr);

    const uint32_t m_ulPortID;
    CTsMutex& m_playTimeLock;
    std::string m_strFilePath;      // set while no file is open; both threads, in log lines
    int32_t m_hFile = -1;           // -1 while no file is open
    uint8_t* m_pReadBuf = nullptr;  // 9400-byte work buffer of the synchronizer and the searches
    // The key-picture searches' second buffer: a PES judged from its own
    // first packet on, or the packets before a picture.
    std::array<uint8_t, kRegionSize> m_pictureBuf{};
    FileState m_file;
};

}  // namespace ts
