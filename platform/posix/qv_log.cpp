// The log writer on POSIX. Configured from the environment at first use:
//   TS_FILE_SOURCE_LOG_LEVEL  lowest level written (an integer; default 2, milestones)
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

constexpr int32_t kDefaultThreshold = QV_LOG_MILESTONE;
// Marks the threshold as not yet read; no configured value can equal it.
constexpr int32_t kThresholdUnread = INT32_MIN;
// Longest line written, newline included; a longer message is cut and ends in "...".
constexpr size_t kMaxLineBytes = 4096;
constexpr char kTruncationMark[] = "...";

std::atomic<int32_t> g_lThreshold{kThresholdUnread};

int32_t readThreshold()
{
    const char* pszLevel = std::getenv("TS_FILE_SOURCE_LOG_LEVEL");
    if (pszLevel == nullptr)
        return kDefaultThreshold;
    // strtol saturates a number out of its range, which the clamping below keeps.
    char* pEnd = nullptr;
    const long lLevel = std::strtol(pszLevel, &pEnd, 10);
    while (*pEnd == ' ' || *pEnd == '\t')
        ++pEnd;
    if (pEnd == pszLevel || *pEnd != '\0')
        return kDefaultThreshold;
    if (lLevel <= kThresholdUnread)
        return kThresholdUnread + 1;
    return lLevel > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lLevel);
}

// Every caller that finds the threshold unread reads the same environment and
// stores the same value, so a race between first callers is harmless.
int32_t threshold()
{
    int32_t lThreshold = g_lThreshold.load(std::memory_order_relaxed);
    if (lThreshold == kThresholdUnread) {
        lThreshold = readThreshold();
        g_lThreshold.store(lThreshold, std::memory_order_relaxed);
    }
    return lThreshold;
}

struct LogSink
{
    ~LogSink()
    {
        if (fd != STDERR_FILENO)
            ::close(fd);
    }
    int fd;
    std::mutex mutex;  // one line at a time, so concurrent lines never interleave
};

int openLogFile()
{
    const char* pszPath = std::getenv("TS_FILE_SOURCE_LOG_FILE");
    if (pszPath == nullptr || *pszPath == '\0')
        return STDERR_FILENO;
    const int fd = ::open(pszPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd < 0 ? STDERR_FILENO : fd;
}

// Destroyed when the library is unloaded, so a host that reloads the plug-in
// leaks neither memory nor the log file's descriptor.
LogSink& sink()
{
    static LogSink logSink{openLogFile(), {}};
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
    szLine[length++] = '\n';

    LogSink& logSink = sink();
    std::lock_guard<std::mutex> lock(logSink.mutex);
    writeWhole(logSink.fd, szLine, length);
}
