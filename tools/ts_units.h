// Sizes and clock units of the transport stream, as the host needs them.
#pragma once

#include <cstdint>

namespace host {

constexpr uint32_t kPacketSize = 188;
// The plug-in delivers at most one block of five packets per read.
constexpr uint32_t kBlockBytes = 5 * kPacketSize;

constexpr uint64_t kPcrModulus = uint64_t(1) << 33;  // the 33-bit PCR base wraps here
constexpr uint64_t kPcrTicksPerMs = 90;

// PCR ticks from one base to a later one, across a wrap.
constexpr uint64_t pcrDistance(uint64_t from, uint64_t to)
{
    return (to + kPcrModulus - from) % kPcrModulus;
}

}  // namespace host
