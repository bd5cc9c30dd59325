// The plug-in's own code on the test platform, driven over a file in memory,
// for checking the probe against it.
#pragma once

#include <cstdint>

#include "ts_writer.h"

namespace probetest {

// What openDestSource returns for the bytes.
uint32_t pluginOpenResult(const tsw::Bytes& bytes);

struct LearnedPids
{
    uint32_t pmtPid = 0;
    uint32_t videoPid = 0;  // 0: none learned
};

// What the filter has learned after playing the whole file.
LearnedPids pluginLearnedPids(const tsw::Bytes& bytes);

}  // namespace probetest
