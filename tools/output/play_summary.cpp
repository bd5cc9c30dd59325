/*
 * Adds up what the playback channels counted and renders it as a short text for people or as one
 * JSON line for scripts. collectTotals() comes first, since its Totals feed both summaryText() and
 * writeStats(). writeStats() reads the channels again for their own entries, so these agree with
 * the totals only if nothing was delivered in between.
 */
#include "play_summary.h"

#include <cstdio>
#include <fstream>

#include "json_document.h"

namespace host {
namespace {

const char* stateName(PlaybackChannel::State state)
{
    switch (state) {
    case PlaybackChannel::State::kIdle:
        return "idle";
    case PlaybackChannel::State::kPlaying:
        return "playing";
    case PlaybackChannel::State::kEnded:
        return "ended";
    case PlaybackChannel::State::kFailed:
        return "failed";
    case PlaybackChannel::State::kOutputClosed:
        return "output_closed";
    case PlaybackChannel::State::kStopped:
        return "stopped";
    }
    // Reached only by a value outside the cases above; leaving out a default lets the compiler
    // warn about a state without a name.
    return "unknown";
}

// Serves both the totals and the per-channel entries, so the two carry the same keys.
JsonDocument resultsJson(const ResultCounts& r)
{
    return {{"delivered", r.delivered},  {"pacing_wait", r.pacingWaits},
            {"paused", r.paused},        {"end", r.ends},
            {"beginning", r.beginnings}, {"failed", r.failures},
            {"refused", r.refusals},     {"seek_failed", r.seekFailures}};
}

}  // namespace

Totals collectTotals(const std::vector<std::unique_ptr<PlaybackChannel>>& channels)
{
    Totals totals;
    std::vector<double> lateness;
    for (const auto& channel : channels) {
        totals.bytes += channel->bytesDelivered();
        totals.droppedBytes += channel->bytesDropped();
        totals.results += channel->results();
        // latenessMs() closes the run in progress, so its blocks count too; blocks delivered
        // afterwards would be measured against a new earliest arrival.
        const auto& values = channel->pacing().latenessMs();
        // The samples are pooled before summarize() because percentiles of single channels cannot
        // be combined into one for all of them.
        lateness.insert(lateness.end(), values.begin(), values.end());
    }
    totals.blocks = totals.results.delivered;
    totals.lateness = summarize(std::move(lateness));
    return totals;
}

std::string summaryText(const Totals& totals, size_t channelCount)
{
    // Variadic arguments are not converted to match the format, and uint64_t need not be the type
    // that %llu expects.
    const auto count = [](uint64_t value) {
        return static_cast<unsigned long long>(value);
    };
    const std::string channels = channelCount > 1 ? " on " + std::to_string(channelCount) + " channels" : "";
    // The plug-in's last block of a file can end in a partial packet.
    const std::string dropped =
        totals.droppedBytes > 0
            ? ", " + std::to_string(totals.droppedBytes) + " bytes of partial packets dropped (no output carries them)"
            : "";
    char text[640];
    const auto& r = totals.results;
    // The output is cut to the buffer, terminator included, so a longer text loses its end rather
    // than overrunning; check the size when adding fields.
    std::snprintf(text, sizeof text,
                  "ts_play: %llu bytes in %llu blocks%s%s\n"
                  "results: %llu delivered, %llu pacing waits, %llu paused, %llu end, %llu beginning, %llu failed, "
                  "%llu refused, %llu seeks failed\n"
                  "pacing lateness over %zu blocks: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  count(totals.bytes), count(totals.blocks), channels.c_str(), dropped.c_str(), count(r.delivered),
                  count(r.pacingWaits), count(r.paused), count(r.ends), count(r.beginnings), count(r.failures),
                  count(r.refusals), count(r.seekFailures), totals.lateness.samples, totals.lateness.p50,
                  totals.lateness.p99, totals.lateness.max);
    return text;
}

bool writeStats(const std::string& path, const Options& options, const Totals& totals,
                const std::vector<std::unique_ptr<PlaybackChannel>>& channels, int exitStatus, const Timeline& timeline,
                const std::optional<OpenFailure>& openFailure)
{
    // Made an array explicitly, so that an empty channel list is written as [] and not as null.
    JsonDocument perChannel = JsonDocument::array();
    for (const auto& channel : channels)
        perChannel.push_back({{"port", channel->port()},
                              {"state", stateName(channel->state())},
                              {"bytes", channel->bytesDelivered()},
                              {"dropped_bytes", channel->bytesDropped()},
                              {"position", double(channel->positionTenths()) / 10},
                              {"results", resultsJson(channel->results())},
                              {"failure_code", channel->failureCode()}});
    JsonDocument document = {{"schema_version", kJsonSchemaVersion},
                             {"file", options.file},
                             {"channels", options.channels},
                             {"exit_status", exitStatus}};
    // This key and "total" are left out when there is no value, so a reader has to test for them
    // rather than expect null.
    if (openFailure)
        document["open_failure"] = {
            {"port", openFailure->port}, {"code", openFailure->code}, {"message", openFailure->message}};
    // Tenths become a decimal number: 1234 is written as 123.4.
    if (timeline.endTenths)
        document["total"] = double(*timeline.endTenths) / 10;
    document["bytes"] = totals.bytes;
    document["dropped_bytes"] = totals.droppedBytes;
    document["blocks"] = totals.blocks;
    document["results"] = resultsJson(totals.results);
    // Rounded only here, so 1.23456 is written as 1.235 while Totals keeps the full value; without
    // samples the figures are all zero.
    document["pacing_lateness_ms"] = {{"samples", totals.lateness.samples},
                                      {"p50", roundedToMillis(totals.lateness.p50)},
                                      {"p99", roundedToMillis(totals.lateness.p99)},
                                      {"max", roundedToMillis(totals.lateness.max)}};
    document["per_channel"] = std::move(perChannel);
    const std::string line = jsonLine(document) + "\n";
    // Standard output is buffered, so a failed write may show only at the flush, and both results
    // count.
    if (path == "-")
        return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    std::ofstream out(path);
    out << line;
    return bool(out);
}

}  // namespace host
