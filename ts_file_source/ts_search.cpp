// Searches for a PAT or a PCR from any file position, forwards and backwards,
// and the reads they walk.

#include "ts_block_search.h"
#include "ts_recording_reader.h"

using namespace ts;

namespace {

const char* const kNoPcrText = "Cann't find PCR in file, the file is destroyed or isn't standard ts file!";
const char* const kNoPatText = "Cann't find PAT in file, the file is destroyed or isn't standard ts file!";

}  // namespace

// Both directions fill the same m_pReadBuf, which the search callbacks below then parse, so each
// read replaces the previous block.
uint32_t RecordingReader::readBlock(bool bForward, int64_t& dlPos, uint32_t& ulReadLen)
{
    return bForward ? syncRead(dlPos, m_pReadBuf, ulReadLen) : backSyncRead(dlPos, m_pReadBuf, ulReadLen);
}

// The caller picks what a loss of sync does: a jump passes SyncLoss::kReadOn through
// firstPcrAtOrAfter.
uint32_t RecordingReader::searchPcr(int64_t& dlPos, int64_t& dlPlayTime, SyncLoss syncLoss)
{
    // The last flag is false, so a failed search doesn't put dlPos back. bisectByPcr needs that:
    // it compares the stop position with the file length to tell the opened end from a real
    // failure.
    static const BlockSearch kSearch{"CTsSrcFilter::searchPcr", "File hasn't been opened before search PCR.", true,
                                     kNoPcrText, false};
    return runBlockSearch(*this, dlPos, kSearch, syncLoss, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPcr(m_pReadBuf, static_cast<int32_t>(ulLen), dlPlayTime, ulOffset) == kOk;
    });
}

// Unlike the forward search it offers no choice on sync loss, which is always SyncLoss::kFails.
uint32_t RecordingReader::backSearchPcr(int64_t& dlPos, int64_t& dlPlayTime)
{
    static const BlockSearch kSearch{"CTsSrcFilter::backSearchPcr",
                                     "File hasn't been opened before search PCR backward.", false, kNoPcrText, false};
    return runBlockSearch(*this, dlPos, kSearch, SyncLoss::kFails, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPcr(m_pReadBuf, static_cast<int32_t>(ulLen), dlPlayTime, ulOffset) == kOk;
    });
}

uint32_t RecordingReader::searchPat(int64_t& dlPos, SyncLoss syncLoss)
{
    // A failed forward search leaves the position where it began, so that a
    // backward search can start from the same place.
    static const BlockSearch kSearch{"CTsSrcFilter::searchPat", "File hasn't been opened before search PAT.", true,
                                     kNoPatText, true};
    // Only a position comes out of a PAT search, no time, so a jump looks for a PCR from the
    // landing position afterwards.
    return runBlockSearch(*this, dlPos, kSearch, syncLoss, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPatPos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOffset) == kOk;
    });
}

// The fallback of searchLandingPat once the forward search returns kEndOfFile. If this fails too,
// jumpTo returns before it changes m_dlCurPos.
uint32_t RecordingReader::backSearchPat(int64_t& dlPos)
{
    static const BlockSearch kSearch{"CTsSrcFilter::backSearchPat",
                                     "File hasn't been opened before search PAT backward.", false, kNoPatText, false};
    return runBlockSearch(*this, dlPos, kSearch, SyncLoss::kFails, [&](uint32_t ulLen, uint32_t& ulOffset) {
        return getPatPos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOffset) == kOk;
    });
}
