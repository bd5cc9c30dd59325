// Packet synchronizer: packet-aligned blocks forwards and backwards, with
// resynchronisation on damaged data through the work buffer.

#include <ace/Guard_T.h>

#include "ts_log.h"
#include "ts_packet.h"
#include "ts_srcfilter.h"
#include "velt.h"

using namespace ts;

uint32_t CTsSrcFilter::seekTo(int64_t dlPos, const char* pszFunction)
{
    if (VELT_llseek(m_hFile, dlPos, 0) >= 0)
        return kOk;
    const int32_t lErr = VELT_getlasterr();
    TS_LOG(4, kErrSeekFailed, "[%s] Failed to move point of file[%s] to dest position[%lld], system error is %d",
           pszFunction, m_strFilePath.c_str(), static_cast<long long>(dlPos), lErr);
    return kErrSeekFailed;
}

uint32_t CTsSrcFilter::findSyncPos(const uint8_t* pData, int32_t lCount, uint32_t& ulOffset)
{
    if (lCount <= kSyncTripleSpan)
        return kNoSyncTriple;
    const int32_t lEnd = lCount - kSyncTripleSpan;
    for (int32_t k = 0; k < lEnd; ++k) {
        if (pData[k] == kSyncByte && pData[k + kPacketSize] == kSyncByte && pData[k + 2 * kPacketSize] == kSyncByte) {
            ulOffset = static_cast<uint32_t>(k);
            return kOk;
        }
    }
    ulOffset = 0;
    return kNoSyncTriple;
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
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts Packets from %s file, system error is %d", kFn,
                   kBlockPackets, m_strFilePath.c_str(), lErr);
            return kErrReadFailed;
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
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts Packets from %s file, system error is %d", kFn,
                   kRegionPackets, m_strFilePath.c_str(), lErr);
            return kErrReadFailed;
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
            TS_LOG(4, kErrStepFailed,
                   "[%s] Cann't find synchronous byte in file, the file is destroyed or isn't ts file!", kFn);
            return kErrStepFailed;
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
    for (;;) {
        // The block that ends at the position.
        uint32_t ulBlockLen = 0;
        if (dlPos >= kBlockSize) {
            ulBlockLen = kBlockSize;
            dlPos -= kBlockSize;
        } else if (dlPos >= kPacketSize) {
            ulBlockLen = static_cast<uint32_t>(dlPos);
            dlPos = 0;
        } else {
            dlPos = m_dlBeginPos;
            if (seekTo(dlPos, kFn) != kOk)
                return kErrSeekFailed;
            {
                ACE_Guard<CTsMutex> guard(m_mutex);
                if (!guard.locked())
                    return kErrLockFailed;
                m_dlCurTime = m_dlBeginTime;
            }
            TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn,
                   m_strFilePath.c_str());
            return kBeginOfFile;
        }
        if (seekTo(dlPos, kFn) != kOk)
            return kErrSeekFailed;
        ulReadLen = ulBlockLen;
        const int32_t lRead = VELT_read(m_hFile, pBuf, ulBlockLen);
        if (lRead < 0 || static_cast<uint32_t>(lRead) < ulBlockLen) {
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts packets from %s file, system error is %d", kFn,
                   static_cast<int32_t>(ulBlockLen / kPacketSize), m_strFilePath.c_str(), lErr);
            return kErrReadFailed;
        }
        if (seekTo(dlPos, kFn) != kOk)
            return kErrSeekFailed;
        if (allPacketsSynced(pBuf, ulBlockLen))
            return kOk;

        // The block is damaged: search the region that ends at its start S for
        // the last sync triple, in 940-byte windows walking backwards.
        const int64_t dlDamaged = dlPos;
        uint32_t ulRegionLen = 0;
        if (dlDamaged >= kRegionSize) {
            ulRegionLen = kRegionSize;
            dlPos = dlDamaged - kRegionSize;
        } else if (dlDamaged > kBlockSize) {
            ulRegionLen = static_cast<uint32_t>(dlDamaged);
            dlPos = 0;
        } else {
            TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to the beginning backward!", kFn,
                   m_strFilePath.c_str());
            return kBeginOfFile;
        }
        if (VELT_llseek(m_hFile, dlPos, 0) < 0) {
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kErrSeekFailed,
                   "[%s] Failed to move point of file to the position of damage data[%lld] in %s file, system error is %d",
                   kFn, static_cast<long long>(dlPos), m_strFilePath.c_str(), lErr);
            return kErrSeekFailed;
        }
        const int32_t lRegion = VELT_read(m_hFile, m_pReadBuf, ulRegionLen);
        if (lRegion < 0 || static_cast<uint32_t>(lRegion) < ulRegionLen) {
            const int32_t lErr = VELT_getlasterr();
            TS_LOG(4, kErrReadFailed, "[%s] Failed to read %d Ts packets from %s file, system error is %d", kFn,
                   static_cast<int32_t>(ulRegionLen / kPacketSize), m_strFilePath.c_str(), lErr);
            return kErrReadFailed;
        }
        dlPos += ulRegionLen;

        const uint32_t ulWindows = ulRegionLen / kPacketSize;
        uint32_t ulWindow = kBlockPackets;
        uint32_t ulTriple = 0;
        for (; ulWindow < ulWindows; ++ulWindow) {
            const uint8_t* pWindow = m_pReadBuf + ulRegionLen - kPacketSize * ulWindow;
            if (findSyncPos(pWindow, kBlockSize, ulTriple) == kOk)
                break;
        }
        if (ulWindow >= ulWindows) {
            if (ulRegionLen < kRegionSize) {
                TS_LOG(2, kBeginOfFile, "[%s] The %s file has read to begin!", kFn, m_strFilePath.c_str());
                return kBeginOfFile;
            }
            TS_LOG(4, kErrStepFailed,
                   "[%s] Cann't find synchronous byte in file, the file is destroyed or isn't ts file!", kFn);
            continue;
        }
        dlPos = dlDamaged - int64_t(kPacketSize) * ulWindow + ulTriple;
        if (seekTo(dlPos, kFn) != kOk)
            return kErrSeekFailed;
    }
}
