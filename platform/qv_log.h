// Log writer and millisecond clock of the host framework.
#pragma once

#include <cstdint>

enum tagQvLogLevel
{
    QV_LOG_DETAIL = 1,     // routine detail
    QV_LOG_MILESTONE = 2,  // milestones and soft failures
    QV_LOG_WARNING = 3,
    QV_LOG_ERROR = 4,
};

class CQVWriteLog
{
public:
    // Writes one line: level, code, module id, source file and line, then the
    // printf-style message. Safe from several threads at once.
    static void writeLog(tagQvLogLevel eLevel, uint32_t ulCode, uint32_t ulModuleID, const char* pszSourceFile,
                         uint32_t ulLine, const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));

    // Whether a line of this level would be written; lets callers skip building
    // arguments for filtered lines.
    static bool isEnabled(tagQvLogLevel eLevel);
};

class CQVTime
{
public:
    // System time in milliseconds; only differences are meaningful. Never runs backwards.
    static int64_t getCurrentTime();
};
