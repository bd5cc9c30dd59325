// Portable system layer: files, memory, sleep, formatting and number conversion.
// Every call reports failure through its result only and never throws.
#pragma once

#include <cstdint>

// Opens an existing regular file for reading; the flags and the mode are not
// used. Returns a handle, or -1 (see VELT_getlasterr): EISDIR for a directory,
// ENXIO for a FIFO, socket or device, which have no fixed length to play.
int32_t VELT_open(const char* pszPath, int32_t lFlags, int32_t lMode);
// Reads up to ulCount bytes (at most INT32_MAX); returns the count read, 0 at end
// of file, negative on failure. A signal never makes it fail.
int32_t VELT_read(int32_t hFile, void* pBuf, uint32_t ulCount);
// Moves the file pointer (origin 0 start, 1 current, 2 end); returns the new
// position, negative on failure (EINVAL for a negative position or another
// origin, the pointer then unmoved). Positions beyond the end are allowed.
int64_t VELT_llseek(int32_t hFile, int64_t dlOffset, int32_t lOrigin);
// Closes the handle; 0 on success.
int32_t VELT_close(int32_t hFile);
// System error number of the last failed call on this thread; a successful call
// leaves it as it was.
int32_t VELT_getlasterr();

// Null on failure, with the last error ENOMEM; the module id names the caller.
void* VELT_malloc(uint32_t ulModuleID, uint32_t ulSize);
// Releases *ppMem (null is allowed); the caller clears the variable.
void VELT_free(void** ppMem);
void VELT_memzero(void* pMem, uint32_t ulSize);

// printf into at most ulSize bytes, always terminated when ulSize is not 0;
// returns the length the whole text would have had, negative on a format error.
int32_t VELT_snprintf(char* pszBuf, uint32_t ulSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
// Value of the leading decimal number of the text (after white space and one
// optional sign; what follows the digits is ignored), saturated to the 32-bit
// range; 0 when there is none.
int32_t VELT_atol(const char* pszText);
// Writes lValue in the radix (2 to 36) into pszBuf, which must have room for the
// digits, a sign and the terminating 0 (21 bytes in radix 10); returns pszBuf.
// Digits above 9 are lower-case letters; another radix gives the empty text.
char* VELT_ltoa(int64_t lValue, char* pszBuf, int32_t lRadix);
// Blocks the calling thread until the millisecond clock of CQVTime has moved on
// by that many milliseconds, however often signals interrupt the sleep.
void VELT_msleep(uint32_t ulMilliseconds);
