// Portable system layer: files, memory, sleep, formatting and number conversion.
// Every call reports failure through its result only and never throws.
#pragma once

#include <cstdint>

// Opens an existing file for reading; returns a handle, or -1 (see VELT_getlasterr).
int32_t VELT_open(const char* pszPath, int32_t lFlags, int32_t lMode);
// Reads up to ulCount bytes; returns the count read, 0 at end of file, negative on failure.
int32_t VELT_read(int32_t hFile, void* pBuf, uint32_t ulCount);
// Moves the file pointer (origin 0 start, 1 current, 2 end); returns the new
// position, negative on failure.
int64_t VELT_llseek(int32_t hFile, int64_t dlOffset, int32_t lOrigin);
// Closes the handle; 0 on success.
int32_t VELT_close(int32_t hFile);
// System error number of the last failed call on this thread.
int32_t VELT_getlasterr();

void* VELT_malloc(uint32_t ulModuleID, uint32_t ulSize);
// Releases *ppMem; the caller clears the variable.
void VELT_free(void** ppMem);
void VELT_memzero(void* pMem, uint32_t ulSize);

int32_t VELT_snprintf(char* pszBuf, uint32_t ulSize, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Value of the leading decimal number of the text, saturated to the 32-bit range; 0 when none.
int32_t VELT_atol(const char* pszText);
// Writes lValue in the radix (2 to 36) into pszBuf, which must have room for the
// digits, a sign and the terminating 0 (21 bytes in radix 10); returns pszBuf.
char* VELT_ltoa(int64_t lValue, char* pszBuf, int32_t lRadix);
// Blocks the calling thread for the whole time, even when signals interrupt it.
void VELT_msleep(uint32_t ulMilliseconds);
