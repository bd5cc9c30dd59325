// What ts_play tells when it ends: the summary on standard error and the
// --stats document, from the channels' counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "play_options.h"
#include "play_stats.h"
#include "playback_channel.h"

namespace host {

// A port whose file did not open.
struct OpenFailure
{
    uint32_t port = 0;
    uint32_t code = 0;
    std::string message;
};

struct Totals
{
    uint64_t bytes = 0;
    uint64_t droppedBytes = 0;  // of partial packets, which no output carries
    uint64_t blocks = 0;
    ResultCounts results;
    LatenessSummary lateness;
};

Totals collectTotals(const std::vector<std::unique_ptr<PlaybackChannel>>& channels);

// The summary's lines.
std::string summaryText(const Totals& totals, size_t channelCount);

// Writes the --stats document, to standard output for "-"; false when it
// could not be written.
bool writeStats(const std::string& path, const Options& options, const Totals& totals,
                const std::vector<std::unique_ptr<PlaybackChannel>>& channels, int exitStatus, const Timeline& timeline,
                const std::optional<OpenFailure>& openFailure);

}  // namespace host
