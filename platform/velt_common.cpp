// The system layer's calls that touch neither files nor the clock, the same
// for the shipped platform and the test platform.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "posix/velt_posix_ops.h"
#include "velt.h"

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
