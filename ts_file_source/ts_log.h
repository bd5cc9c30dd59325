// Logging of the TS file source: every line carries the module id, the source
// text "ts_srcfilter" and the line of the call. The arguments of a line that
// the log writer filters out are not evaluated.
// The texts of the lines stay exactly as they are, typos included: hosts' log
// scrapers match them.
#pragma once

#include "qv_log.h"
#include "ts_constants.h"

#define TS_LOG(level, code, ...)                                                                                       \
    do {                                                                                                               \
        if (CQVWriteLog::isEnabled(static_cast<tagQvLogLevel>(level)))                                                 \
            CQVWriteLog::writeLog(static_cast<tagQvLogLevel>(level), (code), ts::kModuleId, ts::kLogSourceFile,        \
                                  __LINE__, __VA_ARGS__);                                                              \
    } while (0)

namespace ts {

// "[PortID: %u]" of a port, the second argument of most log lines.
struct PortPrefix
{
    explicit PortPrefix(uint32_t ulPortID);
    char text[kPortPrefixSize];
};

}  // namespace ts
