// Searches for a PAT or a PCR from any file position, forwards and backwards.

#include "ts_block_search.h"
#include "ts_srcfilter.h"

using namespace ts;

namespace {

const char* const kNoPcrMessage = "[%s] Cann't find PCR in file, the file is destroyed or isn't standard ts file!";
const char* const kNoPatMessage = "[%s] Cann't find PAT in file, the file is destroyed or isn't standard ts file!";

}  // namespace

uint32_t CTsSrcFilter::searchPcr(int64_t& dlPos, int64_t& dlPlayTime, SyncLoss syncLoss)
{
    static const BlockSearch kSearch{"CTsSrcFilter::searchPcr", "[%s] File hasn't been opened before search PCR.", true,
                                     kNoPcrMessage, false};
    return runBlockSearch(dlPos, kSearch, syncLoss, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPcr(m_pReadBuf, static_cast<int32_t>(ulLen), dlPlayTime, ulOffset) == kOk;
    });
}

uint32_t CTsSrcFilter::backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime)
{
    static const BlockSearch kSearch{"CTsSrcFilter::backSearchPcr",
                                     "[%s] File hasn't been opened before search PCR backward.", false, kNoPcrMessage,
                                     false};
    return runBlockSearch(dlPos, kSearch, SyncLoss::kFails, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPcr(m_pReadBuf, static_cast<int32_t>(ulLen), dlPlayTime, ulOffset) == kOk;
    });
}

uint32_t CTsSrcFilter::searchPat(int64_t& dlPos, SyncLoss syncLoss)
{
    // A failed forward search leaves the position where it began, so that a
    // backward search can start from the same place.
    static const BlockSearch kSearch{"CTsSrcFilter::searchPat", "[%s] File hasn't been opened before search PAT.", true,
                                     kNoPatMessage, true};
    return runBlockSearch(dlPos, kSearch, syncLoss, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPatPos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOffset) == kOk;
    });
}

uint32_t CTsSrcFilter::backSearchPat(int64_t& dlPos)
{
    static const BlockSearch kSearch{"CTsSrcFilter::backSearchPat",
                                     "[%s] File hasn't been opened before search PAT backward.", false, kNoPatMessage,
                                     false};
    return runBlockSearch(dlPos, kSearch, SyncLoss::kFails, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPatPos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOffset) == kOk;
    });
}
