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

// A host's own receiver of log lines: the line as the writer formats it,
// without its newline, with its level and code.
typedef void (*QvLogSinkFn)(void* pContext, int32_t lLevel, uint32_t ulCode, const char* pszLine);

class CQVWriteLog
{
public:
    // Chooses, ahead of any environment settings, the lowest level written and
    // where lines go: to pfnSink when given, else appended to pszFile when
    // given, else to standard error. False when pszFile cannot be opened: the
    // lines then keep their level and destination. Safe while lines are
    // written; pfnSink is called holding the writer's lock.
    static bool setTarget(int32_t lLowestLevel, const char* pszFile, QvLogSinkFn pfnSink, void* pContext);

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
