// The moves of fast forward, backward play and the backward step where the
// key positions are the random-access pictures of the video PID: the picture
// search, where delivery starts (the PAT right before the picture, or the
// programme's latest tables sent first), and when the picture is out whole.

#include <algorithm>

#include "ts_block_search.h"
#include "ts_log.h"
#include "ts_recording_reader.h"
#include "velt.h"

using namespace ts;

namespace {

const char* const kSearchFn = "CTsSrcFilter::searchKeyPicture";
const char* const kNoPictureMessage =
    "[%s] Cann't find key picture in file, the file is destroyed or isn't standard ts file!";
// How far from the first PAT the decision looks for a random-access picture:
// a few GOPs of a high-rate programme. Past it the pictures cannot be told.
constexpr int64_t kKeyKindProbeBytes = 16 * 1024 * 1024;
// A forward move learns the tables from where it last did up to this far;
// farther it starts again at the PAT before the picture.
constexpr int64_t kTablesReadOnBytes = 4 * 1024 * 1024;

// PID 0 is the PAT's: with no video PID learned, no packet starts a picture.
bool startsVideoPes(const uint8_t* pkt, uint32_t ulVideoPid)
{
    return ulVideoPid != kPatPid && hasSyncByte(pkt) && pid(pkt) == ulVideoPid && payloadUnitStart(pkt);
}

}  // namespace

uint32_t RecordingReader::keysArePictures(bool& bPictures)
{
    if (m_file.m_keys.kind == KeyKind::kUndecided) {
        KeyKind kind = KeyKind::kPats;
        const uint32_t ulResult = decideKeyKind(kind);
        if (ulResult != kOk)
            return ulResult;
        m_file.m_keys.kind = kind;
    }
    bPictures = m_file.m_keys.kind == KeyKind::kPictures;
    return kOk;
}

uint32_t RecordingReader::decideKeyKind(KeyKind& kind)
{
    // From the first PAT on, learning the programme's PIDs on the way: a
    // programme with no video, a video type without a reader here, pictures
    // scrambled, or no picture a decoder can start from near the start keep
    // the PATs.
    static const BlockSearch kSearch{kSearchFn, nullptr, true, kNoPictureMessage, false};
    int64_t dlPos = m_file.m_dlBeginPos;
    if (seekTo(dlPos, kSearchFn) != kOk)
        return leftFilePointerAway(kErrSeekFailed);
    uint32_t ulFailed = kOk;
    const uint32_t ulResult = runBlockSearch(*this, dlPos, kSearch, SyncLoss::kReadOn, [&](uint32_t ulLen, uint32_t&) {
        parsePid(m_pReadBuf, int32_t(ulLen));
        const uint32_t ulVideoPid = m_file.m_ulVideoPid;
        if (ulVideoPid != 0 && m_file.m_keys.codec == VideoCodec::kUnknown)
            return true;
        for (uint32_t off = 0; ulVideoPid != 0 && off + kPacketSize <= ulLen; off += kPacketSize) {
            if (!startsVideoPes(m_pReadBuf + off, ulVideoPid))
                continue;
            PictureStart answer = PictureStart::kNone;
            ulFailed = judgePicture(m_pReadBuf, ulLen, off, dlPos - ulLen, dlPos, answer);
            if (ulFailed != kOk || answer == PictureStart::kRandomAccess) {
                kind = ulFailed == kOk ? KeyKind::kPictures : kind;
                return true;
            }
        }
        return dlPos - m_file.m_dlBeginPos > kKeyKindProbeBytes;
    });
    if (ulFailed == kOk && ulResult != kOk && ulResult != kEndOfFile && ulResult != kErrSearchOrClockFailed)
        ulFailed = ulResult;
    const uint32_t ulBack = seekTo(m_file.m_dlCurPos, kSearchFn);
    if (ulFailed == kOk)
        ulFailed = ulBack;
    return ulFailed == kOk ? kOk : leftFilePointerAway(ulFailed);
}

uint32_t RecordingReader::judgePicture(const uint8_t* pBlock, uint32_t ulLen, uint32_t ulOffset, int64_t dlBlockStart,
                                       int64_t dlResume, PictureStart& answer)
{
    const VideoCodec codec = m_file.m_keys.codec;
    answer = pictureStart(pBlock, ulLen, ulOffset, codec);
    if (answer != PictureStart::kUndecided)
        return kOk;
    // The block ends before the answer: read the PES from its first packet.
    if (seekTo(dlBlockStart + ulOffset, kSearchFn) != kOk)
        return kErrSeekFailed;
    const int32_t lRead = VELT_read(m_hFile, m_pictureBuf.data(), uint32_t(m_pictureBuf.size()));
    if (lRead < 0)
        return logReadFailure(true, kSearchFn, kRegionPackets);
    if (lRead >= kPacketSize)
        answer = pictureStart(m_pictureBuf.data(), lRead, 0, codec);
    return seekTo(dlResume, kSearchFn);
}

uint32_t RecordingReader::searchKeyPicture(int64_t dlFrom, bool bForward, int64_t& dlPicture)
{
    static const BlockSearch kForward{kSearchFn, nullptr, true, kNoPictureMessage, false};
    static const BlockSearch kBackward{kSearchFn, nullptr, false, kNoPictureMessage, false};
    const uint32_t ulVideoPid = m_file.m_ulVideoPid;
    int64_t dlPos = dlFrom;
    if (seekTo(dlPos, kSearchFn) != kOk)
        return kErrSeekFailed;
    uint32_t ulFailed = kOk;
    // Forwards the walk stands past the block, backwards at its start; the
    // packets are tried in the direction of the search.
    auto isKey = [&](uint32_t ulLen, uint32_t off) {
        if (!startsVideoPes(m_pReadBuf + off, ulVideoPid))
            return false;
        PictureStart answer = PictureStart::kNone;
        ulFailed = judgePicture(m_pReadBuf, ulLen, off, bForward ? dlPos - ulLen : dlPos, dlPos, answer);
        return ulFailed != kOk || answer == PictureStart::kRandomAccess;
    };
    const uint32_t ulResult =
        runBlockSearch(*this, dlPos, bForward ? kForward : kBackward, bForward ? SyncLoss::kReadOn : SyncLoss::kFails,
                       [&](uint32_t ulLen, uint32_t& ulOffset) {
                           const uint32_t ulPackets = ulLen / kPacketSize;
                           for (uint32_t i = 0; i < ulPackets; ++i) {
                               ulOffset = (bForward ? i : ulPackets - 1 - i) * kPacketSize;
                               if (isKey(ulLen, ulOffset))
                                   return true;
                           }
                           return false;
                       });
    if (ulFailed != kOk)
        return ulFailed;
    if (ulResult == kOk)
        dlPicture = dlPos;
    return ulResult;
}

uint32_t RecordingReader::moveToNextKeyPicture()
{
    int64_t dlPicture = -1;
    uint32_t ulResult = restoreFilePointer(kSearchFn);
    if (ulResult == kOk)
        ulResult = searchKeyPicture(m_file.m_dlCurPos, true, dlPicture);
    if (ulResult == kOk)
        ulResult = startAtKeyPicture(dlPicture);
    if (ulResult != kOk)
        TS_LOG(2, ulResult, "[%s] Failed to get the position of the next key picture, the file is %s.", kSearchFn,
               m_strFilePath.c_str());
    return ulResult;
}

uint32_t RecordingReader::moveToPreviousKeyPicture(int64_t dlLastPicture)
{
    int64_t dlPicture = -1;
    uint32_t ulResult = searchKeyPicture(dlLastPicture >= 0 ? dlLastPicture : m_file.m_dlCurPos, false, dlPicture);
    // The first move of backward play goes past the picture whose GOP the
    // delivery under way has shown.
    if (ulResult == kOk && dlLastPicture < 0 && dlPicture >= m_file.m_keys.dlRunStart)
        ulResult = searchKeyPicture(dlPicture, false, dlPicture);
    if (ulResult == kOk)
        ulResult = startAtKeyPicture(dlPicture);
    if (ulResult != kOk && ulResult != kBeginOfFile)
        TS_LOG(2, ulResult, "[%s] Failed to get the position of the previous key picture, the file is %s.", kSearchFn,
               m_strFilePath.c_str());
    return ulResult;
}

uint32_t RecordingReader::startAtKeyPicture(int64_t dlPicture)
{
    KeyPictureState& keys = m_file.m_keys;
    keys.dlPicture = dlPicture;
    keys.bTablesPending = false;
    keys.ulTablesSent = 0;
    keys.pictureEnd.start();
    keys.lastPicturePts.reset();
    // The packets before the picture, and its first packet.
    const int64_t dlBefore = std::min<int64_t>(dlPicture, kRegionSize - kPacketSize) / kPacketSize * kPacketSize;
    if (seekTo(dlPicture - dlBefore, kSearchFn) != kOk)
        return kErrSeekFailed;
    const int32_t lRead = VELT_read(m_hFile, m_pictureBuf.data(), uint32_t(dlBefore + kPacketSize));
    if (lRead < 0)
        return logReadFailure(true, kSearchFn, int32_t(dlBefore / kPacketSize) + 1);
    if (lRead == int32_t(dlBefore + kPacketSize)) {
        if (const std::optional<uint32_t> pat = patBeforePicture(m_pictureBuf.data(), uint32_t(dlBefore))) {
            m_file.m_dlCurPos = dlPicture - dlBefore + *pat;
            return seekTo(m_file.m_dlCurPos, kSearchFn);
        }
    }
    // No PAT of its own: the programme's latest tables go out first, then the
    // picture; without them the move starts at the PAT before, as by PATs.
    const uint32_t ulResult = learnTablesAt(dlPicture);
    if (ulResult != kOk)
        return ulResult;
    keys.bTablesPending = keys.tables.complete();
    m_file.m_dlCurPos = keys.bTablesPending || keys.dlTablesPat < 0 ? dlPicture : keys.dlTablesPat;
    return seekTo(m_file.m_dlCurPos, kSearchFn);
}

uint32_t RecordingReader::learnTablesAt(int64_t dlPicture)
{
    KeyPictureState& keys = m_file.m_keys;
    // A packet at dlPos lies wholly before the picture: on damaged files
    // packets need not be aligned with it.
    const auto endsBeforePicture = [dlPicture](int64_t dlPos) {
        return dlPos + kPacketSize <= dlPicture;
    };
    const bool bLearned = keys.dlTablesPat >= 0 && endsBeforePicture(keys.dlTablesPat);
    // Backwards the copies hold where no PMT packet of theirs lies past the picture.
    if (bLearned && dlPicture <= keys.dlTablesEnd &&
        (keys.dlTablesLastPmt < 0 || endsBeforePicture(keys.dlTablesLastPmt)))
        return kOk;
    if (bLearned && dlPicture > keys.dlTablesEnd && dlPicture - keys.dlTablesEnd <= kTablesReadOnBytes)
        return learnTables(keys.dlTablesEnd, dlPicture);
    int64_t dlPat = dlPicture;
    if (seekTo(dlPat, kSearchFn) != kOk)
        return kErrSeekFailed;
    const uint32_t ulResult = backSearchPat(dlPat);
    if (ulResult != kOk)
        return ulResult;
    keys.tables.forget();
    keys.dlTablesPat = dlPat;
    keys.dlTablesLastPmt = -1;
    return learnTables(dlPat, dlPicture);
}

uint32_t RecordingReader::learnTables(int64_t dlFrom, int64_t dlTo)
{
    KeyPictureState& keys = m_file.m_keys;
    int64_t dlPos = dlFrom;
    if (seekTo(dlPos, kSearchFn) != kOk)
        return kErrSeekFailed;
    while (dlPos < dlTo) {
        uint32_t ulReadLen = 0;
        const uint32_t ulResult = syncRead(dlPos, m_pReadBuf, ulReadLen);
        // Damage the synchronizer reads past can carry it beyond the picture
        // to the end: the tables are what the packets before it taught.
        if (ulResult == kEndOfFile)
            break;
        if (ulResult != kOk)
            return ulResult;
        const int64_t dlBlockStart = dlPos - ulReadLen;
        for (uint32_t off = 0; off + kPacketSize <= ulReadLen && dlBlockStart + off + kPacketSize <= dlTo;
             off += kPacketSize) {
            const uint8_t* pkt = m_pReadBuf + off;
            if (hasSyncByte(pkt) && pid(pkt) == kPatPid && payloadUnitStart(pkt))
                keys.dlTablesPat = dlBlockStart + off;
            if (hasSyncByte(pkt) && pid(pkt) == keys.tables.pmtPidFor(m_file.m_ulPmtPid))
                keys.dlTablesLastPmt = dlBlockStart + off;
            keys.tables.learn(pkt, m_file.m_ulPmtPid);
        }
    }
    keys.dlTablesEnd = dlTo;
    return kOk;
}

uint32_t RecordingReader::takeTablesBlock(uint8_t* pOut, uint32_t ulCapacity)
{
    KeyPictureState& keys = m_file.m_keys;
    // A jump or another move since took the read position off the picture
    // the tables are for: they are not due any more.
    if (keys.bTablesPending && m_file.m_dlCurPos != keys.dlPicture)
        keys.bTablesPending = false;
    if (!keys.bTablesPending)
        return 0;
    // A failed move since may have left the file pointer elsewhere: it stands
    // at the picture again before the copies go out in place of its bytes. A
    // pointer that cannot be moved back fails the read that follows.
    if (restoreFilePointer("CTsSrcFilter::readPacket") != kOk)
        return 0;
    std::array<uint8_t, (1 + ProgrammeTables::kMaxPmtPackets) * kPacketSize> copies{};
    const uint32_t ulSize = keys.tables.copyTo(copies.data(), uint32_t(copies.size()));
    const uint32_t ulLen = std::min(ulSize - keys.ulTablesSent, ulCapacity / kPacketSize * kPacketSize);
    std::copy(copies.begin() + keys.ulTablesSent, copies.begin() + keys.ulTablesSent + ulLen, pOut);
    keys.ulTablesSent += ulLen;
    keys.bTablesPending = keys.ulTablesSent < ulSize;
    return ulLen;
}

std::optional<uint32_t> RecordingReader::frameCut(const uint8_t* pData, uint32_t ulLen, bool bFrameTimeChanged)
{
    KeyPictureState& keys = m_file.m_keys;
    const uint32_t ulVideoPid = m_file.m_ulVideoPid;
    if (ulVideoPid == kPatPid)
        return std::nullopt;  // a PMT named no video PID: no picture ends the frame
    for (uint32_t off = 0; off + kPacketSize <= ulLen; off += kPacketSize) {
        const uint8_t* pkt = pData + off;
        if (!keys.pictureEnd.complete()) {
            if (!keys.pictureEnd.observe(pkt, kPacketSize, ulVideoPid))
                continue;
        } else if (!startsVideoPes(pkt, ulVideoPid)) {
            continue;
        } else {
            // The second field of a field-coded picture is not where it ends.
            const std::optional<int64_t> pts = pesPts(pkt);
            const bool bSecondField = pts && keys.lastPicturePts && pcrDistance(*keys.lastPicturePts, *pts) > 0 &&
                                      pcrDistance(*keys.lastPicturePts, *pts) <= kSecondFieldTicks;
            keys.lastPicturePts = pts;
            if (bSecondField)
                continue;
        }
        keys.lastPicturePts = pesPts(pkt);
        if (bFrameTimeChanged && off != 0)
            return off;
    }
    return std::nullopt;
}

uint32_t RecordingReader::giveBack(uint32_t ulBytes, std::optional<int64_t> playTime)
{
    m_file.m_dlCurPos -= ulBytes;
    m_file.m_keys.dlDeliveredEnd = m_file.m_dlCurPos;
    if (playTime)
        commitPlayTime(*playTime);
    if (seekTo(m_file.m_dlCurPos, kSearchFn, SeekMessage::kDeliveredBlockEnd) != kOk)
        return leftFilePointerAway(kErrSeekFailed);
    return kOk;
}
