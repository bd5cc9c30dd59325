// Resynchronisation: the packet synchronizer reads packet-aligned blocks
// forwards and backwards and finds the sync again after damaged data, through
// the work buffer.

#include "ts_log.h"
#include "ts_packet.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

namespace {

// The line of a failed read, by direction; each keeps its own wording.
const char* const kForwardReadFailure = "[%s] Failed to read %d Ts Packets from %s file, system error is %d";
const char* const kBackwardReadFailure = "[%s] Failed to read %d Ts packets from %s file, system error is %d";

// After a full region without a triple, the windows of the next region up to
// this one examine only triple starts the last region already ruled out.
constexpr uint32_t kFirstUnexaminedWindow = (kRegionSize - kPacketSize - kBlockSize) / kPacketSize + 1;  // 45

}  // namespace

uint32_t CTsSrcFilter::logReadFailure(const char* pszFormat, const char* pszFunction, int32_t lPackets)
{
    const int32_t lErr = VELT_getlasterr();
    TS_LOG(4, kErrReadFailed, pszFormat, pszFunction, lPackets, m_strFilePath.c_str(), lErr);
    return kErrReadFailed;
}

uint32_t CTsSrcFilter::syncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen)
{
    static const char* const kFn = "CTsSrcFilter::syncRead";
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before search synchronous byte and read data.", kFn);
        return kErrNotOpen;
    }
    for (;;) {
        const int32_t lRead = VELT_read(m_hFile, pBuf, kBlockSize);
        if (lRead < 0) {
            return logReadFailure(kForwardReadFailure, kFn, kBlockPackets);
        }
        ulReadLen = static_cast<uint32_t>(lRead);
        dlPos += lRead;
        if (lRead < kPacketSize) {
            TS_LOG(2, kEndOfFile, "[%s] The %s file has read to end!", kFn, m_strFilePath.c_str());
            return kEndOfFile;
        }
        if (allPacketsSynced(pBuf, ulReadLen))
            return kOk;

        // The block is dropped whole; look for sync in the region after it.
        const int32_t lRegion = VELT_read(m_hFile, m_pReadBuf, kRegionSize);
        if (lRegion < 0) {
            return logReadFailure(kForwardReadFailure, kFn, kRegionPackets);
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

uint32_t CTsSrcFilter::backSyncRead(int64_t& dlPos, uint8_t* pBuf, uint32_t& ulReadLen)
{
    static const char* const kFn = "CTsSrcFilter::backSyncRead";
    if (m_hFile == -1 || m_pReadBuf == nullptr) {
        TS_LOG(4, kErrNotOpen, "[%s] File hasn't been opened before search synchronous byte and read data backward.",
               kFn);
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
            // The block that ends at the position.
            uint32_t ulBlockLen = 0;
            if (dlPos >= kBlockSize) {
                ulBlockLen = kBlockSize;
                dlPos -= kBlockSize;
            } else if (dlPos >= kPacketSize) {
                ulBlockLen = static_cast<uint32_t>(dlPos);
                dlPos = 0;
            } else {
                dlPos = m_file.m_dlBeginPos;
                if (seekTo(dlPos, kFn) != kOk)
                    return kErrSeekFailed;
                if (!commitCurTime(m_file.m_dlBeginTime))
                    return kErrLockFailed;
                TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn,
                       m_strFilePath.c_str());
                return kBeginOfFile;
            }
            if (seekTo(dlPos, kFn) != kOk)
                return kErrSeekFailed;
            ulReadLen = ulBlockLen;
            const int32_t lRead = VELT_read(m_hFile, pBuf, ulBlockLen);
            if (lRead < 0 || static_cast<uint32_t>(lRead) < ulBlockLen) {
                return logReadFailure(kBackwardReadFailure, kFn, static_cast<int32_t>(ulBlockLen / kPacketSize));
            }
            if (seekTo(dlPos, kFn) != kOk)
                return kErrSeekFailed;
            if (allPacketsSynced(pBuf, ulBlockLen))
                return kOk;
        }

        // The block is damaged: search the region that ends at its start S for
        // the last sync triple, in 940-byte windows walking backwards.
        const int64_t dlDamaged = dlPos;
        uint32_t ulRegionLen = 0;
        if (dlDamaged >= kRegionSize) {
            ulRegionLen = kRegionSize;
        } else if (dlDamaged > kBlockSize) {
            ulRegionLen = static_cast<uint32_t>(dlDamaged);
        } else {
            TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn, m_strFilePath.c_str());
            return kBeginOfFile;
        }
        // Window j begins j packets before S; the window at the region's first
        // byte is never searched.
        const uint32_t ulFirstWindow = bTripleFreeBehind ? kFirstUnexaminedWindow : kBlockPackets;
        const uint32_t ulLastWindow = ulRegionLen / kPacketSize - 1;
        uint32_t ulWindow = ulFirstWindow;
        uint32_t ulTriple = 0;
        if (!bTripleFreeBehind || ulFirstWindow <= ulLastWindow) {
            // After a triple-free region only the bytes that the remaining
            // windows examine are read, into their places in the region.
            const uint32_t ulSpanStart = bTripleFreeBehind ? ulRegionLen - kPacketSize * ulLastWindow : 0;
            const uint32_t ulSpanLen = ulRegionLen - kPacketSize * ulFirstWindow + kBlockSize - ulSpanStart;
            dlPos = dlDamaged - ulRegionLen + ulSpanStart;
            if (seekTo(dlPos, kFn, SeekMessage::kDamagedData) != kOk)
                return kErrSeekFailed;
            const int32_t lRegion = VELT_read(m_hFile, m_pReadBuf + ulSpanStart, ulSpanLen);
            if (lRegion < 0 || static_cast<uint32_t>(lRegion) < ulSpanLen) {
                return logReadFailure(kBackwardReadFailure, kFn, static_cast<int32_t>(ulSpanLen / kPacketSize));
            }
            dlPos += ulSpanLen;
            for (; ulWindow <= ulLastWindow; ++ulWindow) {
                const uint8_t* pWindow = m_pReadBuf + ulRegionLen - kPacketSize * ulWindow;
                if (findSyncPos(pWindow, kBlockSize, ulTriple) == kOk)
                    break;
            }
        }
        if (ulWindow > ulLastWindow) {
            if (ulRegionLen < kRegionSize) {
                // Leave the file pointer at the damaged block, where the walk stops.
                dlPos = dlDamaged;
                if (bTripleFreeBehind && seekTo(dlPos, kFn) != kOk)
                    return kErrSeekFailed;
                TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", kFn, m_strFilePath.c_str());
                return kBeginOfFile;
            }
            if (!bNoSyncLogged)
                TS_LOG(4, kErrSearchOrClockFailed,
                       "[%s] Cann't find synchronous byte in file, the file is destroyed or isn't ts file!", kFn);
            bNoSyncLogged = true;
            bTripleFreeBehind = true;
            dlPos = dlDamaged;
            continue;
        }
        bTripleFreeBehind = false;
        dlPos = dlDamaged - int64_t(kPacketSize) * ulWindow + ulTriple;
        if (seekTo(dlPos, kFn) != kOk)
            return kErrSeekFailed;
    }
}
