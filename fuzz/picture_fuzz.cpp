// Random-access picture fuzz target: pictureStart over arbitrary blocks. The
// block lives in a heap buffer of exactly its own size, so that
// AddressSanitizer reports any read outside it.
//
// Input: 1 byte codec (taken modulo the number of codecs), 1 byte index of the
// packet to judge, then the block.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
    return 0;
}
