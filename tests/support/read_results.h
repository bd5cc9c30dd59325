// The results a host may see from a read call on an open or a failed file.
// kErrLockFailed belongs to them only where a test makes taking the lock fail.
#pragma once

#include <cstdint>
#include <set>

#include "ts_file_source_codes.h"

namespace tsresults {

inline const std::set<uint32_t>& readResults()
{
    static const std::set<uint32_t> results = {ts::kOk,
                                               ts::kPaused,
                                               ts::kPacingWait,
                                               ts::kEndOfFile,
                                               ts::kBeginOfFile,
                                               ts::kErrNotOpen,
                                               ts::kErrSeekFailed,
                                               ts::kErrReadFailed,
                                               ts::kErrSearchOrClockFailed};
    return results;
}

}  // namespace tsresults
