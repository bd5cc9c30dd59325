// The probe's text report and its warnings: the stream facts joined to what
// the dry run saw the plug-in do.
#include "probe_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "host_codes.h"
#include "ts_constants.h"
#include "ts_file_source_codes.h"
#include "ts_packet.h"

namespace host {
namespace {

// PATs further apart in play time than this make seeking and trick play coarse.
constexpr double kSparsePatGapMs = 1000;
// The plug-in re-anchors its pacing at a play-time jump above this.
constexpr double kReanchorGapMs = double(ts::kReanchorGap);
// Fast forward that reaches the end in less than this share of the time its pace needs is not paced.
constexpr double kUnpacedShare = 0.5;
// A landing later than this after its target is worth a warning.
constexpr int64_t kLateLandingTenths = 10;

// Pads to four digits, so 256 is written as 0x0100. The buffer also holds the longest 32-bit
// value, which takes ten characters and the terminator.
std::string hexPid(uint32_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

// The size given to snprintf bounds the text, so a huge value would be cut short and not written
// past the buffer.
std::string oneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A duration in tenths of a second.
std::string seconds(double ms)
{
    // The argument is in milliseconds. Callers that hold seconds multiply by 1000 first, as those
    // passing spanSeconds do.
    return oneDecimal(ms / 1000.0) + " s";
}

// Gives 0 when the open found no times. Callers that divide by the span or judge the pace test for
// a positive or long enough span first.
double spanSeconds(const DryRun& dry)
{
    return dry.times ? double(spanTenths(*dry.times)) / 10 : 0;
}

// For values already counted in tenths: 123 gives "12.3 s". Milliseconds go through seconds()
// instead, or are divided by 100 before they come here.
std::string tenthsText(int64_t tenths)
{
    return oneDecimal(double(tenths) / 10) + " s";
}

std::string codeText(uint32_t code)
{
    return describeResult(code) + " (" + std::to_string(code) + ")";
}

// Returns a pointer into the scan's own vector, valid only while that vector lives and is not
// changed. Without a PID no entry matches, so the answer is null, just as for a PID that carries
// no PCR.
const PcrPid* pcrOnPid(const StreamScan& scan, std::optional<uint32_t> pid)
{
    const auto found = std::find_if(scan.pcrPids.begin(), scan.pcrPids.end(), [&](const PcrPid& p) {
        return pid && p.pid == *pid;
    });
    return found == scan.pcrPids.end() ? nullptr : &*found;
}

std::string pidList(const std::vector<PcrPid>& pids)
{
    std::string list;
    // The separator goes before each entry but the first, told by the list still being empty.
    for (const auto& p : pids)
        list += (list.empty() ? "" : ", ") + hexPid(p.pid);
    return list;
}

// Whether end minus begin still gives the time the clock runs regularly.
std::string totalTimeNote(const StreamScan& scan, const DryRun& dry)
{
    // Without times or PCRs there is nothing to compare, and the empty text leaves the caller's
    // sentence as it is.
    if (!dry.times || scan.pcrPids.empty())
        return "";
    const double span = spanSeconds(dry);
    const double regularSeconds = scan.pcrPids.front().regularSpanMs / 1000.0;
    // The two figures come from different counts, so up to a second of difference passes as equal:
    // a span of 600.0 s against 600.4 s of regular clock still holds, against 900 s it does not.
    // The sign does not matter, since a jump can make the span too long as well as too short.
    if (std::fabs(span - regularSeconds) <= 1.0)
        return "; the total time (" + seconds(span * 1000) + ") still holds, the clock comes back";
    return "; the total time (" + seconds(span * 1000) +
           ", end PCR minus begin PCR) does not measure the recording, whose clock runs about " +
           seconds(regularSeconds * 1000);
}

// Empty both when the open found no times and when it found times but no PID to time by. Callers
// use it to choose their wording, so they must not read an empty result as a failed open.
std::optional<uint32_t> timingPid(const DryRun& dry)
{
    return dry.times ? dry.times->timingPid : std::nullopt;
}

// Which PCRs time the play, and the segments of the clock when it restarts.
void timelineReport(std::ostream& out, const FileTimes& times)
{
    out << "timing PID  "
        << (times.timingPid ? hexPid(*times.timingPid) + " (the followed programme's PCR PID)"
                            : std::string("any PCR (the followed programme's PCR PID carries none)"))
        << "\n";
    // A single segment is the whole recording, whose span the report gives already, so segments
    // are listed only from two on.
    if (times.segments.size() < 2)
        return;
    for (size_t i = 0; i < times.segments.size(); ++i) {
        const ts::ClockSegment& segment = times.segments[i];
        // Segments are numbered from 1 for the reader. Lengths and begins are milliseconds and are
        // cut to tenths: 83450 ms becomes 834, shown as 83.4 s.
        out << "segment     " << i + 1 << ": offsets " << segment.dlBeginPos << "-" << segment.dlEndPos << ", PCR "
            << segment.dlFirstPcr << "-" << segment.lastPcr() << ", " << tenthsText(segment.lengthMs() / 100)
            << " from " << tenthsText(segment.dlPlayBegin / 100) << "\n";
    }
}

// What the user sees of the steps of the play clock in one direction.
std::string jumpWarning(const StreamScan& scan, const DryRun& dry, bool backwards)
{
    // Gathers the steps of one direction by their sign, in the scan's order. A step of exactly 0
    // would count as forward. The pointers refer into the scan, which outlives this call.
    std::vector<const ClockJump*> chosen;
    for (const auto& jump : scan.clockJumps)
        if ((jump.stepMs < 0) == backwards)
            chosen.push_back(&jump);
    // An empty text tells playbackWarnings that there is nothing to say about this direction.
    if (chosen.empty())
        return "";
    double largest = 0;
    size_t flagged = 0;
    bool anyLong = false;
    bool anyShort = false;
    // Steps are measured by size without sign. The conditional picks which of the two flags to
    // set, and a recording with both kinds ends with both set, so both notes can follow. A step of
    // exactly the threshold counts as short.
    for (const ClockJump* jump : chosen) {
        largest = std::max(largest, std::fabs(jump->stepMs));
        flagged += jump->flagged ? 1 : 0;
        (std::fabs(jump->stepMs) > kReanchorGapMs ? anyLong : anyShort) = true;
    }
    // This opening is shared by both outcomes below: how many steps, how many of them flagged, the
    // largest, and the offset of the first of this direction.
    std::string text = std::string("the PCR clock ") + (backwards ? "steps back " : "jumps forward ") +
                       std::to_string(chosen.size()) + (chosen.size() == 1 ? " time" : " times") + " (" +
                       std::to_string(flagged) + " flagged by discontinuity_indicator), by up to " + seconds(largest) +
                       ", first at offset " + std::to_string(chosen.front()->offset);
    // With more than one segment the plug-in has laid the clock end to end, so the notes on
    // stalls, bursts and a wrong total time do not apply and are left out by returning here.
    if (dry.times && dry.times->segments.size() > 1)
        return text + ": the plug-in starts a segment of its timeline at each restart (" +
               std::to_string(dry.times->segments.size()) +
               " segments), laid end to end: the play time, the total time (" + seconds(spanSeconds(dry) * 1000) +
               ") and the pacing run on across them";
    text += std::string(": the bytes around it do not show a restart, so the play time shown ") +
            (backwards ? "goes back" : "leaps ahead") + " with it";
    // The texts here and below say 3 s in words while the flags come from kReanchorGapMs, so a
    // change of that constant needs the wording changed too.
    if (anyLong)
        text += "; at a jump of more than 3 s the pacing starts afresh, so playback goes on at its pace";
    // The effect of a short step depends on its direction: after a step back the blocks are
    // already due and come at once, after a step forward they are not due yet and playback waits.
    if (anyShort)
        text += backwards ? "; after a step back of 3 s or less the blocks go out at once until the clock has caught up"
                          : "; a jump of 3 s or less is waited out, playback stalls that long";
    return text + totalTimeNote(scan, dry);
}

// The stream fact that explains why frames do not end by themselves, if one does.
std::string frameNote(const StreamScan& scan)
{
    // The tests follow the way the facts depend on each other: PAT, PMT, video PID, then the PCR
    // on it. The first one missing explains the rest, so only that one is named. The order also
    // makes the dereferences further down valid.
    if (!scan.pmtPid)
        return " (the first PAT names no programme other than program 0, so the plug-in learns no video PID)";
    if (!scan.pmtFound)
        return " (the PMT of the programme the plug-in follows, PID " + hexPid(*scan.pmtPid) +
               ", is not in the file, so it learns no video PID)";
    if (!scan.videoPid)
        return " (no video stream of a type the plug-in knows in the PMT it reads)";
    // The video PID is known here, so a null result means that no PCR was counted on it.
    if (pcrOnPid(scan, scan.videoPid) == nullptr)
        return " (the PCR is not carried on the video PID " + hexPid(*scan.videoPid) + ")";
    return "";
}

// The stream fact that explains coarse or fixed landings.
std::string patNote(const StreamScan& scan)
{
    // Seeks land on PATs; trick play moves between them only where it cannot
    // tell the key pictures.
    const std::string keyPositions = scan.keyPictures ? "where seeks land" : "the key positions";
    // The single PAT is asked for first because it leaves no gap to measure. What it means for the
    // user depends on the key pictures: with them only the seeks are tied to it, without them
    // trick play is too.
    if (scan.patCount == 1)
        return " (a single PAT, at offset " + std::to_string(scan.firstPatOffset.value_or(0)) + ": " +
               (scan.keyPictures ? "every seek resumes there)" : "the file has one key position)");
    // The threshold is in milliseconds and has to be exceeded: gaps of exactly 1000 ms add no
    // note, 1500 ms gives "up to 1.5 s apart".
    if (scan.maxPatGapMs && *scan.maxPatGapMs > kSparsePatGapMs)
        return " (PATs, " + keyPositions + ", up to " + seconds(*scan.maxPatGapMs) + " apart)";
    return "";
}

// Whether a mode that is still delivering or waiting for its pace ran out of time, not stopped.
bool stillPlaying(const Reach& reach)
{
    // These two results mean that the plug-in had not given up when the run was ended. Any other
    // code is taken as the reason it stopped, and stopText then prints it.
    return reach.code == ts::kOk || reach.code == ts::kPacingWait;
}

std::string stopText(const Reach& reach)
{
    return stillPlaying(reach) ? "still plays after " + oneDecimal(reach.seconds) + " s"
                               : "stops with " + codeText(reach.code) + " after " + oneDecimal(reach.seconds) + " s";
}

void seekWarnings(const StreamScan& scan, const DryRun& dry, std::vector<std::string>& warnings)
{
    std::string failed;
    int64_t latest = 0;
    std::optional<int64_t> onlyOffset;
    bool oneOffset = true;
    size_t landed = 0;
    for (const SeekLanding& seek : dry.seeks) {
        // A failed seek goes into the list of failures and is kept out of the landing figures,
        // where its missing time and offset would distort the result.
        if (seek.code != ts::kOk) {
            failed +=
                (failed.empty() ? "" : ", ") + std::to_string(seek.targetSeconds) + " s (" + codeText(seek.code) + ")";
            continue;
        }
        ++landed;
        // Target seconds are scaled to tenths: a target of 12 s landing at 135 gives 135 - 120 =
        // 15, so 1.5 s late. Early landings give a negative number and leave the maximum at 0 or
        // above.
        latest = std::max(latest, seek.landedTenths.value_or(0) - int64_t(seek.targetSeconds) * 10);
        // Each landing is compared with the one before it. That is enough to find out whether they
        // all agree, because the flag is never set back once two neighbours differ.
        if (onlyOffset && seek.landedOffset != onlyOffset)
            oneOffset = false;
        onlyOffset = seek.landedOffset;
    }
    // Failures are reported on their own. They do not stop the check of the landings below, which
    // looks only at the seeks that succeeded.
    if (!failed.empty())
        warnings.push_back("seeks fail: to " + failed + "; the channel stays paused where the plug-in stopped");
    // Trick play by key pictures moves on where the seeks cannot.
    if (landed > 1 && oneOffset)
        warnings.push_back(
            "every seek lands at offset " + std::to_string(onlyOffset.value_or(0)) +
            (scan.keyPictures ? ", while trick play moves by the key pictures" : ", so trick play cannot move") +
            patNote(scan));
    else if (latest > kLateLandingTenths)
        warnings.push_back("seeks land up to " + tenthsText(latest) + " after their target" + patNote(scan));
}

void playWarnings(const StreamScan& scan, const DryRun& dry, std::vector<std::string>& warnings)
{
    // The span sets the time 16x needs: 160 s of play needs 10 s, so reaching the end in under 5 s
    // counts as not paced. Spans of a second or less are left out, as their run is too short to
    // judge.
    const double span = spanSeconds(dry);
    const Reach& fast = dry.fastForward;
    if (fast.tried && !fast.reached)
        warnings.push_back("fast forward at 16x does not reach the end: it " + stopText(fast) + frameNote(scan));
    else if (fast.reached && span > 1 && fast.seconds < span / 16 * kUnpacedShare)
        warnings.push_back("fast forward at 16x is not paced: it plays the " + seconds(span * 1000) + " in " +
                           oneDecimal(fast.seconds) + " s" + frameNote(scan));
    // Backward modes are checked only for reaching the beginning, not for their pace. A mode that
    // was not tried gives no warning, since its starting point was never reached.
    const auto backward = [&](const Reach& reach, const char* what) {
        if (reach.tried && !reach.reached)
            warnings.push_back(std::string(what) + " does not reach the beginning: it " + stopText(reach) +
                               frameNote(scan));
    };
    backward(dry.backwardFromEnd, "backward play at 16x from the end");
    backward(dry.backwardFromMiddle, "backward play at 1x from the middle");
    if (dry.pauseAfterFastForwardTried && !dry.pauseAfterFastForwardHolds)
        warnings.push_back("a pause after fast forward does not hold: blocks still come");
    // Going through the two members by address lets one loop serve both, and comparing the address
    // tells which wording to use.
    for (const auto* step : {&dry.step, &dry.stepBack})
        if (step->tried && !step->made)
            warnings.push_back(std::string(step == &dry.step ? "a step" : "a backward step") +
                               " from the middle is not made: " + step->reason + frameNote(scan));
}

}  // namespace

std::string whyNotUsable(const StreamScan& scan, const DryRun& dry)
{
    // Size comes before framing, so an empty file gets its own reason and is not described as
    // lacking sync bytes.
    if (scan.fileSize == 0)
        return "an empty file (0 bytes): no PAT, no PCR, nothing to play";
    // A wrong packet size is named before the open's own reason, because it is the cause and tells
    // the user what to do. Only 188-byte files go on to the result of the open.
    switch (scan.framing) {
    case Framing::kM2ts192:
        return "not a 188-byte transport stream: it has 192-byte packets (M2TS, a 4-byte time stamp before each "
               "packet); remux it, e.g. ffmpeg -i FILE -c copy -f mpegts out.ts";
    case Framing::kRs204:
        return "not a 188-byte transport stream: it has 204-byte packets (with Reed-Solomon bytes)";
    case Framing::kNone:
        return "not a transport stream: no run of 0x47 sync bytes 188 bytes apart";
    case Framing::kTs188:
        break;
    }
    return dry.opened() ? "a transport stream that the plug-in opens" : dry.openReason;
}

std::vector<std::string> playbackWarnings(const StreamScan& scan, const DryRun& dry)
{
    // When the open failed, the dry run has nothing to judge, so the reason is the only entry. The
    // text report prints it as its warning line.
    if (!dry.opened())
        return {whyNotUsable(scan, dry)};
    std::vector<std::string> warnings;
    // One PCR and equal end times lead to the same effect, so at most one of the two texts is
    // given, and the single PCR comes first as the more exact cause.
    if (scan.pcrCount == 1 || (dry.times && dry.times->endMs == 0))
        warnings.push_back(scan.pcrCount == 1
                               ? "a single PCR: the span is 0.0 s, so there is no pacing and no seeking"
                               : "the begin and end times are the same: the span is 0.0 s, so there is no pacing "
                                 "and no seeking");
    seekWarnings(scan, dry, warnings);
    playWarnings(scan, dry, warnings);
    if (scan.mixedClocks) {
        // Needs at least one PCR entry, which the scan has to guarantee whenever it sets
        // mixedClocks. The first entry stands for the main clock, and its regular span is offered
        // in place of a total time that means nothing.
        const PcrPid& main = scan.pcrPids.front();
        const std::string clocks = "PCRs of " + std::to_string(scan.pcrPids.size()) + " PIDs (" +
                                   pidList(scan.pcrPids) + ") on unrelated clocks";
        // With a timing PID the other clocks do no harm to the total time, so it is given as
        // valid. Without one, blocks are timed by different clocks and the text says so.
        if (timingPid(dry))
            warnings.push_back(clocks + ": the plug-in times the play by PID " + hexPid(*timingPid(dry)) +
                               ", the followed programme's PCR PID, alone and passes the others through; the total "
                               "time is " +
                               seconds(spanSeconds(dry) * 1000));
        else
            warnings.push_back(clocks +
                               ": the followed programme's PCR PID carries none, so the plug-in times each block by "
                               "its first PCR, whatever its programme, and the total time (" +
                               seconds(spanSeconds(dry) * 1000) + ") and the pacing mean nothing; the PCRs of PID " +
                               hexPid(main.pid) + " alone cover " + seconds(main.regularSpanMs));
    } else {
        // Steps back are reported before jumps forward, each as one warning at most. This is done
        // only when the PCRs share a clock.
        for (const bool backwards : {true, false})
            if (const std::string text = jumpWarning(scan, dry, backwards); !text.empty())
                warnings.push_back(text);
        if (scan.pcrPids.size() > 1)
            warnings.push_back("PCRs on " + std::to_string(scan.pcrPids.size()) + " PIDs: the plug-in paces by " +
                               (timingPid(dry) ? "PID " + hexPid(*timingPid(dry)) + ", the followed programme's PCR PID"
                                               : std::string("whichever comes first in each block")));
    }
    if (scan.trailingBytes > 0)
        warnings.push_back("the last " + std::to_string(scan.trailingBytes) +
                           " bytes are not a whole packet and are not played (the host drops them)");
    return warnings;
}

namespace {

std::string reachText(const Reach& reach, const char* goal)
{
    // An untried mode is kept apart from a failed one. Otherwise the text reads like "reaches the
    // end (after 9.9 s)" or "does not reach the end (still plays after 30.0 s)".
    if (!reach.tried)
        return "not tried";
    return std::string(reach.reached ? "reaches " : "does not reach ") + goal + " (" +
           (reach.reached ? "after " + oneDecimal(reach.seconds) + " s" : stopText(reach)) + ")";
}

std::string stepText(const StepOutcome& step)
{
    if (!step.tried)
        return "not tried: the seek to the middle does not land";
    return step.made ? "made" : "refused: " + step.reason;
}

void dryRunReport(std::ostringstream& out, const DryRun& dry)
{
    // Nothing after the open has run in this case, so the report stops here and does not print
    // default values as results.
    if (!dry.opened()) {
        out << "open        fails with " << codeText(dry.openCode) << ": " << dry.openReason << "\n";
        return;
    }
    out << "open        succeeds\n";
    // The seeks aim at each tenth of the span in whole seconds: a short span
    // repeats a target, which the report shows once.
    const SeekLanding* previous = nullptr;
    for (const SeekLanding& seek : dry.seeks) {
        // Comparing with the last line shown is enough, because the targets never decrease and
        // equal ones are neighbours. Over a span of 5 s, tenths 2 and 3 aim at 1000 and 1500 ms,
        // both 1 s, and only the first is printed.
        if (previous && previous->targetSeconds == seek.targetSeconds)
            continue;
        previous = &seek;
        out << "seek        to " << seek.targetSeconds << " s ";
        if (seek.code == ts::kOk)
            out << "lands at " << tenthsText(seek.landedTenths.value_or(0)) << ", offset "
                << seek.landedOffset.value_or(0) << "\n";
        else
            out << "fails with " << codeText(seek.code) << "\n";
    }
    out << "16x         " << reachText(dry.fastForward, "the end");
    if (dry.fastForward.tried)
        out << ", delivering " << oneDecimal(dry.fastForwardBytesShare * 100) << " % of the bytes";
    // Over a run this short the count says nothing of a rate.
    if (dry.fastForward.tried && dry.fastForward.seconds >= 0.1)
        out << ", " << oneDecimal(dry.fastForwardPicturesPerSecond) << " pictures/s";
    out << "\n";
    out << "-16x at end " << reachText(dry.backwardFromEnd, "the beginning") << "\n";
    out << "-1x midway  " << reachText(dry.backwardFromMiddle, "the beginning") << "\n";
    // The first case is decided by "tried" alone; whether the pause holds has a meaning only after
    // that.
    out << "pause       after 16x "
        << (!dry.pauseAfterFastForwardTried  ? "not tried: 16x reaches the end first"
            : dry.pauseAfterFastForwardHolds ? "holds"
                                             : "does not hold")
        << "\n";
    out << "step        " << stepText(dry.step) << "\n";
    out << "step back   " << stepText(dry.stepBack) << "\n";
}

// The packet size found, and where the first sync byte is.
void framingLines(std::ostringstream& out, const StreamScan& scan)
{
    switch (scan.framing) {
    case Framing::kTs188:
        out << "packets     188 bytes (MPEG-2 transport stream)";
        break;
    case Framing::kM2ts192:
        out << "packets     192 bytes (M2TS)";
        break;
    case Framing::kRs204:
        out << "packets     204 bytes (TS with Reed-Solomon bytes)";
        break;
    case Framing::kNone:
        out << "packets     none found";
        break;
    }
    // Without a framing there is no sync offset to show, so the number is left out.
    if (scan.framing != Framing::kNone)
        out << ", first sync at offset " << scan.firstSyncOffset;
    out << "\n";
}

// The PATs and the programmes they list.
void programmeLines(std::ostringstream& out, const StreamScan& scan)
{
    // The packet number counts from 0 at the start of the file: with 188-byte packets, offset 376
    // is packet 2. The interval is added only when it could be measured.
    if (scan.firstPatOffset) {
        out << "first PAT   offset " << *scan.firstPatOffset << " (packet " << *scan.firstPatOffset / ts::kPacketSize
            << "), " << scan.patCount << (scan.patCount == 1 ? " PAT" : " PATs");
        if (scan.patIntervalMs)
            out << ", every " << oneDecimal(*scan.patIntervalMs) << " ms (at most "
                << seconds(scan.maxPatGapMs.value_or(0)) << " apart)";
        out << "\n";
    } else {
        out << "first PAT   none\n";
    }
    for (const auto& programme : scan.programmes) {
        out << "programme   " << programme.programNumber;
        // Programme number 0 in a PAT points to the network information and has no PMT, so the
        // lines about PMT, PCR and video are skipped for it.
        if (programme.programNumber == 0) {
            out << ": network PID " << hexPid(programme.pmtPid) << " (NIT), not a PMT\n";
            continue;
        }
        out << ": PMT PID " << hexPid(programme.pmtPid);
        if (!programme.pmtFound)
            out << ", no PMT found";
        if (programme.pcrPid)
            out << ", PCR PID " << hexPid(*programme.pcrPid);
        // Printed only when the PMT was found, so "none" means a PMT without a known video stream
        // and not a PMT that could not be read.
        if (programme.pmtFound)
            out << ", video PID " << (programme.videoPid ? hexPid(*programme.videoPid) : "none");
        if (programme.pmtLongerThanPacket)
            out << " (PMT longer than a packet: later streams unread)";
        // Number and PID must both match, as in the JSON report, because two programmes can share
        // a PMT PID. Programme 0 has already been skipped above.
        if (scan.pmtPid && programme.pmtPid == *scan.pmtPid && scan.firstProgramNumber == programme.programNumber)
            out << "  <- the plug-in follows this one";
        out << "\n";
    }
}

// The streams of the followed programme and the PIDs that carry PCRs.
void clockLines(std::ostringstream& out, const StreamScan& scan)
{
    if (!scan.streams.empty()) {
        out << "streams     ";
        for (size_t i = 0; i < scan.streams.size(); ++i)
            out << (i > 0 ? ", " : "") << hexPid(scan.streams[i].pid) << " "
                << streamTypeName(scan.streams[i].streamType);
        out << "\n";
    }
    out << "video PID   " << (scan.videoPid ? hexPid(*scan.videoPid) : "none") << "\n";
    if (scan.pcrPids.empty())
        out << "PCR         none\n";
    for (const auto& p : scan.pcrPids) {
        out << "PCR         PID " << hexPid(p.pid) << (scan.videoPid && p.pid == *scan.videoPid ? " (video)" : "")
            << ", " << p.count << " PCRs";
        // A PID without a positive mean interval gets its count alone, since "every 0.0 ms" would
        // say nothing.
        if (p.meanIntervalMs > 0)
            out << ", every " << oneDecimal(p.meanIntervalMs) << " ms (at most " << oneDecimal(p.maxIntervalMs)
                << " ms)";
        if (p.jumps > 0)
            out << ", " << p.jumps << (p.jumps == 1 ? " jump" : " jumps");
        // For a file scanned in part, the count covers just those stretches, and the line says so
        // to keep it from being read as the whole file's.
        out << (scan.wholeFileScanned ? "" : " in the first 32 MiB and the last 4 MiB") << "\n";
    }
}

}  // namespace

// What fast forward and backward play move between, and how far apart.
void keyPositionLines(std::ostringstream& out, const StreamScan& scan, const DryRun& dry)
{
    out << "key pos     ";
    if (scan.keyPictures) {
        out << "key pictures: " << *scan.keyPictures << " random-access pictures of the video PID";
        // The average needs the count of the whole file: 30 pictures over 60 s give one every 2.0
        // s. After a partial scan the same division would set a part's count against the full span
        // and make the pictures look too far apart.
        if (scan.wholeFileScanned && spanSeconds(dry) > 0)
            out << ", every " << oneDecimal(spanSeconds(dry) / double(*scan.keyPictures)) << " s";
        else if (!scan.wholeFileScanned)
            out << " in the first 32 MiB";
        out << "; a move without a PAT right before its picture sends the latest PAT and PMT first\n";
        return;
    }
    out << "PATs (" << scan.keyPositionsWhy << ")";
    if (scan.patIntervalMs)
        out << ", every " << oneDecimal(*scan.patIntervalMs) << " ms";
    out << "\n";
}

std::string probeReport(const std::string& path, const StreamScan& scan, const DryRun& dry)
{
    std::ostringstream out;
    out << "file        " << path << ", " << scan.fileSize << " bytes\n";
    framingLines(out, scan);

    // The stream and dry-run lines make sense only for 188-byte packets. Any other file gets its
    // size and framing here, and the warnings below give the reason when the open failed.
    if (scan.framing == Framing::kTs188) {
        programmeLines(out, scan);
        clockLines(out, scan);
        out << "time span   " << (dry.times ? tenthsText(spanTenths(*dry.times)) : std::string("unknown"))
            << (dry.times ? " (the plug-in's begin and end times)" : "") << "\n";
        if (dry.times)
            timelineReport(out, *dry.times);
        keyPositionLines(out, scan, dry);
        dryRunReport(out, dry);
    }
    for (const auto& warning : playbackWarnings(scan, dry))
        out << "warning: " << warning << "\n";
    return out.str();
}

}  // namespace host
