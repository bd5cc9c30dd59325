#include "ts_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host_codes.h"
#include "json_document.h"
#include "ts_packet.h"
#include "ts_units.h"

namespace host {
namespace {

constexpr uint8_t kSyncByte = ts::kSyncByte;
constexpr uint32_t kPatPid = ts::kPatPid;
// A step of one PID's clock within this is a regular interval; anything else
// (backwards, or a longer gap) is a jump.
constexpr uint64_t kMaxRegularStepTicks = 1000 * kPcrTicksPerMs;
// PCRs of one clock interleaved on several PIDs may step back by a little.
constexpr uint64_t kInterleaveToleranceTicks = 100 * kPcrTicksPerMs;
// A longer gap between two PATs is a clock jump, not a spacing.
constexpr uint64_t kMaxPatGapTicks = 600 * 1000 * kPcrTicksPerMs;
// PATs further apart in play time than this make seeking and trick play coarse.
constexpr double kSparsePatGapMs = 1000;
// The plug-in re-anchors its pacing at a play-time jump above this.
constexpr double kReanchorGapMs = double(ts::kReanchorGap);
// Enough for the tables and thousands of PCRs; the tail gives the end time.
constexpr uint64_t kHeadScanBytes = 32ull << 20;
constexpr uint64_t kTailScanBytes = 4ull << 20;
constexpr int kFramingPacketsChecked = 8;
// Where a run of packets is looked for before a file is called no stream.
constexpr uint64_t kFramingSearchBytes = 1ull << 20;
// Packets in a row that make a run: the start of the first one is the first sync.
constexpr int kRunPackets = 3;
constexpr uint64_t kRunSpan = (kRunPackets - 1) * kPacketSize;
// Fast forward that reaches the end in less than this share of the time its pace needs is not paced.
constexpr double kUnpacedShare = 0.5;
// A landing later than this after its target is worth a warning.
constexpr int64_t kLateLandingTenths = 10;

// Signed PCR step in ticks, taking the shorter way round the 33-bit wrap.
int64_t signedStep(uint64_t from, uint64_t to)
{
    const uint64_t forward = pcrDistance(from, to);
    return forward <= kPcrModulus / 2 ? int64_t(forward) : int64_t(forward) - int64_t(kPcrModulus);
}

double ticksToMs(double ticks)
{
    return ticks / double(kPcrTicksPerMs);
}

struct PcrTrack
{
    bool continuous = false;  // last is the PCR before the next one
    uint64_t count = 0;
    uint64_t last = 0;
    uint64_t intervals = 0;
    uint64_t intervalTicks = 0;
    uint64_t maxIntervalTicks = 0;
    uint64_t jumps = 0;
    uint64_t flaggedJumps = 0;
};

// The section of a PSI packet as the plug-in reads it, with the room left in the packet.
struct Section
{
    const uint8_t* bytes = nullptr;
    uint32_t room = 0;
};

std::optional<Section> sectionOf(const uint8_t* p)
{
    const auto offset = ts::sectionOffset(p);
    if (!offset)
        return std::nullopt;
    return Section{p + *offset, kPacketSize - *offset};
}

void readPmt(const uint8_t* p, Programme& programme)
{
    const auto section = sectionOf(p);
    if (!section)
        return;
    const ts::PmtView view = ts::viewPmt(section->bytes, section->room);
    programme.pmtFound = true;
    if (!view.bProgramInfoFits)
        return;
    programme.pmtLongerThanPacket = view.bLongerThanPacket;
    programme.pcrPid = view.ulPcrPid;
    uint32_t cursor = view.ulFirstStream;
    ts::PmtStream stream;
    while (ts::nextPmtStream(section->bytes, view, cursor, stream))
        programme.streams.push_back({stream.ulPid, stream.ulStreamType});
    if (const auto video = ts::pmtVideoPid(section->bytes, view))
        programme.videoPid = *video;
}

class Scanner
{
public:
    explicit Scanner(StreamScan& scan) : m_scan(scan) {}

    void packet(const uint8_t* p, uint64_t fileOffset)
    {
        const uint32_t pid = ts::pid(p);
        if (pid == kPatPid)
            pat(p, fileOffset);
        else if (m_scan.firstPatOffset && ts::hasPayload(p) && ts::payloadUnitStart(p))
            pmt(p, pid);
        if (ts::hasPcr(p))
            pcr(pid, uint64_t(ts::pcrBase(p)), ts::discontinuityIndicator(p), fileOffset);
    }

    // The packets that follow are not those right after the last ones (the
    // tail after the head): no interval spans the gap.
    void skipAhead()
    {
        for (auto& entry : m_tracks)
            entry.second.continuous = false;
        m_latestPcr.reset();
        m_latestAnyPcr.reset();
        m_pcrAtPreviousPat.reset();
    }

    void finish()
    {
        if (m_patIntervals > 0)
            m_scan.patIntervalMs = ticksToMs(double(m_patIntervalTicks) / double(m_patIntervals));
        if (m_patIntervals > 0)
            m_scan.maxPatGapMs = ticksToMs(double(m_maxPatGapTicks));
        for (const auto& [pid, track] : m_tracks) {
            PcrPid entry;
            entry.pid = pid;
            entry.count = track.count;
            entry.jumps = track.jumps;
            entry.flaggedJumps = track.flaggedJumps;
            if (track.intervals > 0) {
                entry.meanIntervalMs = ticksToMs(double(track.intervalTicks) / double(track.intervals));
                entry.maxIntervalMs = ticksToMs(double(track.maxIntervalTicks));
                entry.regularSpanMs = ticksToMs(double(track.intervalTicks));
            }
            m_scan.pcrPids.push_back(entry);
        }
        std::stable_sort(m_scan.pcrPids.begin(), m_scan.pcrPids.end(), [](const PcrPid& a, const PcrPid& b) {
            return a.count > b.count;
        });
        m_scan.mixedClocks = std::any_of(m_scan.clockJumps.begin(), m_scan.clockJumps.end(), [](const ClockJump& j) {
            return j.fromPid != j.toPid;
        });
        for (const auto& programme : m_scan.programmes) {
            if (m_scan.pmtPid && programme.programNumber != 0 && programme.pmtPid == *m_scan.pmtPid) {
                m_scan.firstProgramNumber = programme.programNumber;
                m_scan.pmtFound = programme.pmtFound;
                m_scan.pmtPcrPid = programme.pcrPid;
                m_scan.streams = programme.streams;
                m_scan.videoPid = programme.videoPid;
                break;
            }
        }
    }

private:
    // Times each PAT by the latest PCR before it; the first one also lists the programmes.
    void pat(const uint8_t* p, uint64_t fileOffset)
    {
        ++m_scan.patCount;
        if (m_latestAnyPcr && m_pcrAtPreviousPat) {
            const int64_t step = signedStep(*m_pcrAtPreviousPat, *m_latestAnyPcr);
            if (step >= 0 && uint64_t(step) <= kMaxPatGapTicks) {
                ++m_patIntervals;
                m_patIntervalTicks += uint64_t(step);
                m_maxPatGapTicks = std::max(m_maxPatGapTicks, uint64_t(step));
            }
        }
        m_pcrAtPreviousPat = m_latestAnyPcr;
        if (!m_scan.firstPatOffset)
            m_scan.firstPatOffset = fileOffset;
        if (!m_scan.programmes.empty() || !ts::hasPayload(p))
            return;
        const auto section = sectionOf(p);
        if (!section)
            return;
        const uint32_t entries = ts::patEntryCount(section->bytes, section->room);
        for (uint32_t i = 0; i < entries; ++i) {
            const ts::PatEntry entry = ts::patEntry(section->bytes, i);
            Programme programme;
            programme.programNumber = entry.programNumber;
            programme.pmtPid = entry.pid;
            m_scan.programmes.push_back(programme);
        }
        if (const auto followed = ts::followedPmtPid(section->bytes, section->room))
            m_scan.pmtPid = *followed;
    }

    // The first section start on each programme's PMT PID, as the plug-in takes it.
    void pmt(const uint8_t* p, uint32_t pid)
    {
        for (auto& programme : m_scan.programmes)
            if (programme.programNumber != 0 && programme.pmtPid == pid && !programme.pmtFound)
                readPmt(p, programme);
    }

    void pcr(uint32_t pid, uint64_t base, bool flagged, uint64_t fileOffset)
    {
        PcrTrack& track = m_tracks[pid];
        ++m_scan.pcrCount;
        if (track.continuous) {
            const int64_t step = signedStep(track.last, base);
            if (step >= 0 && uint64_t(step) <= kMaxRegularStepTicks) {
                ++track.intervals;
                track.intervalTicks += uint64_t(step);
                track.maxIntervalTicks = std::max(track.maxIntervalTicks, uint64_t(step));
            } else {
                ++track.jumps;
                track.flaggedJumps += flagged ? 1 : 0;
            }
        }
        ++track.count;
        track.continuous = true;
        track.last = base;
        m_latestAnyPcr = base;
        // From the first PAT on, every PCR in turn becomes the play time: each
        // block is cut right after the PCR that times it.
        if (m_scan.firstPatOffset) {
            if (m_latestPcr) {
                const int64_t step = signedStep(*m_latestPcr, base);
                const bool regular =
                    step >= -int64_t(kInterleaveToleranceTicks) && (step < 0 || uint64_t(step) <= kMaxRegularStepTicks);
                if (!regular)
                    m_scan.clockJumps.push_back({fileOffset, m_latestPcrPid, pid, ticksToMs(double(step)), flagged});
            }
            m_latestPcr = base;
            m_latestPcrPid = pid;
        }
    }

    StreamScan& m_scan;
    std::map<uint32_t, PcrTrack> m_tracks;
    std::optional<uint64_t> m_latestPcr;
    uint32_t m_latestPcrPid = 0;
    std::optional<uint64_t> m_latestAnyPcr;
    std::optional<uint64_t> m_pcrAtPreviousPat;
    uint64_t m_patIntervals = 0;
    uint64_t m_patIntervalTicks = 0;
    uint64_t m_maxPatGapTicks = 0;
};

// Reads byte ranges of the file; a short read at the end gives fewer bytes.
class FileBytes
{
public:
    FileBytes(std::ifstream& in, uint64_t size) : m_in(in), m_size(size) {}

    uint64_t size() const { return m_size; }

    const std::vector<uint8_t>& read(uint64_t offset, uint64_t length)
    {
        const uint64_t available = offset < m_size ? std::min(length, m_size - offset) : 0;
        m_buffer.resize(available);
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(reinterpret_cast<char*>(m_buffer.data()), static_cast<std::streamsize>(available));
        m_buffer.resize(static_cast<size_t>(std::max<std::streamsize>(m_in.gcount(), 0)));
        return m_buffer;
    }

private:
    std::ifstream& m_in;
    uint64_t m_size;
    std::vector<uint8_t> m_buffer;
};

// The first run of packets among the first (length - 376) offsets.
std::optional<uint32_t> syncTriple(const uint8_t* bytes, uint64_t length)
{
    for (uint64_t k = 0; k + kRunSpan < length; ++k)
        if (bytes[k] == kSyncByte && bytes[k + kPacketSize] == kSyncByte && bytes[k + 2 * kPacketSize] == kSyncByte)
            return static_cast<uint32_t>(k);
    return std::nullopt;
}

std::optional<size_t> nextSyncTriple(const std::vector<uint8_t>& buf, size_t from)
{
    if (from >= buf.size())
        return std::nullopt;
    const auto k = syncTriple(buf.data() + from, buf.size() - from);
    return k ? std::optional<size_t>(from + *k) : std::nullopt;
}

// Calls visit(packet, offset in buf) for each 188-byte packet, resynchronising
// on a sync triple after damage; returns the end of the last packet visited.
template <typename Visit>
size_t forEachPacket(const std::vector<uint8_t>& buf, size_t start, Visit visit)
{
    size_t off = start;
    size_t end = start;
    while (off + kPacketSize <= buf.size()) {
        if (buf[off] != kSyncByte) {
            const auto next = nextSyncTriple(buf, off + 1);
            if (!next)
                return end;
            off = *next;
        }
        visit(buf.data() + off, off);
        off += kPacketSize;
        end = off;
    }
    return end;
}

// The start of the first run of packets of the stride, at or before the first
// longer run at longRun.
uint64_t firstRun(const std::vector<uint8_t>& head, size_t longRun, uint32_t stride)
{
    for (size_t k = 0; k < longRun; ++k) {
        bool synced = true;
        for (size_t i = 0; i < size_t(kRunPackets) && synced; ++i)
            synced = head[k + i * stride] == kSyncByte;
        if (synced)
            return k;
    }
    return longRun;
}

// The packet size: the first long run of packets of one of the known sizes within the head.
Framing detectFraming(const std::vector<uint8_t>& head, uint64_t& firstSync)
{
    const std::pair<uint32_t, Framing> strides[] = {
        {188, Framing::kTs188}, {192, Framing::kM2ts192}, {204, Framing::kRs204}};
    for (const auto& [stride, framing] : strides) {
        const size_t packets = std::min<size_t>(kFramingPacketsChecked, head.size() / stride);
        if (packets < 2)
            continue;
        const size_t searched = std::min<size_t>(head.size(), kFramingSearchBytes);
        for (size_t k = 0; k < searched && k + (packets - 1) * stride < head.size(); ++k) {
            bool synced = true;
            for (size_t i = 0; i < packets && synced; ++i)
                synced = head[k + i * stride] == kSyncByte;
            if (synced) {
                firstSync = firstRun(head, k, stride);
                return framing;
            }
        }
    }
    return Framing::kNone;
}

std::string hexPid(uint32_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

std::string oneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A duration in tenths of a second.
std::string seconds(double ms)
{
    return oneDecimal(ms / 1000.0) + " s";
}

}  // namespace

bool scanStream(const std::string& path, StreamScan& scan, std::string& error)
{
    scan = StreamScan{};
    struct stat info
    {
    };
    std::ifstream in;
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": " + whyNotOpenable(path);
        return false;
    }
    scan.fileSize = static_cast<uint64_t>(info.st_size);
    scan.wholeFileScanned = scan.fileSize <= kHeadScanBytes + kTailScanBytes;
    FileBytes file(in, scan.fileSize);

    const uint64_t headLength = scan.wholeFileScanned ? scan.fileSize : kHeadScanBytes;
    const std::vector<uint8_t> head = file.read(0, headLength);
    if (head.size() != headLength) {
        error = path + ": reading failed";
        return false;
    }
    scan.framing = detectFraming(head, scan.firstSyncOffset);
    if (scan.framing != Framing::kTs188)
        return true;

    Scanner scanner(scan);
    // From the start: the plug-in reads a short run of packets before junk too.
    uint64_t lastPacketEnd = forEachPacket(head, 0, [&](const uint8_t* p, size_t off) {
        scanner.packet(p, off);
    });
    if (!scan.wholeFileScanned) {
        const uint64_t tailStart = scan.fileSize - kTailScanBytes;
        const std::vector<uint8_t> tail = file.read(tailStart, kTailScanBytes);
        if (tail.size() != kTailScanBytes) {
            error = path + ": reading failed";
            return false;
        }
        scanner.skipAhead();
        if (const auto start = nextSyncTriple(tail, 0))
            lastPacketEnd = tailStart + forEachPacket(tail, *start, [&](const uint8_t* p, size_t off) {
                                scanner.packet(p, tailStart + off);
                            });
    }
    scanner.finish();
    if (scan.fileSize - lastPacketEnd < kPacketSize)
        scan.trailingBytes = scan.fileSize - lastPacketEnd;
    return true;
}

namespace {

double spanSeconds(const DryRun& dry)
{
    return dry.times ? double(spanTenths(*dry.times)) / 10 : 0;
}

std::string tenthsText(int64_t tenths)
{
    return oneDecimal(double(tenths) / 10) + " s";
}

std::string codeText(uint32_t code)
{
    return describeResult(code) + " (" + std::to_string(code) + ")";
}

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
    for (const auto& p : pids)
        list += (list.empty() ? "" : ", ") + hexPid(p.pid);
    return list;
}

// Whether end minus begin still gives the time the clock runs regularly.
std::string totalTimeNote(const StreamScan& scan, const DryRun& dry)
{
    if (!dry.times || scan.pcrPids.empty())
        return "";
    const double span = spanSeconds(dry);
    const double regularSeconds = scan.pcrPids.front().regularSpanMs / 1000.0;
    if (std::fabs(span - regularSeconds) <= 1.0)
        return "; the total time (" + seconds(span * 1000) + ") still holds, the clock comes back";
    return "; the total time (" + seconds(span * 1000) +
           ", end PCR minus begin PCR) does not measure the recording, whose clock runs about " +
           seconds(regularSeconds * 1000);
}

// What the user sees of the steps of the play clock in one direction.
std::string jumpWarning(const StreamScan& scan, const DryRun& dry, bool backwards)
{
    std::vector<const ClockJump*> chosen;
    for (const auto& jump : scan.clockJumps)
        if ((jump.stepMs < 0) == backwards)
            chosen.push_back(&jump);
    if (chosen.empty())
        return "";
    double largest = 0;
    size_t flagged = 0;
    bool anyLong = false;
    bool anyShort = false;
    for (const ClockJump* jump : chosen) {
        largest = std::max(largest, std::fabs(jump->stepMs));
        flagged += jump->flagged ? 1 : 0;
        (std::fabs(jump->stepMs) > kReanchorGapMs ? anyLong : anyShort) = true;
    }
    std::string text = std::string("the PCR clock ") + (backwards ? "steps back " : "jumps forward ") +
                       std::to_string(chosen.size()) + (chosen.size() == 1 ? " time" : " times") + " (" +
                       std::to_string(flagged) + " flagged by discontinuity_indicator), by up to " + seconds(largest) +
                       ", first at offset " + std::to_string(chosen.front()->offset) + ": the play time shown " +
                       (backwards ? "goes back" : "leaps ahead") + " with it";
    if (anyLong)
        text += "; at a jump of more than 3 s the pacing starts afresh, so playback goes on at its pace";
    if (anyShort)
        text += backwards ? "; after a step back of 3 s or less the blocks go out at once until the clock has caught up"
                          : "; a jump of 3 s or less is waited out, playback stalls that long";
    return text + totalTimeNote(scan, dry);
}

// The stream fact that explains why frames do not end by themselves, if one does.
std::string frameNote(const StreamScan& scan)
{
    if (!scan.pmtPid)
        return " (the first PAT names no programme other than program 0, so the plug-in learns no video PID)";
    if (!scan.pmtFound)
        return " (the PMT of the programme the plug-in follows, PID " + hexPid(*scan.pmtPid) +
               ", is not in the file, so it learns no video PID)";
    if (!scan.videoPid)
        return " (no video stream of a type the plug-in knows in the PMT it reads)";
    if (pcrOnPid(scan, scan.videoPid) == nullptr)
        return " (the PCR is not carried on the video PID " + hexPid(*scan.videoPid) + ")";
    return "";
}

// The stream fact that explains coarse or fixed landings.
std::string patNote(const StreamScan& scan)
{
    if (scan.patCount == 1)
        return " (a single PAT, at offset " + std::to_string(scan.firstPatOffset.value_or(0)) +
               ": the file has one key position)";
    if (scan.maxPatGapMs && *scan.maxPatGapMs > kSparsePatGapMs)
        return " (PATs, the key positions, up to " + seconds(*scan.maxPatGapMs) + " apart)";
    return "";
}

// Whether a mode that is still delivering or waiting for its pace ran out of time, not stopped.
bool stillPlaying(const Reach& reach)
{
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
        if (seek.code != ts::kOk) {
            failed +=
                (failed.empty() ? "" : ", ") + std::to_string(seek.targetSeconds) + " s (" + codeText(seek.code) + ")";
            continue;
        }
        ++landed;
        latest = std::max(latest, seek.landedTenths.value_or(0) - int64_t(seek.targetSeconds) * 10);
        if (onlyOffset && seek.landedOffset != onlyOffset)
            oneOffset = false;
        onlyOffset = seek.landedOffset;
    }
    if (!failed.empty())
        warnings.push_back("seeks fail: to " + failed + "; the channel stays paused where the plug-in stopped");
    if (landed > 1 && oneOffset)
        warnings.push_back("every seek lands at offset " + std::to_string(onlyOffset.value_or(0)) +
                           ", so trick play cannot move" + patNote(scan));
    else if (latest > kLateLandingTenths)
        warnings.push_back("seeks land up to " + tenthsText(latest) + " after their target" + patNote(scan));
}

void playWarnings(const StreamScan& scan, const DryRun& dry, std::vector<std::string>& warnings)
{
    const double span = spanSeconds(dry);
    const Reach& fast = dry.fastForward;
    if (fast.tried && !fast.reached)
        warnings.push_back("fast forward at 16x does not reach the end: it " + stopText(fast) + frameNote(scan));
    else if (fast.reached && span > 1 && fast.seconds < span / 16 * kUnpacedShare)
        warnings.push_back("fast forward at 16x is not paced: it plays the " + seconds(span * 1000) + " in " +
                           oneDecimal(fast.seconds) + " s" + frameNote(scan));
    const auto backward = [&](const Reach& reach, const char* what) {
        if (reach.tried && !reach.reached)
            warnings.push_back(std::string(what) + " does not reach the beginning: it " + stopText(reach) +
                               frameNote(scan));
    };
    backward(dry.backwardFromEnd, "backward play at 16x from the end");
    backward(dry.backwardFromMiddle, "backward play at 1x from the middle");
    if (dry.pauseAfterFastForwardTried && !dry.pauseAfterFastForwardHolds)
        warnings.push_back("a pause after fast forward does not hold: blocks still come");
    for (const auto* step : {&dry.step, &dry.stepBack})
        if (step->tried && !step->made)
            warnings.push_back(std::string(step == &dry.step ? "a step" : "a backward step") +
                               " from the middle is not made: " + step->reason + frameNote(scan));
}

}  // namespace

std::string whyNotUsable(const StreamScan& scan, const DryRun& dry)
{
    if (scan.fileSize == 0)
        return "an empty file (0 bytes): no PAT, no PCR, nothing to play";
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
    if (!dry.opened())
        return {whyNotUsable(scan, dry)};
    std::vector<std::string> warnings;
    if (scan.pcrCount == 1 || (dry.times && dry.times->endMs == 0))
        warnings.push_back(scan.pcrCount == 1
                               ? "a single PCR: the span is 0.0 s, so there is no pacing and no seeking"
                               : "the begin and end times are the same: the span is 0.0 s, so there is no pacing "
                                 "and no seeking");
    seekWarnings(scan, dry, warnings);
    playWarnings(scan, dry, warnings);
    if (scan.mixedClocks) {
        const PcrPid& main = scan.pcrPids.front();
        warnings.push_back("PCRs of " + std::to_string(scan.pcrPids.size()) + " PIDs (" + pidList(scan.pcrPids) +
                           ") on unrelated clocks: the plug-in times each block by its first PCR, whatever its "
                           "programme, so the play time jumps between the clocks and the total time (" +
                           seconds(spanSeconds(dry) * 1000) + ") and the pacing mean nothing; the PCRs of PID " +
                           hexPid(main.pid) + " alone cover " + seconds(main.regularSpanMs));
    } else {
        for (const bool backwards : {true, false})
            if (const std::string text = jumpWarning(scan, dry, backwards); !text.empty())
                warnings.push_back(text);
        if (scan.pcrPids.size() > 1)
            warnings.push_back("PCRs on " + std::to_string(scan.pcrPids.size()) +
                               " PIDs: the plug-in paces by whichever comes first in each block");
    }
    if (scan.trailingBytes > 0)
        warnings.push_back("the last " + std::to_string(scan.trailingBytes) +
                           " bytes are not a whole packet and are not played (the host drops them)");
    return warnings;
}

namespace {

std::string reachText(const Reach& reach, const char* goal)
{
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
    if (!dry.opened()) {
        out << "open        fails with " << codeText(dry.openCode) << ": " << dry.openReason << "\n";
        return;
    }
    out << "open        succeeds\n";
    for (const SeekLanding& seek : dry.seeks) {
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
    out << "\n";
    out << "-16x at end " << reachText(dry.backwardFromEnd, "the beginning") << "\n";
    out << "-1x midway  " << reachText(dry.backwardFromMiddle, "the beginning") << "\n";
    out << "pause       after 16x "
        << (!dry.pauseAfterFastForwardTried  ? "not tried: 16x reaches the end first"
            : dry.pauseAfterFastForwardHolds ? "holds"
                                             : "does not hold")
        << "\n";
    out << "step        " << stepText(dry.step) << "\n";
    out << "step back   " << stepText(dry.stepBack) << "\n";
}

}  // namespace

std::string probeReport(const std::string& path, const StreamScan& scan, const DryRun& dry)
{
    std::ostringstream out;
    out << "file        " << path << ", " << scan.fileSize << " bytes\n";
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
    if (scan.framing != Framing::kNone)
        out << ", first sync at offset " << scan.firstSyncOffset;
    out << "\n";

    if (scan.framing == Framing::kTs188) {
        if (scan.firstPatOffset) {
            out << "first PAT   offset " << *scan.firstPatOffset << " (packet " << *scan.firstPatOffset / kPacketSize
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
            if (programme.programNumber == 0) {
                out << ": network PID " << hexPid(programme.pmtPid) << " (NIT), not a PMT\n";
                continue;
            }
            out << ": PMT PID " << hexPid(programme.pmtPid);
            if (!programme.pmtFound)
                out << ", no PMT found";
            if (programme.pcrPid)
                out << ", PCR PID " << hexPid(*programme.pcrPid);
            if (programme.pmtFound)
                out << ", video PID " << (programme.videoPid ? hexPid(*programme.videoPid) : "none");
            if (programme.pmtLongerThanPacket)
                out << " (PMT longer than a packet: later streams unread)";
            if (scan.pmtPid && programme.pmtPid == *scan.pmtPid && scan.firstProgramNumber == programme.programNumber)
                out << "  <- the plug-in follows this one";
            out << "\n";
        }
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
            if (p.meanIntervalMs > 0)
                out << ", every " << oneDecimal(p.meanIntervalMs) << " ms (at most " << oneDecimal(p.maxIntervalMs)
                    << " ms)";
            if (p.jumps > 0)
                out << ", " << p.jumps << (p.jumps == 1 ? " jump" : " jumps");
            out << (scan.wholeFileScanned ? "" : " in the first 32 MiB and the last 4 MiB") << "\n";
        }
        out << "time span   " << (dry.times ? tenthsText(spanTenths(*dry.times)) : std::string("unknown"))
            << (dry.times ? " (the plug-in's begin and end times)" : "") << "\n";
        dryRunReport(out, dry);
    }
    for (const auto& warning : playbackWarnings(scan, dry))
        out << "warning: " << warning << "\n";
    return out.str();
}

namespace {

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

template <typename T>
nlohmann::json optionalJson(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json reachJson(const Reach& reach, const char* reachedKey)
{
    return {{"tried", reach.tried},
            {reachedKey, reach.reached},
            {"seconds", std::round(reach.seconds * 10) / 10},
            {"code", reach.code}};
}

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
    for (const SeekLanding& seek : dry.seeks)
        seeks.push_back(
            {{"target_s", seek.targetSeconds},
             {"code", seek.code},
             {"landed_s", seek.landedTenths ? nlohmann::json(double(*seek.landedTenths) / 10) : nlohmann::json()},
             {"landed_offset", optionalJson(seek.landedOffset)}});
    nlohmann::json fastForward = reachJson(dry.fastForward, "reaches_end");
    fastForward["bytes_share"] = std::round(dry.fastForwardBytesShare * 1000) / 1000;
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

}  // namespace

nlohmann::json probeJson(const std::string& path, const StreamScan& scan, const DryRun& dry)
{
    nlohmann::json programmes = nlohmann::json::array();
    for (const auto& programme : scan.programmes) {
        nlohmann::json streams = nlohmann::json::array();
        for (const auto& stream : programme.streams)
            streams.push_back(
                {{"pid", stream.pid}, {"stream_type", stream.streamType}, {"name", streamTypeName(stream.streamType)}});
        programmes.push_back(
            {{"program_number", programme.programNumber},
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
    nlohmann::json pcrPids = nlohmann::json::array();
    for (const auto& p : scan.pcrPids)
        pcrPids.push_back({{"pid", p.pid},
                           {"count", p.count},
                           {"mean_interval_ms", p.meanIntervalMs},
                           {"max_interval_ms", p.maxIntervalMs},
                           {"regular_span_s", p.regularSpanMs / 1000.0},
                           {"jumps", p.jumps},
                           {"flagged_jumps", p.flaggedJumps}});
    nlohmann::json jumps = nlohmann::json::array();
    for (const auto& jump : scan.clockJumps)
        jumps.push_back({{"offset", jump.offset},
                         {"from_pid", jump.fromPid},
                         {"to_pid", jump.toPid},
                         {"step_s", jump.stepMs / 1000.0},
                         {"flagged", jump.flagged}});
    const bool usable = scan.framing == Framing::kTs188 && dry.opened();
    const auto times = dry.times;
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
            {"max_pat_gap_s", scan.maxPatGapMs ? nlohmann::json(*scan.maxPatGapMs / 1000.0) : nlohmann::json()},
            {"programmes", programmes},
            {"followed",
             {{"program_number", optionalJson(scan.firstProgramNumber)},
              {"pmt_pid", optionalJson(scan.pmtPid)},
              {"pmt_found", scan.pmtFound},
              {"pcr_pid", optionalJson(scan.pmtPcrPid)},
              {"video_pid", optionalJson(scan.videoPid)}}},
            {"pcr_pids", pcrPids},
            {"clock_jumps", jumps},
            {"mixed_clocks", scan.mixedClocks},
            {"pcr_count", scan.pcrCount},
            {"begin_pcr", times ? nlohmann::json(times->beginPcrBase) : nlohmann::json()},
            {"end_ms", times ? nlohmann::json(times->endMs) : nlohmann::json()},
            {"time_span_s", times ? nlohmann::json(double(spanTenths(*times)) / 10) : nlohmann::json()},
            {"usable", usable},
            {"why_not_usable", usable ? nlohmann::json() : nlohmann::json(whyNotUsable(scan, dry))},
            {"dry_run", dryRunJson(dry)},
            {"warnings", usable ? playbackWarnings(scan, dry) : std::vector<std::string>{}}};
}

nlohmann::json unreadableJson(const std::string& path, const std::string& reason)
{
    return {{"schema_version", kJsonSchemaVersion}, {"file", path}, {"usable", false}, {"why_not_usable", reason}};
}

std::string whyNotOpenable(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return "no such file";
        if (errno == EACCES)
            return "permission denied on a directory of the path";
        if (errno == ENOTDIR)
            return "a part of the path is not a directory";
        return std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode))
        return "is a directory, not a recording";
    if (::access(path.c_str(), R_OK) != 0)
        return "no permission to read it";
    if (!S_ISREG(info.st_mode))
        return "not a regular file";
    return "the plug-in could not open it";
}

std::string streamTypeName(uint32_t streamType)
{
    switch (streamType) {
    case 0x01:
        return "MPEG-1 video";
    case 0x02:
        return "MPEG-2 video";
    case 0x03:
        return "MPEG-1 audio";
    case 0x04:
        return "MPEG-2 audio";
    case 0x06:
        return "private data";
    case 0x0F:
        return "AAC audio";
    case 0x10:
        return "MPEG-4 video";
    case 0x11:
        return "AAC-LATM audio";
    case 0x15:
        return "metadata";
    case 0x1B:
        return "H.264 video";
    case 0x24:
        return "HEVC video (not known to the plug-in)";
    case 0x81:
        return "AC-3 audio";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "type 0x%02X", streamType);
        return text;
    }
    }
}

std::optional<uint64_t> firstPcrInBlock(const uint8_t* data, uint32_t length)
{
    const auto pcrAt = ts::firstPcrPacket(data, length);
    if (!pcrAt)
        return std::nullopt;
    return uint64_t(ts::pcrBase(data + *pcrAt));
}

}  // namespace host
