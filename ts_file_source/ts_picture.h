// Whether a video PES begins a picture a decoder can start from: read from the
// elementary stream itself, since the random_access_indicator is only a hint
// (some muxers set it on every PES, others never). Reads stay inside the block
// and stop after a bounded amount of payload.
#pragma once

#include <cstdint>

namespace ts {

// The video syntaxes whose pictures can be told apart.
enum class VideoCodec
{
    kUnknown,
    kMpeg2,       // MPEG-1 and MPEG-2 video
    kMpeg4Part2,  // MPEG-4 Visual
    kH264,
    kHevc
};

// The codec of a PMT stream_type; kUnknown for the types without a reader here.
VideoCodec videoCodecOf(uint32_t ulStreamType);

enum class PictureStart
{
    kNone,          // the packet starts no PES with a video picture
    kRandomAccess,  // a decoder can start at this picture
    kDependent,     // the picture needs earlier pictures
    kUndecided      // scrambled, an unknown codec, or the bytes in reach end first
};

// Payload of one PES a decision reads at most, across the packets of its PID.
// Covers the parameter sets and SEI (an encoder's info SEI included) that
// stand before the first slice.
constexpr uint32_t kPictureScanBytes = 8192;

// What the PES starting in the packet at ulOffset of the block begins: its
// payload and that of the following packets of the same PID, up to the next
// payload_unit_start of that PID, the block's end or kPictureScanBytes. The
// block holds whole packets from ulOffset on; the rest is not looked at.
PictureStart pictureStart(const uint8_t* pBlock, int64_t dlLen, uint32_t ulOffset, VideoCodec codec);

}  // namespace ts
