// Entry points of the TS file source plug-in, for hosts that load it with dlopen.
#pragma once

#include <cstdint>
#include <string>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "ts_file_source_version.h"

// std::string crosses the exports and the interfaces, so a host must use the
// plug-in's libstdc++ string ABI, the C++11 one. The exports have C names, so a
// host built with the old ABI would link and then hand the plug-in strings it
// cannot read: stop such a build here instead.
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error "ts_file_source needs the C++11 std::string ABI: build the host without -D_GLIBCXX_USE_CXX11_ABI=0"
#endif

// Receives one log line of the plug-in, on whichever thread logs it, while
// the plug-in's log lock is held (so it must not call the plug-in): the whole
// line as the plug-in formats it, without a newline, and its level (1 routine
// detail, 2 milestones and soft failures, 4 errors) and result code.
typedef void (*TsLogSinkFn)(void* pContext, int32_t lLevel, uint32_t ulCode, const char* pszLine);

extern "C" {
// Returns the source side of the port's filter, creating the filter if the port
// has none (the name is then kept); null when the registry is unavailable.
CISourceFilter* createSourceFilter(uint32_t ulPortID, const std::string& strName);
// Destroys the port's filter, closing its file; always returns 0.
int32_t deleteSourceFilter(uint32_t ulPortID);
// Returns the control side of the port's filter; null when the port has none.
CIMediaOperate* getMediaOperateInstance(uint32_t ulPortID);
// Chooses, for the whole process and ahead of the environment, the lowest
// level of the plug-in's log lines and where they go: to pfnSink with
// pContext when it is given, else appended to the file pszPath names, else
// to standard error. Without it, lines of level 4 go to standard error, or
// from level 2 to the file that TS_FILE_SOURCE_LOG_FILE names. Call it before
// the first open so that the open's lines go there too. Returns 0, or 2 when
// the file cannot be opened (the lines then go where they went).
uint32_t setSourceFilterLog(int32_t lLowestLevel, const char* pszPath, TsLogSinkFn pfnSink, void* pContext);
}

// Function types for dlsym.
typedef CISourceFilter* (*CreateSourceFilterFn)(uint32_t, const std::string&);
typedef int32_t (*DeleteSourceFilterFn)(uint32_t);
typedef CIMediaOperate* (*GetMediaOperateInstanceFn)(uint32_t);
typedef uint32_t (*SetSourceFilterLogFn)(int32_t, const char*, TsLogSinkFn, void*);
