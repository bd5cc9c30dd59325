#include "posix/velt_read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "posix/velt_posix_ops.h"

namespace velt_posix {
namespace {

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

int32_t ReadAheadFile::read(void* pBuf, uint32_t ulCount)
{
    const uint32_t ulWanted = std::min<uint32_t>(ulCount, INT32_MAX);
    auto* pOut = static_cast<uint8_t*>(pBuf);
    if (ulWanted > kReadAheadBytes) {
        // More than a window: straight into the caller's buffer.
        ssize_t n;
        do
            n = ::pread(m_fd, pOut, ulWanted, m_dlPos);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return -errno;
        m_dlPos += n;
        m_dlKnownExtent = std::max(m_dlKnownExtent, m_dlPos);
        return static_cast<int32_t>(n);
    }
    // The window's bytes count only as far as the file still reaches. Asking
    // for the length is the cheapest call that tells, far cheaper than a read.
    if (ulWanted != 0 && inWindow(m_dlPos)) {
        const int64_t dlNowNs = monotonicNs();
        if (dlNowNs - m_dlWindowCheckedNs >= kLengthTrustedNs) {
            const off_t dlSize = ::lseek(m_fd, 0, SEEK_END);
            if (dlSize < 0)
                return -errno;
            if (dlSize - m_dlWindowStart < int64_t{m_ulWindowLength})
                m_ulWindowLength = static_cast<uint32_t>(std::max<int64_t>(dlSize - m_dlWindowStart, 0));
            m_dlWindowCheckedNs = dlNowNs;
        }
    }
    uint32_t ulCopied = 0;
    while (ulCopied < ulWanted) {
        if (!inWindow(m_dlPos)) {
            const int32_t lResult = fill(ulWanted - ulCopied);
            // As read(2), a failure after some bytes shows at the next call.
            if (lResult < 0)
                return ulCopied != 0 ? static_cast<int32_t>(ulCopied) : lResult;
            if (!inWindow(m_dlPos))
                break;  // the end of the file
        }
        const int64_t dlInWindow = m_dlPos - m_dlWindowStart;
        const uint32_t ulTake = std::min(ulWanted - ulCopied, m_ulWindowLength - static_cast<uint32_t>(dlInWindow));
        std::memcpy(pOut + ulCopied, m_window + dlInWindow, ulTake);
        m_dlPos += ulTake;
        ulCopied += ulTake;
    }
    return static_cast<int32_t>(ulCopied);
}

int32_t ReadAheadFile::fill(uint32_t ulCount)
{
    // Reading forwards, the window starts at the file pointer. A block that
    // ends where the window starts, or inside it, is a walk backwards: the new
    // window ends with that block, so that the blocks before it are there too.
    int64_t dlStart = m_dlPos;
    if (m_ulWindowLength != 0 && m_dlPos < m_dlWindowStart && m_dlPos + ulCount >= m_dlWindowStart)
        dlStart = std::max<int64_t>(0, m_dlPos + ulCount - kReadAheadBytes);
    m_ulWindowLength = 0;
    // The bytes read are the file's as of this moment or later.
    const int64_t dlFillNs = monotonicNs();
    uint32_t ulGot = 0;
    while (ulGot < kReadAheadBytes) {
        const ssize_t n = ::pread(m_fd, m_window + ulGot, kReadAheadBytes - ulGot, dlStart + ulGot);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && ulGot == 0)
            return -errno;
        if (n <= 0)
            break;
        ulGot += static_cast<uint32_t>(n);
    }
    m_dlWindowStart = dlStart;
    m_ulWindowLength = ulGot;
    m_dlWindowCheckedNs = dlFillNs;
    m_dlKnownExtent = std::max(m_dlKnownExtent, dlStart + ulGot);
    return 0;
}

int64_t ReadAheadFile::seek(int64_t dlOffset, int32_t lOrigin)
{
    int64_t dlTarget = 0;
    switch (toWhence(lOrigin)) {
    case SEEK_SET:
        dlTarget = dlOffset;
        break;
    case SEEK_CUR:
        if (__builtin_add_overflow(m_dlPos, dlOffset, &dlTarget))
            return -EINVAL;  // what the kernel answers for a position that overflows
        break;
    case SEEK_END: {
        // Only the kernel knows the length now; a file that changed is read afresh.
        const int64_t dlPos = seekFile(m_fd, dlOffset, lOrigin);
        if (dlPos >= 0) {
            m_dlPos = dlPos;
            m_ulWindowLength = 0;
        }
        return dlPos;
    }
    default:
        return -EINVAL;
    }
    if (dlTarget >= 0 && dlTarget <= m_dlKnownExtent) {
        m_dlPos = dlTarget;
        return dlTarget;
    }
    // Negative, or beyond what the file has held: the kernel accepts or refuses it.
    const int64_t dlPos = seekFile(m_fd, dlTarget, 0);
    if (dlPos >= 0)
        m_dlPos = dlPos;
    return dlPos;
}

}  // namespace velt_posix
