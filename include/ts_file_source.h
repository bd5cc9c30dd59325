// Entry points of the TS file source plug-in, for hosts that load it with dlopen.
#pragma once

#include <cstdint>
#include <string>

#include "CIMediaOperate.h"
#include "CISourceFilter.h"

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
