// The system layer on POSIX. A handle is the file descriptor itself.
#include "velt.h"

#include <cstdlib>
#include <cstring>

#include "posix/velt_posix_ops.h"

namespace {

// errno of the last failed call; per thread, as each thread reports its own failures.
thread_local int32_t t_lLastError = 0;

// Records the error of a helper's negative result and passes the failure on as -1.
template <typename Result>
Result failed(Result result)
{
    t_lLastError = static_cast<int32_t>(-result);
    return -1;
}

}  // namespace

// The flags and mode are not needed: every file is opened read-only, and only
// an existing regular file is accepted.
int32_t VELT_open(const char* pszPath, int32_t /*lFlags*/, int32_t /*lMode*/)
{
    const int32_t fd = velt_posix::openRegularFile(pszPath);
    return fd < 0 ? failed(fd) : fd;
}

int32_t VELT_read(int32_t hFile, void* pBuf, uint32_t ulCount)
{
    const int32_t n = velt_posix::readFile(hFile, pBuf, ulCount);
    return n < 0 ? failed(n) : n;
}

int64_t VELT_llseek(int32_t hFile, int64_t dlOffset, int32_t lOrigin)
{
    const int64_t dlPos = velt_posix::seekFile(hFile, dlOffset, lOrigin);
    return dlPos < 0 ? failed(dlPos) : dlPos;
}

int32_t VELT_close(int32_t hFile)
{
    const int32_t r = velt_posix::closeFile(hFile);
    return r < 0 ? failed(r) : 0;
}

int32_t VELT_getlasterr()
{
    return t_lLastError;
}

void* VELT_malloc(uint32_t /*ulModuleID*/, uint32_t ulSize)
{
    void* pMem = std::malloc(ulSize);
    if (pMem == nullptr)
        t_lLastError = ENOMEM;
    return pMem;
}

void VELT_free(void** ppMem)
{
    if (ppMem != nullptr)
        std::free(*ppMem);
}

void VELT_memzero(void* pMem, uint32_t ulSize)
{
    if (pMem != nullptr)
        std::memset(pMem, 0, ulSize);
}

int32_t VELT_snprintf(char* pszBuf, uint32_t ulSize, const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const int32_t n = velt_posix::formatBounded(pszBuf, ulSize, pszFormat, args);
    va_end(args);
    return n;
}

int32_t VELT_atol(const char* pszText)
{
    return velt_posix::parseLeadingDecimal(pszText);
}

char* VELT_ltoa(int64_t lValue, char* pszBuf, int32_t lRadix)
{
    return velt_posix::formatInteger(lValue, pszBuf, lRadix);
}

void VELT_msleep(uint32_t ulMilliseconds)
{
    velt_posix::sleepWholeMs(ulMilliseconds);
}
