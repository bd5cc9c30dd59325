#include "refusal_reasons.h"

#include <algorithm>
#include <cstdio>

#include "host_codes.h"

namespace host {

std::string whyKeyFrameMovesFail(const StreamScan& scan)
{
    char pid[16];
    std::string reason;
    if (!scan.videoPid) {
        reason = "the recording has no video stream of a type the plug-in can step";
        std::string streams;
        for (const auto& stream : scan.streams) {
            std::snprintf(pid, sizeof pid, "0x%04x", stream.pid);
            streams += std::string(streams.empty() ? "" : ", ") + pid + " " + streamTypeName(stream.streamType);
        }
        if (!streams.empty())
            reason += " (" + streams + ")";
    } else {
        std::snprintf(pid, sizeof pid, "0x%04x", *scan.videoPid);
        reason = std::string("the plug-in found no key position to move to on the video PID ") + pid;
    }
    if (!scan.pcrPids.empty()) {
        std::snprintf(pid, sizeof pid, "0x%04x", scan.pcrPids.front().pid);
        reason += std::string("; the PCR is on PID ") + pid;
    }
    return reason;
}

// Why a jump to the target did not land, from the filter's result and the recording.
std::string whySeekFailed(uint32_t code, const StreamScan& scan)
{
    std::string reason;
    if (code == ts::kEndOfFile)
        reason = "the plug-in's search for a PCR near it ran into the end of the file";
    else if (code == ts::kBeginOfFile)
        reason = "the plug-in's search for a PCR near it ran into the beginning of the file";
    else
        reason = describeResult(code) + " (" + std::to_string(code) + ")";
    // The search needs a PCR close to the target; a sparse clock has none. The
    // scan counts a step of more than a second as a jump of the clock, not as
    // an interval, so the widest gap is the larger of the two.
    constexpr double kSparseMs = 1000;
    double widestGapMs = scan.pcrPids.empty() ? 0 : scan.pcrPids.front().maxIntervalMs;
    for (const ClockJump& jump : scan.clockJumps)
        widestGapMs = std::max(widestGapMs, jump.stepMs);
    if (widestGapMs >= kSparseMs) {
        char gap[64];
        std::snprintf(gap, sizeof gap, "%.1f s", widestGapMs / 1000);
        reason += std::string("; the recording's PCRs lie up to ") + gap + " apart";
    }
    return reason;
}

std::string whyRefused(uint32_t code, const StreamScan& scan)
{
    if (code == ts::kEndOfFile)
        return "the channel is at the end of the recording: no frame follows to step to";
    // A read that fails in backward play or a step: the file is shorter than when it was opened.
    return code == ts::kErrReadFailed
               ? "the file was cut shorter while it played, so the plug-in cannot read back into it"
               : whyKeyFrameMovesFail(scan);
}

}  // namespace host
