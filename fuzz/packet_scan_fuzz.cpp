// Packet-inspection fuzz target: the sync-triple finder, the PAT, PCR and
// video-frame finders and the PSI parser over arbitrary blocks. Each block
// lives in a heap buffer of exactly its own size, so that AddressSanitizer
// reports any read outside it.
//
// Input: 4 bytes PCR origin, 4 bytes begin time, 2 bytes video PID, 2 bytes
// PMT PID (all little endian, the times taken modulo the PCR base period, the
// PIDs to 13 bits), then the block.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_platform.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_srcfilter_test_view.h"

using namespace ts;

namespace {

constexpr size_t kHeaderSize = 12;
// Outputs are preloaded with this value, so a finder that fails can be checked for leaving them
// alone. It lies above the int32_t range of block lengths, so it cannot pass for a position inside
// a block.
constexpr uint32_t kUnwritten = 0xDEADBEEF;  // an offset no finder can return
// Negative, hence outside the range from 0 to kPlayTimePeriod that a successful getPcr must keep
// to.
constexpr int64_t kUnwrittenTime = -12345;
constexpr uint32_t kPidMask = 0x1FFF;

// Aborting turns a broken promise into a crash that the fuzzer records with its input. Unlike
// assert, the check stays in builds that define NDEBUG.
void require(bool bHolds, const char* pszPromise)
{
    if (bHolds)
        return;
    std::fprintf(stderr, "packet_scan_fuzz: broken promise: %s\n", pszPromise);
    std::abort();
}

// Works from the last byte down, so the bytes 34 12 (hex) give 0x12 and then 0x1234. More than
// four bytes would push the highest ones out of the result.
uint32_t littleEndian(const uint8_t* p, size_t bytes)
{
    uint32_t ulValue = 0;
    for (size_t i = bytes; i-- > 0;)
        ulValue = (ulValue << 8) | p[i];
    return ulValue;
}

// A finder's offset: a whole packet of the block, and the first one that the
// predicate accepts.
template <class Accepts>
void requireFirstPacket(const uint8_t* pBlock, int32_t lLen, uint32_t ulOffset, Accepts accepts, const char* pszWhat)
{
    // This check must come before the predicate runs, because it keeps the reads below inside the
    // block. The sum is taken in 64 bits so that a huge offset cannot wrap round. With 188-byte
    // packets and a block of 400 bytes, offset 188 passes (376 <= 400) and 376 does not (564 >
    // 400).
    require(ulOffset % kPacketSize == 0 && int64_t(ulOffset) + kPacketSize <= lLen, pszWhat);
    require(accepts(pBlock + ulOffset), pszWhat);
    for (uint32_t off = 0; off < ulOffset; off += kPacketSize)
        require(!accepts(pBlock + off), pszWhat);
}

template <class Accepts>
void requireNoPacket(const uint8_t* pBlock, int32_t lLen, Accepts accepts, const char* pszWhat)
{
    // Steps over the same packet grid as requireFirstPacket and ignores an incomplete packet at
    // the end, so 400 bytes are tested at 0 and 188 only.
    for (int32_t off = 0; off + kPacketSize <= lLen; off += kPacketSize)
        require(!accepts(pBlock + off), pszWhat);
}

// Unlike the packet finders, this one is held to a search at every byte position, since the start
// of a packet is not yet known.
void fuzzSyncTriple(const uint8_t* pBlock, int32_t lLen)
{
    uint32_t ulOffset = kUnwritten;
    const uint32_t ulResult = ts::findSyncPos(pBlock, lLen, ulOffset);
    auto isTriple = [&](int32_t k) {
        return pBlock[k] == kSyncByte && pBlock[k + kPacketSize] == kSyncByte &&
               pBlock[k + 2 * kPacketSize] == kSyncByte;
    };
    if (ulResult == kOk) {
        // The bound is strict: a block of 565 bytes allows offset 0 alone, and one of exactly 564
        // allows none. It stands left of the && so that isTriple reads nothing for an offset out
        // of range.
        require(int64_t(ulOffset) < int64_t(lLen) - kSyncTripleSpan && isTriple(int32_t(ulOffset)),
                "findSyncPos returns a sync triple below count - 564");
        for (int32_t k = 0; k < int32_t(ulOffset); ++k)
            require(!isTriple(k), "findSyncPos returns the first sync triple");
        return;
    }
    require(ulResult == kNoSyncTriple, "findSyncPos returns 0 or 14498");
    // A failed search still has a defined output, and it depends on the length: 564 bytes or fewer
    // leave the preset value, 565 or more must give 0. Callers therefore have to go by the result,
    // as 0 is also a valid position.
    require(ulOffset == (lLen <= kSyncTripleSpan ? kUnwritten : 0),
            "findSyncPos writes 0 after a search, nothing for a short range");
    for (int32_t k = 0; k < lLen - kSyncTripleSpan; ++k)
        require(!isTriple(k), "findSyncPos misses no sync triple");
}

void fuzzPat(CTsSrcFilter& filter, const uint8_t* pBlock, int32_t lLen)
{
    auto isPat = [](const uint8_t* pPacket) {
        return pid(pPacket) == kPatPid;
    };
    uint32_t ulOffset = kUnwritten;
    const uint32_t ulResult = readerOf(filter).getPatPos(pBlock, lLen, ulOffset);
    if (ulResult == kOk) {
        requireFirstPacket(pBlock, lLen, ulOffset, isPat, "getPatPos returns the first PAT packet");
        return;
    }
    // A failure has to show in both the code and the untouched output; the walk that follows then
    // proves that the failure was justified.
    require(ulResult == kNoPat && ulOffset == kUnwritten, "getPatPos fails with 14499, its output unwritten");
    requireNoPacket(pBlock, lLen, isPat, "getPatPos misses no PAT packet");
}

void fuzzPcr(CTsSrcFilter& filter, const uint8_t* pBlock, int32_t lLen)
{
    // Taken before the call, as both outcomes are compared with it: getPcr may use the origin but
    // not move it.
    const int64_t dlOriginBefore = testView(filter).state().pcrBase;
    int64_t dlPlayTime = kUnwrittenTime;
    uint32_t ulOffset = kUnwritten;
    const uint32_t ulResult = readerOf(filter).getPcr(pBlock, lLen, dlPlayTime, ulOffset);
    if (ulResult == kOk) {
        requireFirstPacket(pBlock, lLen, ulOffset, hasPcr, "getPcr returns the first packet with a PCR");
        // The range is half open and holds even when the PCR found is smaller than the origin, so
        // a negative difference must never come out.
        require(dlPlayTime >= 0 && dlPlayTime < kPlayTimePeriod, "getPcr returns a play time");
        require(testView(filter).state().pcrBase == dlOriginBefore, "getPcr keeps the origin the open set");
        return;
    }
    require(ulResult == kNoPcr && ulOffset == kUnwritten && dlPlayTime == kUnwrittenTime,
            "getPcr fails with 14497, its outputs unwritten");
    require(testView(filter).state().pcrBase == dlOriginBefore, "a failed getPcr keeps the origin");
    requireNoPacket(pBlock, lLen, hasPcr, "getPcr misses no PCR");
}

void fuzzVideoFrame(CTsSrcFilter& filter, const uint8_t* pBlock, int32_t lLen)
{
    // Read from the filter's state and not from the input header, so the same check also fits the
    // PID that parsePid has learned.
    const uint32_t ulVideoPid = testView(filter).state().videoPid;
    auto isFrameStart = [ulVideoPid](const uint8_t* pPacket) {
        // A video PID of 0 stands for none known, and then the finder must fail. Without this
        // test, packets with PID 0, which carry the PAT, would count as frame starts.
        return ulVideoPid != 0 && pid(pPacket) == ulVideoPid && payloadUnitStart(pPacket);
    };
    uint32_t ulOffset = kUnwritten;
    const uint32_t ulResult = readerOf(filter).getVideoFramePos(pBlock, lLen, ulOffset);
    if (ulResult == kOk) {
        requireFirstPacket(pBlock, lLen, ulOffset, isFrameStart, "getVideoFramePos returns the first frame start");
        return;
    }
    require(ulResult == kNoVideoFrame && ulOffset == kUnwritten, "getVideoFramePos fails with 14494, output unwritten");
    requireNoPacket(pBlock, lLen, isFrameStart, "getVideoFramePos misses no frame start");
}

// No result is checked here; the parser is judged by the PIDs it leaves in the filter and by the
// reads it makes on the way.
void fuzzParsePid(CTsSrcFilter& filter, const uint8_t* pBlock, int32_t lLen)
{
    readerOf(filter).parsePid(pBlock, lLen);
    require(testView(filter).state().pmtPid <= kPidMask && testView(filter).state().videoPid <= kPidMask,
            "parsePid learns 13-bit PIDs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    // An input of exactly 12 bytes goes on with an empty block, so every finder is also tried with
    // length 0.
    if (size < kHeaderSize)
        return 0;
    // Comes before the filter is built, so that each input starts from a reset platform and a
    // crash can be repeated from its input alone.
    fake::reset();
    CTsSrcFilter filter(1, "packet_scan_fuzz");
    CTsSrcFilterTestView::FileState learned;
    learned.m_dlPcrBase = int64_t(littleEndian(pData, 4)) % kPlayTimePeriod;
    learned.m_dlBeginTime = int64_t(littleEndian(pData + 4, 4)) % kPlayTimePeriod;
    learned.m_ulVideoPid = littleEndian(pData + 8, 2) & kPidMask;
    learned.m_ulPmtPid = littleEndian(pData + 10, 2) & kPidMask;
    // Plants the state directly, without opening a file. It has to precede the finders:
    // getVideoFramePos depends on the PID and getPcr on the origin.
    testView(filter).givenFileState(learned);

    const size_t blockSize = size - kHeaderSize;
    const auto lLen = static_cast<int32_t>(blockSize);
    std::unique_ptr<uint8_t[]> block(new uint8_t[blockSize]);
    std::copy(pData + kHeaderSize, pData + size, block.get());

    fuzzSyncTriple(block.get(), lLen);
    fuzzPat(filter, block.get(), lLen);
    // Runs before parsePid, which may replace the video PID, so that the PID from the header gets
    // its own test.
    fuzzVideoFrame(filter, block.get(), lLen);
    fuzzPcr(filter, block.get(), lLen);
    // Once with the PIDs of the header, once more with what the block taught,
    // then the frame finder with the video PID learned.
    fuzzParsePid(filter, block.get(), lLen);
    fuzzParsePid(filter, block.get(), lLen);
    fuzzVideoFrame(filter, block.get(), lLen);
    return 0;
}
