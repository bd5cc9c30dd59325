// Test platform: the same VELT_, log and clock interfaces as the shipped one,
// with a virtual clock, in-memory files, injected faults and a log recorder.
// Tests link the plug-in's objects against this instead of the POSIX layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake {

// ---- virtual clock ----
// Starts at kClockStart (never 0: an anchor of 0 means unset). VELT_msleep
// advances it by the time asked instead of sleeping.
constexpr int64_t kClockStart = 1000000000000;
int64_t now();
void setNow(int64_t dlMs);
void advance(int64_t dlMs);
// Every VELT_msleep argument since the last reset, in call order.
std::vector<uint32_t> sleeps();
// When set, VELT_msleep also really sleeps (for concurrency tests that need
// the other thread to make progress).
void setRealSleep(bool bReal);

// ---- files ----
// A file that exists only in memory, under a path that VELT_open then serves.
void addMemoryFile(const std::string& strPath, std::vector<uint8_t> bytes);
// A file of dlSize bytes whose content fill() produces on demand, for files too
// large to hold (fill writes ulCount bytes of the file at dlOffset into pOut).
void addGeneratedFile(const std::string& strPath, int64_t dlSize,
                      std::function<void(int64_t dlOffset, uint8_t* pOut, uint32_t ulCount)> fill);
// Makes a generated file longer, as a writer appending to it does: handles
// open on it see the new length at their next read or seek. Never shortens it.
void growFile(const std::string& strPath, int64_t dlNewSize);
// Paths not registered here are opened on the real file system, refused and
// reported as the shipped platform does. Every handle, of either kind, is the
// test platform's own number and never reused, so a stale handle gets EBADF.
int32_t openHandles();  // handles currently open through VELT_open

// ---- faults ----
enum class Call
{
    Open,
    Read,
    Seek,
    Close,
    Malloc,
    LockAcquire
};
// Makes the n-th call of that kind from now (1 = the next one; less counts as 1)
// fail with the given errno, which becomes the calling thread's last error (and
// errno). The call then does nothing else: VELT_malloc returns null, the lock
// reports -1 (acquire and tryacquire both count as LockAcquire), a read or seek
// returns -1 and leaves the file pointer, an open returns -1; a close returns
// -1 but, as on Linux, has released the handle.
void failNth(Call eCall, int32_t lNth, int32_t lErrno = 5 /* EIO */);
// Makes every call of that kind from the n-th on fail.
void failFrom(Call eCall, int32_t lNth, int32_t lErrno = 5);
// Makes the n-th read from now return at most ulBytes (a short read).
void shortReadNth(int32_t lNth, uint32_t ulBytes);
// Calls of that kind made since the last reset, failed ones included.
int32_t callCount(Call eCall);

// ---- log recorder ----
// Every line is recorded, whatever its level: isEnabled always answers true.
struct LogLine
{
    int32_t level;
    uint32_t code;
    uint32_t moduleId;
    std::string sourceFile;
    uint32_t line;
    std::string function;  // the text between the first '[' and ']' of the message
    std::string message;   // the formatted message
};
std::vector<LogLine> logLines();
void clearLog();
// Lines whose message contains the text.
std::vector<LogLine> logLinesContaining(const std::string& strText);

// Restores everything: clock at kClockStart, no faults, counters and log cleared,
// memory files dropped, real sleeping off. Handles already open stay usable
// (their content with them): they belong to whoever opened them.
void reset();

}  // namespace fake
