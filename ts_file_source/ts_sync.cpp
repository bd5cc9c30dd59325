// Resynchronisation: the packet synchronizer reads packet-aligned blocks
// forwards and backwards and finds the sync again after damaged data, through
// the work buffer.

#include "ts_log.h"
#include "ts_packet.h"
#include "ts_recording_reader.h"
#include "velt.h"

using namespace ts;

namespace {

// After a full region without a triple, the windows of the next region up to
// this one examine only triple starts the last region already ruled out.
constexpr uint32_t kFirstUnexaminedWindow = (kRegionSize - kPacketSize - kBlockSize) / kPacketSize + 1;  // 45

const char* const kBackSyncReadFn = "CTsSrcFilter::backSyncRead";

// The window, walking backwards from ulFirstWindow to ulLastWindow, whose
// 940 bytes hold the first sync triple, with the triple's offset in it; past
// ulLastWindow when none does. Window j begins j packets before the end of
// the region.
uint32_t lastSyncWindow(const uint8_t* pRegion, uint32_t ulRegionLen, uint32_t ulFirstWindow, uint32_t ulLastWindow,
                        uint32_t& ulTriple)
{
    uint32_t ulWindow = ulFirstWindow;
    for (; ulWindow <= ulLastWindow; ++ulWindow) {
        if (findSyncPos(pRegion + ulRegionLen - kPacketSize * ulWindow, kBlockSize, ulTriple) == kOk)
            break;
    }
    return ulWindow;
}

}  // namespace

uint32_t RecordingReader::logReadFailure(bool bForward, const char* pszFunction, int32_t lPackets)
{
    // Each direction keeps its own wording.
    const int32_t lErr = VELT_getlasterr();
    if (bForward)
        TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts Packets from %s file, system error is %d", pszFunction,
               lPackets, m_strFilePath.c_str(), lErr);
    else
        TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts packets from %s file, system error is %d", pszFunction,
               lPackets, m_strFilePath.c_str(), lErr);
    return kErrReadFailed;
}

uint32_t RecordingReader::syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen)
{
    static const char* const kFn = "CTsSrcFilter::syncRead";
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before search synchronous byte and read data.", kFn);
        return kErrNotOpen;
    }
    for (;;) {
        const int32_t lRead = VELT_read(m_hFile, pBuf, kBlockSize);
        if (lRead < 0) {
            return logReadFailure(true, kFn, kBlockPackets);
        }
        // Past the length the file had at its open the recorder is still
        // writing: a packet cut by the end of what it has written goes out
        // once it is whole, so the position stays at its start. A file as
        // opened, or cut shorter, gives its last bytes as they are.
        int32_t lTaken = lRead;
        if (lRead % kPacketSize != 0 && dlPos + lRead > m_file.m_dlOpenLength) {
            lTaken = lRead - lRead % kPacketSize;
            if (seekTo(dlPos + lTaken, kFn) != kOk)
                return kErrSeekFailed;
        }
        ulReadLen = static_cast<uint32_t>(lTaken);
        dlPos += lTaken;
        if (lTaken < kPacketSize) {
            TS_LOG(2, kEndOfFile, "[%s] The %s file has read to end!", kFn, m_strFilePath.c_str());
            return kEndOfFile;
        }
        if (allPacketsSynced(pBuf, ulReadLen))
            return kOk;

        // The block is dropped whole; look for sync in the region after it.
        const int32_t lRegion = VELT_read(m_hFile, m_pReadBuf, kRegionSize);
        if (lRegion < 0) {
            return logReadFailure(true, kFn, kRegionPackets);
        }
        if (lRegion == 0) {
            TS_LOG(2, kEndOfFile, "[%s] The %s file has read to end!", kFn, m_strFilePath.c_str());
            return kEndOfFile;
        }
        dlPos += lRegion;
        uint32_t ulTriple = 0;
        if (findSyncPos(m_pReadBuf, lRegion, ulTriple) != kOk) {
            if (lRegion < kRegionSize) {
                TS_LOG(2, kEndOfFile, "[%s] The %s file has read to end!", kFn, m_strFilePath.c_str());
                return kEndOfFile;
            }
            TS_LOG(4, kErrSearchOrClockFailed,
                   "[%s] Cann't find synchronous byte in file, the file is destroyed or isn't ts file!", kFn);
            return kErrSearchOrClockFailed;
        }
        dlPos = dlPos - lRegion + ulTriple;
        if (seekTo(dlPos, kFn) != kOk)
            return kErrSeekFailed;
    }
}

uint32_t RecordingReader::backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen)
{
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before search synchronous byte and read data backward.",
               kBackSyncReadFn);
        return kErrNotOpen;
    }
    // Set when a full region before the position held no sync triple. Its
    // windows then ruled out every triple start from 9212 to 564 bytes before
    // the damaged block, so a long stretch without sync is walked reading only
    // the bytes no earlier window has examined, and logged once.
    bool bTripleFreeBehind = false;
    bool bNoSyncLogged = false;
    for (;;) {
        if (bTripleFreeBehind) {
            // The block that ends here cannot be synchronised: its first packet
            // would start one of the triples ruled out.
            dlPos -= kBlockSize;
        } else {
            bool bSynced = false;
            const uint32_t ulResult = readBlockBefore(dlPos, pBuf, ulReadLen, bSynced);
            if (ulResult != kOk || bSynced)
                return ulResult;
        }
        const int64_t dlDamaged = dlPos;
        int64_t dlTriple = -1;
        const uint32_t ulResult = findSyncBeforeDamage(dlPos, bTripleFreeBehind, dlTriple);
        if (ulResult != kOk)
            return ulResult;
        if (dlTriple < 0) {
            if (!bNoSyncLogged)
                TS_LOG(4, kErrSearchOrClockFailed,
                       "[%s] Cann't find synchronous byte in file, the file is destroyed or isn't ts file!",
                       kBackSyncReadFn);
            bNoSyncLogged = true;
            bTripleFreeBehind = true;
            dlPos = dlDamaged;
            continue;
        }
        bTripleFreeBehind = false;
        dlPos = dlTriple;
        if (seekTo(dlPos, kBackSyncReadFn) != kOk)
            return kErrSeekFailed;
    }
}

uint32_t RecordingReader::readBlockBefore(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen, bool& bSynced)
{
    uint32_t ulBlockLen = 0;
    if (dlPos >= kBlockSize) {
        ulBlockLen = kBlockSize;
        dlPos -= kBlockSize;
    } else if (dlPos >= kPacketSize) {
        ulBlockLen = static_cast<uint32_t>(dlPos);
        dlPos = 0;
    } else {
        return rewindToBeginning(dlPos);
    }
    if (seekTo(dlPos, kBackSyncReadFn) != kOk)
        return kErrSeekFailed;
    ulReadLen = ulBlockLen;
    const int32_t lRead = VELT_read(m_hFile, pBuf, ulBlockLen);
    if (lRead < 0 || static_cast<uint32_t>(lRead) < ulBlockLen) {
        return logReadFailure(false, kBackSyncReadFn, static_cast<int32_t>(ulBlockLen / kPacketSize));
    }
    if (seekTo(dlPos, kBackSyncReadFn) != kOk)
        return kErrSeekFailed;
    bSynced = allPacketsSynced(pBuf, ulBlockLen);
    return kOk;
}

uint32_t RecordingReader::rewindToBeginning(int64_t& dlPos)
{
    dlPos = m_file.m_dlBeginPos;
    if (seekTo(dlPos, kBackSyncReadFn) != kOk)
        return kErrSeekFailed;
    if (!commitPlayTime(m_file.m_dlBeginTime))
        return kErrLockFailed;
    return logBackwardBeginning();
}

uint32_t RecordingReader::logBackwardBeginning()
{
    TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kBackSyncReadFn,
           m_strFilePath.c_str());
    return kBeginOfFile;
}

uint32_t RecordingReader::findSyncBeforeDamage(int64_t& dlPos, bool bTripleFreeBehind, int64_t& dlTriple)
{
    const int64_t dlDamaged = dlPos;
    uint32_t ulRegionLen = 0;
    if (dlDamaged >= kRegionSize)
        ulRegionLen = kRegionSize;
    else if (dlDamaged > kBlockSize)
        ulRegionLen = static_cast<uint32_t>(dlDamaged);
    else
        return logBackwardBeginning();
    // Window j begins j packets before the damaged block; the window at the
    // region's first byte is never searched.
    const uint32_t ulFirstWindow = bTripleFreeBehind ? kFirstUnexaminedWindow : kBlockPackets;
    const uint32_t ulLastWindow = ulRegionLen / kPacketSize - 1;
    uint32_t ulWindow = ulFirstWindow;
    uint32_t ulTriple = 0;
    if (!bTripleFreeBehind || ulFirstWindow <= ulLastWindow) {
        const uint32_t ulResult = readRegionBefore(dlPos, ulRegionLen, ulFirstWindow, ulLastWindow, bTripleFreeBehind);
        if (ulResult != kOk)
            return ulResult;
        ulWindow = lastSyncWindow(m_pReadBuf, ulRegionLen, ulFirstWindow, ulLastWindow, ulTriple);
    }
    if (ulWindow <= ulLastWindow) {
        dlTriple = dlDamaged - int64_t(kPacketSize) * ulWindow + ulTriple;
        return kOk;
    }
    if (ulRegionLen == kRegionSize)
        return kOk;  // a full region without a triple; dlTriple stays -1
    // Leave the file pointer at the damaged block, where the walk stops.
    dlPos = dlDamaged;
    if (bTripleFreeBehind && seekTo(dlPos, kBackSyncReadFn) != kOk)
        return kErrSeekFailed;
    TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", kBackSyncReadFn, m_strFilePath.c_str());
    return kBeginOfFile;
}

uint32_t RecordingReader::readRegionBefore(int64_t& dlPos, uint32_t ulRegionLen, uint32_t ulFirstWindow,
                                           uint32_t ulLastWindow, bool bTripleFreeBehind)
{
    // After a triple-free region only the bytes that the remaining windows
    // examine are read, into their places in the region.
    const int64_t dlDamaged = dlPos;
    const uint32_t ulSpanStart = bTripleFreeBehind ? ulRegionLen - kPacketSize * ulLastWindow : 0;
    const uint32_t ulSpanLen = ulRegionLen - kPacketSize * ulFirstWindow + kBlockSize - ulSpanStart;
    dlPos = dlDamaged - ulRegionLen + ulSpanStart;
    if (seekTo(dlPos, kBackSyncReadFn, SeekMessage::kDamagedData) != kOk)
        return kErrSeekFailed;
    const int32_t lRegion = VELT_read(m_hFile, m_pReadBuf + ulSpanStart, ulSpanLen);
    if (lRegion < 0 || static_cast<uint32_t>(lRegion) < ulSpanLen) {
        return logReadFailure(false, kBackSyncReadFn, static_cast<int32_t>(ulSpanLen / kPacketSize));
    }
    dlPos += ulSpanLen;
    return kOk;
}
