// Random-access picture fuzz target: pictureStart and the pieces of a move to
// a key picture over arbitrary blocks. The block lives in a heap buffer of
// exactly its own size, so that AddressSanitizer reports any read outside it.
//
// Input: 1 byte codec (taken modulo the number of codecs), 1 byte index of the
// packet to judge, then the block.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ts_constants.h"
#include "ts_key_picture.h"
#include "ts_packet.h"
#include "ts_picture.h"

using namespace ts;

namespace {

constexpr size_t kHeaderSize = 2;
constexpr uint8_t kCodecs = 5;

void require(bool bHolds, const char* pszPromise)
{
    if (bHolds)
        return;
    std::fprintf(stderr, "picture_fuzz: broken promise: %s\n", pszPromise);
    std::abort();
}

std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* pData, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::copy(pData, pData + size, copy.get());
    return copy;
}

// The first random-access picture from the judged packet on is one, and no
// packet before it is; the PAT before it is a PAT packet before it.
void fuzzPictureSearch(const uint8_t* pBlock, int64_t dlLen, uint32_t ulFrom, VideoCodec codec)
{
    if (int64_t(ulFrom) + kPacketSize > dlLen)
        return;
    const uint32_t ulPid = pid(pBlock + ulFrom);
    const PictureSearch found = firstRandomAccessPicture(pBlock, dlLen, ulFrom, ulPid, codec);
    const uint32_t ulEnd = found.picture ? *found.picture : uint32_t(dlLen - dlLen % kPacketSize);
    for (uint32_t off = ulFrom; off < ulEnd; off += kPacketSize)
        require(pid(pBlock + off) != ulPid || pictureStart(pBlock, dlLen, off, codec) != PictureStart::kRandomAccess,
                "firstRandomAccessPicture misses none");
    if (!found.picture)
        return;
    require(pictureStart(pBlock, dlLen, *found.picture, codec) == PictureStart::kRandomAccess,
            "firstRandomAccessPicture returns a random-access picture");
    if (const std::optional<uint32_t> pat = patBeforePicture(pBlock, *found.picture))
        require(*pat < *found.picture && *pat % kPacketSize == 0 && pid(pBlock + *pat) == kPatPid,
                "patBeforePicture returns a PAT packet before the picture");
}

// The tables hold whole packets of the block, and the end of a key picture
// stays once reached. The PMT PID and the video PID are those of the block's
// first two packets.
void fuzzTablesAndPictureEnd(const uint8_t* pBlock, int64_t dlLen)
{
    if (dlLen < 2 * kPacketSize)
        return;
    const uint32_t ulPmtPid = pid(pBlock);
    const uint32_t ulVideoPid = pid(pBlock + kPacketSize);
    ProgrammeTables tables;
    KeyPictureEnd end;
    end.start();
    std::vector<uint8_t> out((ProgrammeTables::kMaxPmtPackets + 1) * kPacketSize);
    for (int64_t off = 0; off + kPacketSize <= dlLen; off += kPacketSize) {
        const uint8_t* pkt = pBlock + off;
        tables.learn(pkt, ulPmtPid);
        const uint32_t ulCopied = tables.copyTo(out.data(), uint32_t(out.size()));
        require(ulCopied == tables.size() && ulCopied % kPacketSize == 0 && (ulCopied == 0 || out[0] == kSyncByte),
                "the tables are whole packets");
        const bool bWasComplete = end.complete();
        end.observe(pkt, kPacketSize, ulVideoPid);
        require(!bWasComplete || end.complete(), "a complete key picture stays complete");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    const auto codec = static_cast<VideoCodec>(pData[0] % kCodecs);
    const uint32_t ulOffset = uint32_t(pData[1]) * kPacketSize;
    const size_t blockSize = size - kHeaderSize;
    const auto dlLen = int64_t(blockSize);
    const std::unique_ptr<uint8_t[]> block = exactCopy(pData + kHeaderSize, blockSize);

    const PictureStart answer = pictureStart(block.get(), dlLen, ulOffset, codec);
    if (int64_t(ulOffset) + kPacketSize > dlLen) {
        require(answer == PictureStart::kNone, "a packet outside the block starts nothing");
        return 0;
    }
    const uint8_t* pkt = block.get() + ulOffset;
    if (!hasSyncByte(pkt) || !payloadUnitStart(pkt))
        require(answer == PictureStart::kNone, "only a packet with a payload_unit_start starts a PES");
    else if (hasPayload(pkt) && payloadOffset(pkt) < kPacketSize && (codec == VideoCodec::kUnknown || scrambled(pkt)))
        require(answer == PictureStart::kUndecided, "an unknown codec or a scrambled payload is undecided");

    // Fewer packets after it give the same answer, or undecided where the
    // bytes that decided it are cut off.
    for (int64_t cut = dlLen - dlLen % kPacketSize; cut > int64_t(ulOffset); cut -= kPacketSize) {
        const std::unique_ptr<uint8_t[]> shorter = exactCopy(block.get(), size_t(cut));
        const PictureStart cutAnswer = pictureStart(shorter.get(), cut, ulOffset, codec);
        require(cutAnswer == answer || cutAnswer == PictureStart::kUndecided,
                "a cut block keeps the answer or leaves it undecided");
    }
    fuzzPictureSearch(block.get(), dlLen, ulOffset, codec);
    fuzzTablesAndPictureEnd(block.get(), dlLen);
    return 0;
}
