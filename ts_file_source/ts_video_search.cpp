// Searches for the video PID, video frames and GOP starts, for the backward
// single-frame step.

#include "ts_block_search.h"
#include "ts_log.h"
#include "ts_recording_reader.h"
#include "velt.h"

using namespace ts;

uint32_t RecordingReader::searchVideoPid(int64_t dlLastReadPos)
{
    static const char* const kFn = "CTsSrcFilter::searchVideoPid";
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File hasn't been opened before search video pid.", kFn,
               PortPrefix(m_ulPortID).text);
        return kErrNotOpen;
    }
    if (seekTo(m_file.m_dlBeginPos, kFn, SeekMessage::kBeginPos) != kOk)
        return kErrSeekFailed;
    // From the first PAT on, so that the PMT is recognised by the PID the PAT names.
    int64_t dlPos = m_file.m_dlBeginPos;
    int64_t dlExamined = 0;
    for (;;) {
        uint32_t ulReadLen = 0;
        const uint32_t ulResult = syncRead(dlPos, m_pReadBuf, ulReadLen);
        if (ulResult != kOk) {
            TS_LOG(4, ulResult, "[%s] Failed to synchronize and read data!", kFn);
            return ulResult;
        }
        const int32_t lLen = static_cast<int32_t>(ulReadLen);
        parsePid(m_pReadBuf, lLen);
        if (m_file.m_ulVideoPid != 0)
            break;
        dlExamined += ulReadLen;
        if (dlExamined > kSearchLimit) {
            TS_LOG(4, kErrSearchOrClockFailed,
                   "[%s] Cann't find video pid in file, the file is destroyed or isn't standard ts file!", kFn);
            return kErrSearchOrClockFailed;
        }
    }
    if (seekTo(dlLastReadPos, kFn, SeekMessage::kLastReadPos) != kOk)
        return kErrSeekFailed;
    return kOk;
}

uint32_t RecordingReader::backSearchVideoFrame(int64_t& dlPos)
{
    static const BlockSearch kSearch{
        "CTsSrcFilter::backSearchVideoFrame", nullptr, false,
        "Cann't find video frame in file, the file is destroyed or isn't standard ts file!", false};
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File hasn't been opened before search video frame backward.", kSearch.function,
               PortPrefix(m_ulPortID).text);
        return kErrNotOpen;
    }
    if (m_file.m_ulVideoPid == 0 && searchVideoPid(dlPos) != kOk) {
        TS_LOG(4, kErrSearchOrClockFailed, "[%s] %s search video pid failed.", kSearch.function,
               PortPrefix(m_ulPortID).text);
        return kErrSearchOrClockFailed;
    }
    return runBlockSearch(*this, dlPos, kSearch, SyncLoss::kFails, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getVideoFramePos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOffset) == kOk;
    });
}

uint32_t RecordingReader::backSeekGopPos(int64_t& dlPos, int64_t& dlStepEndPos)
{
    static const char* const kFn = "CTsSrcFilter::backSeekGopPos";
    if (m_hFile == -1) {
        TS_LOG(4, kErrNotOpen, "[%s] %s File hasn't been opened before search gop pos backward.", kFn,
               PortPrefix(m_ulPortID).text);
        return kErrNotOpen;
    }
    const int64_t dlEntry = dlPos;
    // Puts the position and the file pointer back where the step began.
    auto restore = [&](uint32_t ulCode) -> uint32_t {
        if (seekTo(dlEntry, kFn) != kOk)
            return kErrSeekFailed;
        dlPos = dlEntry;
        return ulCode;
    };
    auto frameFailed = [&](uint32_t ulCode) {
        TS_LOG(2, ulCode,
               "[%s] Failed to get the position of the Ts packet whose payload is video frame first packet, the file "
               "is %s.",
               kFn, m_strFilePath.c_str());
        return restore(ulCode);
    };
    auto beginningReached = [&]() {
        TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn, m_strFilePath.c_str());
        return restore(kBeginOfFile);
    };
    // Each later search starts one packet before the frame start just found.
    auto stepBackOnePacket = [&]() -> uint32_t {
        dlPos -= kPacketSize;
        return seekTo(dlPos, kFn, SeekMessage::kOnePacketBack);
    };
    uint32_t ulResult = backSearchVideoFrame(dlPos);
    if (ulResult != kOk)
        return frameFailed(ulResult);
    if (dlPos <= kPacketSize)
        return beginningReached();
    if (stepBackOnePacket() != kOk)
        return kErrSeekFailed;

    ulResult = backSearchVideoFrame(dlPos);
    if (ulResult != kOk)
        return frameFailed(ulResult);
    if (dlPos <= kPacketSize)
        return beginningReached();
    dlStepEndPos = dlPos;
    if (const std::optional<uint32_t> byPicture = stepFromKeyPicture(dlStepEndPos, dlPos))
        return *byPicture == kOk ? kOk : restore(*byPicture);
    if (stepBackOnePacket() != kOk)
        return kErrSeekFailed;

    ulResult = backSearchVideoFrame(dlPos);
    if (ulResult != kOk)
        return frameFailed(ulResult);
    ulResult = backSearchPat(dlPos);
    if (ulResult != kOk) {
        TS_LOG(2, ulResult, "[%s] Failed to get PAT backward, the file is %s!", kFn, m_strFilePath.c_str());
        return restore(ulResult);
    }
    return kOk;
}

std::optional<uint32_t> RecordingReader::stepFromKeyPicture(int64_t dlStepEndPos, int64_t& dlPos)
{
    if (m_file.m_keys.kind != KeyKind::kPictures)
        return std::nullopt;
    const uint32_t ulResult = moveToPreviousKeyPicture(dlStepEndPos + kPacketSize);
    if (ulResult == kOk)
        dlPos = m_file.m_dlCurPos;
    return ulResult;
}
