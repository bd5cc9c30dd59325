// The probe's report as one JSON document.
#include <cmath>
#include <nlohmann/json.hpp>

#include "json_document.h"
#include "probe_report.h"

namespace host {
namespace {

// There is no default case, so a compiler that checks switches can point out an enumerator added
// later. Until it has its own case it would be reported as "none".
const char* framingName(Framing framing)
{
    switch (framing) {
    case Framing::kTs188:
        return "ts188";
    case Framing::kM2ts192:
        return "m2ts192";
    case Framing::kRs204:
        return "rs204";
    case Framing::kNone:
        break;
    }
    return "none";
}

// An empty optional becomes JSON null and not a missing key, so a reader finds the same keys in
// each report and can tell "not found" from a real 0.
template <typename T>
nlohmann::json optionalJson(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The caller names the key for the outcome, since the same result means the end for one mode and
// the beginning for another. Seconds are rounded to tenths: 12.34 becomes 123.4, then 123, then
// 12.3.
nlohmann::json reachJson(const Reach& reach, const char* reachedKey)
{
    return {{"tried", reach.tried},
            {reachedKey, reach.reached},
            {"seconds", std::round(reach.seconds * 10) / 10},
            {"code", reach.code}};
}

// The reason is written whatever the outcome, so a reader has to go by "made" and not by whether a
// reason is there.
nlohmann::json stepJson(const StepOutcome& step)
{
    return {{"tried", step.tried},
            {"made", step.made},
            {"code", step.code},
            {"seconds", std::round(step.seconds * 10) / 10},
            {"reason", step.reason}};
}

nlohmann::json dryRunJson(const DryRun& dry)
{
    nlohmann::json seeks = nlohmann::json::array();
    // The landed time and the landed offset are separate optionals, and each becomes null by
    // itself. The time is kept in tenths, so 123 is written as 12.3.
    for (const SeekLanding& seek : dry.seeks)
        seeks.push_back(
            {{"target_s", seek.targetSeconds},
             {"code", seek.code},
             {"landed_s", seek.landedTenths ? nlohmann::json(double(*seek.landedTenths) / 10) : nlohmann::json()},
             {"landed_offset", optionalJson(seek.landedOffset)}});
    // Fast forward starts from the object shared with the backward modes and then gets the two
    // figures that only it has. The share keeps three decimals, so 0.0626 is written as 0.063.
    nlohmann::json fastForward = reachJson(dry.fastForward, "reaches_end");
    fastForward["bytes_share"] = std::round(dry.fastForwardBytesShare * 1000) / 1000;
    fastForward["pictures_per_s"] = std::round(dry.fastForwardPicturesPerSecond * 10) / 10;
    return {{"open", {{"code", dry.openCode}, {"reason", dry.openReason}}},
            {"seeks", seeks},
            {"fast_forward", fastForward},
            {"backward_from_end", reachJson(dry.backwardFromEnd, "reaches_beginning")},
            {"backward_from_middle", reachJson(dry.backwardFromMiddle, "reaches_beginning")},
            {"pause_after_fast_forward",
             {{"tried", dry.pauseAfterFastForwardTried}, {"holds", dry.pauseAfterFastForwardHolds}}},
            {"step", stepJson(dry.step)},
            {"step_back", stepJson(dry.stepBack)}};
}

nlohmann::json programmesJson(const StreamScan& scan)
{
    nlohmann::json programmes = nlohmann::json::array();
    for (const auto& programme : scan.programmes) {
        nlohmann::json streams = nlohmann::json::array();
        for (const auto& stream : programme.streams)
            streams.push_back(
                {{"pid", stream.pid}, {"stream_type", stream.streamType}, {"name", streamTypeName(stream.streamType)}});
        // "followed" needs both the PMT PID and the programme number to match, because programmes
        // may share a PMT PID: if 1 and 2 both name 0x0100 and the first number is 1, only
        // programme 1 is marked. The optional PID is tested before it is dereferenced.
        programmes.push_back(
            {{"program_number", programme.programNumber},
             {"pmt_pid_is_nit", programme.programNumber == 0},
             // The first name of pmt_pid_is_nit, kept for the readers of schema 1.
             {"network_pid", programme.programNumber == 0},
             {"pmt_pid", programme.pmtPid},
             {"pmt_found", programme.pmtFound},
             {"pmt_longer_than_packet", programme.pmtLongerThanPacket},
             {"pcr_pid", optionalJson(programme.pcrPid)},
             {"video_pid", optionalJson(programme.videoPid)},
             {"followed", scan.pmtPid && programme.programNumber != 0 && programme.pmtPid == *scan.pmtPid &&
                              scan.firstProgramNumber == programme.programNumber},
             {"streams", streams}});
    }
    return programmes;
}

nlohmann::json pcrPidsJson(const StreamScan& scan)
{
    // The entries keep the scan's order. The text report takes the first one as the main clock, so
    // sorting them differently here would make the two outputs disagree.
    nlohmann::json pcrPids = nlohmann::json::array();
    for (const auto& p : scan.pcrPids)
        pcrPids.push_back({{"pid", p.pid},
                           {"count", p.count},
                           {"mean_interval_ms", p.meanIntervalMs},
                           {"max_interval_ms", p.maxIntervalMs},
                           {"regular_span_s", p.regularSpanMs / 1000.0},
                           {"jumps", p.jumps},
                           {"flagged_jumps", p.flaggedJumps}});
    return pcrPids;
}

nlohmann::json clockJumpsJson(const StreamScan& scan)
{
    // The step keeps its sign: a negative value is a clock that went back, the same test the text
    // warnings use to tell the directions apart.
    nlohmann::json jumps = nlohmann::json::array();
    for (const auto& jump : scan.clockJumps)
        jumps.push_back({{"offset", jump.offset},
                         {"from_pid", jump.fromPid},
                         {"to_pid", jump.toPid},
                         {"step_s", jump.stepMs / 1000.0},
                         {"flagged", jump.flagged}});
    return jumps;
}

}  // namespace

nlohmann::json probeJson(const std::string& path, const StreamScan& scan, const DryRun& dry)
{
    // Both conditions are needed, and the result steers two keys at the end: a usable file has its
    // warnings listed and a null reason, any other file has the reason and an empty warning list,
    // so the reason is not given twice.
    const bool usable = scan.framing == Framing::kTs188 && dry.opened();
    const auto times = dry.times;
    // Starts as an array so that a file without times gives an empty list here, while its single
    // time values become null.
    nlohmann::json segments = nlohmann::json::array();
    if (times)
        for (const ts::ClockSegment& segment : times->segments)
            segments.push_back({{"begin_offset", segment.dlBeginPos},
                                {"end_offset", segment.dlEndPos},
                                {"first_pcr", segment.dlFirstPcr},
                                {"last_pcr", segment.lastPcr()},
                                {"play_begin_ms", segment.dlPlayBegin},
                                {"length_ms", segment.lengthMs()}});
    // A default-constructed nlohmann::json is null. The values are wrapped by hand where a
    // conditional needs one type for both branches. The span is counted in tenths while end_ms
    // stays exact: 12345 ms appears as 12.3 s in one and as 12345 in the other.
    return {{"schema_version", kJsonSchemaVersion},
            {"file", path},
            {"size", scan.fileSize},
            {"framing", framingName(scan.framing)},
            {"first_sync_offset", scan.firstSyncOffset},
            {"whole_file_scanned", scan.wholeFileScanned},
            {"trailing_bytes", scan.trailingBytes},
            {"first_pat_offset", optionalJson(scan.firstPatOffset)},
            {"pat_count", scan.patCount},
            {"pat_interval_ms", optionalJson(scan.patIntervalMs)},
            {"key_positions",
             {{"kind", scan.keyPictures ? "key pictures" : "PATs"},
              {"key_pictures", optionalJson(scan.keyPictures)},
              {"why_pats", scan.keyPictures ? nlohmann::json() : nlohmann::json(scan.keyPositionsWhy)}}},
            {"max_pat_gap_s", scan.maxPatGapMs ? nlohmann::json(*scan.maxPatGapMs / 1000.0) : nlohmann::json()},
            {"programmes", programmesJson(scan)},
            {"followed",
             {{"program_number", optionalJson(scan.firstProgramNumber)},
              {"pmt_pid", optionalJson(scan.pmtPid)},
              {"pmt_found", scan.pmtFound},
              {"pcr_pid", optionalJson(scan.pmtPcrPid)},
              {"video_pid", optionalJson(scan.videoPid)}}},
            {"pcr_pids", pcrPidsJson(scan)},
            {"clock_jumps", clockJumpsJson(scan)},
            {"mixed_clocks", scan.mixedClocks},
            {"pcr_count", scan.pcrCount},
            {"begin_pcr", times ? nlohmann::json(times->beginPcrBase) : nlohmann::json()},
            {"end_ms", times ? nlohmann::json(times->endMs) : nlohmann::json()},
            {"time_span_s", times ? nlohmann::json(double(spanTenths(*times)) / 10) : nlohmann::json()},
            {"timing_pcr_pid", times ? optionalJson(times->timingPid) : nlohmann::json()},
            {"segments", segments},
            {"usable", usable},
            {"why_not_usable", usable ? nlohmann::json() : nlohmann::json(whyNotUsable(scan, dry))},
            {"dry_run", dryRunJson(dry)},
            {"warnings", usable ? playbackWarnings(scan, dry) : std::vector<std::string>{}}};
}

// Uses the same names as the full document for the version, the file, the verdict and the reason,
// so a reader can check "usable" first and look for the other keys only when it is true.
nlohmann::json unreadableJson(const std::string& path, const std::string& reason)
{
    return {{"schema_version", kJsonSchemaVersion}, {"file", path}, {"usable", false}, {"why_not_usable", reason}};
}

}  // namespace host
