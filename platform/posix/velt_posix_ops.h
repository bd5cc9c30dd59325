// The POSIX work behind the VELT_ functions, shared by the shipped layer and by
// the test platform, which serves unregistered paths from the real file system
// and must refuse and report exactly what the shipped layer does.
//
// The file helpers return their result, or the negated errno on failure.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace velt_posix {

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit (build with _FILE_OFFSET_BITS=64)");

// Opens an existing regular file read-only. Non-blocking at first, so that a
// FIFO without a writer cannot hang the open; once fstat has shown a regular
// file the flag is cleared again. A directory is refused with EISDIR; a FIFO,
// socket or device with ENXIO (what the kernel answers for a socket), since
// only a regular file has the fixed length and positions a recording needs.
// pdlSize, when given, receives the file's length at the open.
inline int32_t openRegularFile(const char* pszPath, int64_t* pdlSize = nullptr)
{
    if (pszPath == nullptr)
        return -EINVAL;
    const int fd = ::open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    int lErr = 0;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        lErr = errno;
    else if (S_ISDIR(st.st_mode))
        lErr = EISDIR;
    else if (!S_ISREG(st.st_mode))
        lErr = ENXIO;
    else {
        const int lFlags = ::fcntl(fd, F_GETFL);
        if (lFlags < 0 || ::fcntl(fd, F_SETFL, lFlags & ~O_NONBLOCK) != 0)
            lErr = errno;
    }
    if (lErr != 0) {
        ::close(fd);
        return -lErr;
    }
    if (pdlSize != nullptr)
        *pdlSize = static_cast<int64_t>(st.st_size);
    return fd;
}

// Reads up to ulCount bytes (at most INT32_MAX, the largest count the result
// can carry), restarting when a signal interrupts the call.
inline int32_t readFile(int fd, void* pBuf, uint32_t ulCount)
{
    const size_t count = ulCount > INT32_MAX ? size_t{INT32_MAX} : size_t{ulCount};
    ssize_t n;
    do
        n = ::read(fd, pBuf, count);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<int32_t>(n);
}

// Maps the layer's origins (0 start, 1 current, 2 end) to lseek's; -1 for any other.
inline int toWhence(int32_t lOrigin)
{
    switch (lOrigin) {
    case 0:
        return SEEK_SET;
    case 1:
        return SEEK_CUR;
    case 2:
        return SEEK_END;
    default:
        return -1;
    }
}

inline int64_t seekFile(int fd, int64_t dlOffset, int32_t lOrigin)
{
    const int whence = toWhence(lOrigin);
    if (whence < 0)
        return -EINVAL;
    const off_t pos = ::lseek(fd, static_cast<off_t>(dlOffset), whence);
    return pos < 0 ? -errno : static_cast<int64_t>(pos);
}

// Not retried on EINTR: Linux has released the descriptor by then, and a second
// close could hit a descriptor another thread has just been given.
inline int32_t closeFile(int fd)
{
    return ::close(fd) == 0 ? 0 : -errno;
}

// Sleeps until a deadline on the monotonic clock, so that interruptions by
// signals neither cut the sleep short nor stretch it.
inline void sleepWholeMs(uint32_t ulMilliseconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ulMilliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(ulMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Leading decimal number of the text after optional white space and one sign;
// saturates at the 32-bit limits and ignores anything after the digits.
inline int32_t parseLeadingDecimal(const char* pszText)
{
    if (pszText == nullptr)
        return 0;
    const char* p = pszText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const bool bNegative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    // The magnitude is kept in 64 bits and clamped after each digit, so it never
    // exceeds ten times the limit plus nine.
    const int64_t dlLimit = bNegative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    int64_t dlMagnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        dlMagnitude = dlMagnitude * 10 + (*p - '0');
        if (dlMagnitude > dlLimit)
            dlMagnitude = dlLimit;
    }
    return static_cast<int32_t>(bNegative ? -dlMagnitude : dlMagnitude);
}

// Writes the value in radix 2 to 36 with lower-case digits and a leading '-'
// when negative; an unsupported radix gives the empty text.
inline char* formatInteger(int64_t dlValue, char* pszBuf, int32_t lRadix)
{
    if (pszBuf == nullptr)
        return nullptr;
    if (lRadix < 2 || lRadix > 36) {
        pszBuf[0] = '\0';
        return pszBuf;
    }
    // The magnitude in unsigned arithmetic, which also holds that of INT64_MIN.
    uint64_t magnitude = dlValue < 0 ? uint64_t{0} - static_cast<uint64_t>(dlValue) : static_cast<uint64_t>(dlValue);
    char reversed[64];
    size_t digits = 0;
    do {
        reversed[digits++] = "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % static_cast<uint64_t>(lRadix)];
        magnitude /= static_cast<uint64_t>(lRadix);
    } while (magnitude != 0);
    char* pOut = pszBuf;
    if (dlValue < 0)
        *pOut++ = '-';
    while (digits != 0)
        *pOut++ = reversed[--digits];
    *pOut = '\0';
    return pszBuf;
}

// vsnprintf: never writes more than ulSize bytes, always terminates when ulSize
// is not 0, and returns the length the whole text would have had.
__attribute__((format(printf, 3, 0))) inline int32_t formatBounded(char* pszBuf, uint32_t ulSize, const char* pszFormat,
                                                                   va_list args)
{
    if (pszFormat == nullptr || (pszBuf == nullptr && ulSize != 0))
        return -1;
    return std::vsnprintf(pszBuf, ulSize, pszFormat, args);
}

}  // namespace velt_posix
