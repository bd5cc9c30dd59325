// A function that does nothing, in its own translation unit so that no call to
// it is optimised away: the reference a filtered log call is measured against.
#pragma once

#include <cstdint>

#include "qv_log.h"

namespace bench {

void emptyLogCall(tagQvLogLevel eLevel, uint32_t ulCode, uint32_t ulModuleID, const char* pszSourceFile,
                  uint32_t ulLine, const char* pszFormat, ...);

}  // namespace bench
