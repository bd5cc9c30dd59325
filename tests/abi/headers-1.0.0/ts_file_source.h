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

extern "C" {
// Returns the source side of the port's filter, creating the filter if the port
// has none (the name is then kept); null when the registry is unavailable.
CISourceFilter* createSourceFilter(uint32_t ulPortID, const std::string& strName);
// Destroys the port's filter, closing its file; always returns 0.
int32_t deleteSourceFilter(uint32_t ulPortID);
// Returns the control side of the port's filter; null when the port has none.
CIMediaOperate* getMediaOperateInstance(uint32_t ulPortID);
}

// Function types for dlsym.
typedef CISourceFilter* (*CreateSourceFilterFn)(uint32_t, const std::string&);
typedef int32_t (*DeleteSourceFilterFn)(uint32_t);
typedef CIMediaOperate* (*GetMediaOperateInstanceFn)(uint32_t);
