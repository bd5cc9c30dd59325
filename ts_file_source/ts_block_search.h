// Searches: the walk they share, block after block through the
// synchronizer (and across regions without sync) into the work buffer, until a
// finder accepts a block or the search limit is passed; then the position and
// the file pointer go to the packet found. The walk holds no state of its own:
// it reads through a BlockReader.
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
    const char* function;        // qualified name for the log lines
    const char* notOpenMessage;  // logged with kErrNotOpen without an open file; null when the caller checks
    bool forward;
    const char* limitMessage;   // logged with kErrSearchOrClockFailed when the limit is passed; "%s" is the function
    bool restoreOnSyncFailure;  // put the position back at the entry when the synchronizer fails
};

// The synchronized reads a search walks: blocks into one work buffer, and the
// move of the file pointer.
class BlockReader
{
public:
    // A file is open, with a work buffer to read into.
    virtual bool isOpen() const = 0;
    // The synchronized block after the position (forwards) or before it
    // (backwards), into the work buffer; the synchronizer's code.
    virtual uint32_t readBlock(bool bForward, int64_t& dlPos, uint32_t& ulReadLen) = 0;
    // Moves the file pointer to dlPos; kOk, or kErrSeekFailed after logging
    // the failed move for pszFunction.
    virtual uint32_t seekTo(int64_t dlPos, const char* pszFunction) = 0;

protected:
    ~BlockReader() = default;
};

// find(readLen, offset) examines the block in the work buffer and, on
// success, writes the packet's offset in the block and returns true.
template <class Finder>
uint32_t runBlockSearch(BlockReader& reader, int64_t& dlPos, const BlockSearch& search, SyncLoss syncLoss,
                        Finder&& find)
{
    if (search.notOpenMessage != nullptr && !reader.isOpen()) {
        TS_LOG(4, kErrNotOpen, search.notOpenMessage, search.function);
        return kErrNotOpen;
    }
    const int64_t dlEntry = dlPos;
    int64_t dlExamined = 0;
    uint32_t ulReadLen = 0;
    uint32_t ulOffset = 0;
    for (;;) {
        if (dlExamined > kSearchLimit) {
            TS_LOG(4, kErrSearchOrClockFailed, search.limitMessage, search.function);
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
