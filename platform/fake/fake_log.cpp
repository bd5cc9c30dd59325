// The log recorder: keeps every line, whatever its level, for the tests to inspect.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "fake_internal.h"
#include "qv_log.h"

namespace fake {
namespace {

// Guards g_lines; each function here that reads or changes the list holds it, so lines can be
// recorded from several threads.
std::mutex g_mutex;
std::vector<LogLine> g_lines;

__attribute__((format(printf, 1, 0))) std::string format(const char* pszFormat, va_list args)
{
    va_list measure;
    // vsnprintf uses up the va_list it is given, so the measuring pass runs on a copy and args
    // stays intact for the writing pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, pszFormat, measure);
    va_end(measure);
    if (n <= 0)
        return {};
    std::string strText(static_cast<size_t>(n), '\0');
    // The bound counts the terminator: for "abc" n is 3 and the bound 4, the fourth byte landing
    // on the string's own final 0. A bound of 3 would lose the "c".
    std::vsnprintf(strText.data(), strText.size() + 1, pszFormat, args);
    return strText;
}

std::string functionOf(const std::string& strMessage)
{
    const size_t open = strMessage.find('[');
    if (open == std::string::npos)
        return {};
    const size_t close = strMessage.find(']', open + 1);
    if (close == std::string::npos)
        return {};
    // For "x [read] y", open is 2 and close is 7, so 4 characters from index 3 give "read".
    return strMessage.substr(open + 1, close - open - 1);
}

}  // namespace

std::vector<LogLine> logLines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // logging.
    return g_lines;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

std::vector<LogLine> logLinesContaining(const std::string& strText)
{
    std::vector<LogLine> matching;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const LogLine& line : g_lines) {
        if (line.message.find(strText) != std::string::npos)
            matching.push_back(line);
    }
    return matching;
}

namespace detail {

void resetLog()
{
    clearLog();
}

}  // namespace detail
}  // namespace fake

// The recorder keeps every line wherever a host sends them.
bool CQVWriteLog::setTarget(int32_t /*lLowestLevel*/, const char* /*pszFile*/, QvLogSinkFn /*pfnSink*/,
                            void* /*pContext*/)
{
    return true;
}

bool CQVWriteLog::isEnabled(tagQvLogLevel /*eLevel*/)
{
    return true;
}

void CQVWriteLog::writeLog(tagQvLogLevel eLevel, uint32_t ulCode, uint32_t ulModuleID, const char* pszSourceFile,
                           uint32_t ulLine, const char* pszFormat, ...)
{
    fake::LogLine line;
    line.level = static_cast<int32_t>(eLevel);
    line.code = ulCode;
    line.moduleId = ulModuleID;
    // A std::string must not be built from a null pointer, so a null name is stored as empty text.
    line.sourceFile = pszSourceFile != nullptr ? pszSourceFile : "";
    line.line = ulLine;
    if (pszFormat != nullptr) {
        va_list args;
        va_start(args, pszFormat);
        line.message = fake::format(pszFormat, args);
        va_end(args);
    }
    line.function = fake::functionOf(line.message);
    // Taken only once the line is complete, so formatting never holds up other threads.
    std::lock_guard<std::mutex> lock(fake::g_mutex);
    fake::g_lines.push_back(std::move(line));
}
