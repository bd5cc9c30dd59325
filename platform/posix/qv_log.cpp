// The log writer on POSIX. Configured by the host through setTarget or, when
// the host has not chosen, from the environment at first use:
//   TS_FILE_SOURCE_LOG_LEVEL  lowest level written (an integer; default 2,
//                             milestones, in a file, and 4, errors, on
//                             standard error, which is the host's own)
//   TS_FILE_SOURCE_LOG_FILE   file the lines are appended to (default standard error)
// A line reads
//   2025-01-31T12:34:56.789 level=2 code=14402 module=0x6000002 tid=4711 ts_srcfilter:118 <message>
// with the local wall time, the writer's thread id and the formatted message.
#include "qv_log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int32_t kFileThreshold = QV_LOG_MILESTONE;
constexpr int32_t kStandardErrorThreshold = QV_LOG_ERROR;
// Marks the threshold as not yet read; no configured value can equal it.
constexpr int32_t kThresholdUnread = INT32_MIN;
// Longest line written, newline included; a longer message is cut and ends in "...".
constexpr size_t kMaxLineBytes = 4096;
constexpr char kTruncationMark[] = "...";

std::atomic<int32_t> g_lThreshold{kThresholdUnread};

// The file the environment names, or null for standard error.
const char* environmentLogFile()
{
    const char* pszPath = std::getenv("TS_FILE_SOURCE_LOG_FILE");
    return pszPath == nullptr || *pszPath == '\0' ? nullptr : pszPath;
}

int32_t clampedThreshold(long lLevel)
{
    if (lLevel <= kThresholdUnread)
        return kThresholdUnread + 1;
    return lLevel > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lLevel);
}

int32_t readThreshold()
{
    const int32_t lDefault = environmentLogFile() != nullptr ? kFileThreshold : kStandardErrorThreshold;
    const char* pszLevel = std::getenv("TS_FILE_SOURCE_LOG_LEVEL");
    if (pszLevel == nullptr)
        return lDefault;
    // strtol saturates a number out of its range, which the clamping below keeps.
    char* pEnd = nullptr;
    const long lLevel = std::strtol(pszLevel, &pEnd, 10);
    while (*pEnd == ' ' || *pEnd == '\t')
        ++pEnd;
    if (pEnd == pszLevel || *pEnd != '\0')
        return lDefault;
    return clampedThreshold(lLevel);
}

// Every caller that finds the threshold unread reads the same environment and
// stores the same value, so a race between first callers is harmless; a
// level the host set meanwhile is kept.
int32_t threshold()
{
    int32_t lThreshold = g_lThreshold.load(std::memory_order_relaxed);
    if (lThreshold == kThresholdUnread) {
        const int32_t lRead = readThreshold();
        if (g_lThreshold.compare_exchange_strong(lThreshold, lRead, std::memory_order_relaxed))
            lThreshold = lRead;
    }
    return lThreshold;
}

int openAppending(const char* pszPath)
{
    return ::open(pszPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

constexpr int kNoFile = -1;

struct LogSink
{
    ~LogSink() { closeFile(); }
    void closeFile()
    {
        if (fd != kNoFile && fd != STDERR_FILENO)
            ::close(fd);
        fd = kNoFile;
    }
    // The environment's file, or standard error, unless the host chose first.
    void chooseOnce()
    {
        if (bChosen)
            return;
        const char* pszPath = environmentLogFile();
        fd = pszPath != nullptr ? openAppending(pszPath) : STDERR_FILENO;
        if (fd < 0)
            fd = STDERR_FILENO;
        bChosen = true;
    }

    int fd = kNoFile;
    QvLogSinkFn pfnHostSink = nullptr;
    void* pHostContext = nullptr;
    bool bChosen = false;
    std::mutex mutex;  // one line at a time, so concurrent lines never interleave
};

// Destroyed when the library is unloaded, so a host that reloads the plug-in
// leaks neither memory nor the log file's descriptor.
LogSink& sink()
{
    static LogSink logSink;
    return logSink;
}

void writeWhole(int fd, const char* pData, size_t size)
{
    while (size != 0) {
        const ssize_t n = ::write(fd, pData, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a lost line changes nothing for the caller
        pData += n;
        size -= static_cast<size_t>(n);
    }
}

// Wall time, level, code, module, thread and source location, ending in a space.
size_t formatPrefix(char* pszLine, size_t size, tagQvLogLevel eLevel, uint32_t ulCode, uint32_t ulModuleID,
                    const char* pszSourceFile, uint32_t ulLine)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    size_t length = std::strftime(pszLine, size, "%Y-%m-%dT%H:%M:%S", &local);
    const int n = std::snprintf(pszLine + length, size - length, ".%03ld level=%d code=%u module=0x%x tid=%ld %s:%u ",
                                now.tv_nsec / 1000000, static_cast<int>(eLevel), ulCode, ulModuleID,
                                static_cast<long>(gettid()), pszSourceFile != nullptr ? pszSourceFile : "?", ulLine);
    if (n > 0)
        length += static_cast<size_t>(n);
    return length < size ? length : size - 1;
}

}  // namespace

bool CQVWriteLog::setTarget(int32_t lLowestLevel, const char* pszFile, QvLogSinkFn pfnSink, void* pContext)
{
    int fd = STDERR_FILENO;
    if (pfnSink == nullptr && pszFile != nullptr && *pszFile != '\0') {
        fd = openAppending(pszFile);
        if (fd < 0)
            return false;
    }
    LogSink& logSink = sink();
    std::lock_guard<std::mutex> lock(logSink.mutex);
    logSink.closeFile();
    logSink.fd = fd;
    logSink.pfnHostSink = pfnSink;
    logSink.pHostContext = pContext;
    logSink.bChosen = true;
    g_lThreshold.store(clampedThreshold(lLowestLevel), std::memory_order_relaxed);
    return true;
}

bool CQVWriteLog::isEnabled(tagQvLogLevel eLevel)
{
    return static_cast<int32_t>(eLevel) >= threshold();
}

void CQVWriteLog::writeLog(tagQvLogLevel eLevel, uint32_t ulCode, uint32_t ulModuleID, const char* pszSourceFile,
                           uint32_t ulLine, const char* pszFormat, ...)
{
    if (!isEnabled(eLevel))
        return;

    char szLine[kMaxLineBytes];
    const size_t messageStart = formatPrefix(szLine, sizeof szLine, eLevel, ulCode, ulModuleID, pszSourceFile, ulLine);
    size_t length = messageStart;
    if (pszFormat != nullptr) {
        // vsnprintf ends the text with a 0, whose byte the newline then takes.
        const size_t room = sizeof szLine - messageStart;
        va_list args;
        va_start(args, pszFormat);
        const int n = std::vsnprintf(szLine + messageStart, room, pszFormat, args);
        va_end(args);
        if (n > 0 && static_cast<size_t>(n) < room) {
            length += static_cast<size_t>(n);
        } else if (n > 0) {
            length += room - 1;
            if (room > sizeof kTruncationMark)
                std::memcpy(szLine + length - (sizeof kTruncationMark - 1), kTruncationMark,
                            sizeof kTruncationMark - 1);
        }
    }
    // A line break inside the message (a file name can hold one) would split the line.
    for (size_t i = messageStart; i < length; ++i) {
        if (szLine[i] == '\n' || szLine[i] == '\r')
            szLine[i] = ' ';
    }
    szLine[length] = '\0';

    LogSink& logSink = sink();
    std::lock_guard<std::mutex> lock(logSink.mutex);
    logSink.chooseOnce();
    if (logSink.pfnHostSink != nullptr) {
        logSink.pfnHostSink(logSink.pHostContext, static_cast<int32_t>(eLevel), ulCode, szLine);
        return;
    }
    szLine[length++] = '\n';
    writeWhole(logSink.fd, szLine, length);
}
