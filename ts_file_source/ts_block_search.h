// Searches: the walk they share, block after block through the
// synchronizer (and across regions without sync) into the work buffer, until a
// finder accepts a block or the search limit is passed; then the position and
// the file pointer go to the packet found. The walk holds no state of its own:
// it reads through the reader it is given.
#pragma once

#include <cstdint>

#include "ts_constants.h"
#include "ts_log.h"

namespace ts {

// What a forward search does at a region without sync: the open fails, as it
// refuses what is not a transport stream; the jumps and key-position moves
// read on after it, as the read cycle does.
enum class SyncLoss
{
    kFails,
    kReadOn,
};

struct BlockSearch
{
    const char* function;     // qualified name for the log lines, in the bracket that starts them
    const char* notOpenText;  // after it with kErrNotOpen without an open file; null when the caller checks
    bool forward;
    const char* limitText;      // after it with kErrSearchOrClockFailed past the limit; plain text, never a format
    bool restoreOnSyncFailure;  // put the position back at the entry when the synchronizer fails
};

// The reader gives the walk hasWorkBuffer(), readBlock(bForward, dlPos,
// ulReadLen), the synchronized block after (forwards) or before the position
// in its work buffer, and seekTo(dlPos, pszFunction), the move of the file
// pointer that logs its own failure. find(readLen, offset) examines the block
// in the work buffer and, on success, writes the packet's offset in the block
// and returns true.
template <class Reader, class Finder>
uint32_t runBlockSearch(Reader& reader, int64_t& dlPos, const BlockSearch& search, SyncLoss syncLoss, Finder&& find)
{
    if (search.notOpenText != nullptr && !reader.hasWorkBuffer()) {
        TS_LOG(4, kErrNotOpen, "[%s] %s", search.function, search.notOpenText);
        return kErrNotOpen;
    }
    const int64_t dlEntry = dlPos;
    int64_t dlExamined = 0;
    uint32_t ulReadLen = 0;
    uint32_t ulOffset = 0;
    for (;;) {
        if (dlExamined > kSearchLimit) {
            TS_LOG(4, kErrSearchOrClockFailed, "[%s] %s", search.function, search.limitText);
            return kErrSearchOrClockFailed;
        }
        const int64_t dlBlockStart = dlPos;
        const uint32_t ulResult = reader.readBlock(search.forward, dlPos, ulReadLen);
        if (ulResult == kErrSearchOrClockFailed && syncLoss == SyncLoss::kReadOn) {
            // A region without sync (a run of zeros or garbage): the synchronizer
            // has logged it and stands after it. The search reads on from there,
            // as the read cycle does, and the region counts towards the limit.
            dlExamined += dlPos - dlBlockStart;
            continue;
        }
        if (ulResult != kOk) {
            if (search.forward)
                TS_LOG(4, ulResult, "[%s] Failed to synchronize and read data!", search.function);
            else
                TS_LOG(4, ulResult, "[%s] Failed to synchronize and read data backward!", search.function);
            if (search.restoreOnSyncFailure) {
                if (reader.seekTo(dlEntry, search.function) != kOk)
                    return kErrSeekFailed;
                dlPos = dlEntry;
            }
            return ulResult;
        }
        if (find(ulReadLen, ulOffset))
            break;
        dlExamined += ulReadLen;
    }
    // Forwards the position stands just past the block, backwards at its start.
    dlPos = search.forward ? dlPos - ulReadLen + ulOffset : dlPos + ulOffset;
    return reader.seekTo(dlPos, search.function);
}

}  // namespace ts
