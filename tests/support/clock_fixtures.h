// Recordings whose clock is not one programme's unbroken clock, made from
// others at the packet level: copies joined end to end with their clocks
// reset, moved forward, overlapping or running across the 33-bit wrap; two
// programmes with unrelated clocks multiplexed into one file; junk between
// packets. The parts are usually ffmpeg recordings (tsmedia::makeFfmpegRecording),
// or synthetic programmes where exact PCR positions matter.
#pragma once

#include <cstdint>
#include <vector>

#include "ts_writer.h"

namespace clockfx {

using tsw::Bytes;

// The first and the last PCR base of a stream, with the offsets of their packets.
struct PcrSpan
{
    size_t firstOffset = 0;
    uint64_t firstBase = 0;
    size_t lastOffset = 0;
    uint64_t lastBase = 0;
    size_t count = 0;  // packets with a PCR
    // 90 kHz ticks from the first PCR to the last, across a wrap.
    uint64_t ticks() const { return (lastBase + tsw::kPcrBaseModulus - firstBase) % tsw::kPcrBaseModulus; }
};

// The PCRs of the whole 188-byte packets (of any PID); count 0 when there is none.
PcrSpan pcrSpan(const Bytes& stream);

// Adds ticks (mod 2^33) to every PCR base and to every PTS and DTS of the PES
// headers that start in a packet, so that a decoder sees the same shift.
void shiftClock(Bytes& stream, int64_t ticks);

// Sets the discontinuity_indicator in the adaptation field of the first packet
// with a PCR, as a muxer that knows it splices does.
void flagFirstPcr(Bytes& stream);

enum class Join
{
    kReset,        // every part keeps its own clock: they restart where they were made
    kForwardJump,  // each part an hour after the one before
    kOverlap,      // each part starts half-way into the clock range of the one before
    kAcrossWrap,   // one clock running on from part to part, through 2^33 half-way
};

struct JoinRecipe
{
    Join join = Join::kReset;
    bool discontinuityFlag = false;  // flag the first PCR of every part after the first
};

// The parts one after another, their clocks shifted by the recipe.
Bytes joinParts(const std::vector<Bytes>& parts, const JoinRecipe& recipe);

// The recording followed by `copies` more copies of itself.
Bytes joinCopies(const Bytes& recording, size_t copies, const JoinRecipe& recipe);

// Two single-programme streams, on distinct PIDs (ffmpeg's -mpegts_service_id,
// -mpegts_pmt_start_pid and -mpegts_start_pid make the second), interleaved
// packet by packet in proportion to their sizes, with every PAT replaced by one
// that lists both programmes, the first's first.
Bytes multiplexTwo(const Bytes& first, uint16_t firstProgram, uint16_t firstPmtPid, const Bytes& second,
                   uint16_t secondProgram, uint16_t secondPmtPid);

// The stream with a run of junk (12 to 169 bytes, never a sync byte) after
// every `everyPackets` packets; the run lengths come from the seed.
Bytes withJunk(const Bytes& stream, size_t everyPackets = 5, uint32_t seed = 1);

}  // namespace clockfx
