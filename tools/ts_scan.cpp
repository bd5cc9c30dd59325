/*
 * Reads a recording and reports whether, and how well, a playback plug-in can play it as a
 * 188-byte MPEG transport stream. scanStream fills a StreamScan in two stages: Scanner goes
 * through the head packet by packet for programmes, PAT spacing and PCR clocks, then modelOpen
 * repeats the plug-in's block-wise searches for the begin and end PCR. The reporting functions
 * take the finished StreamScan as const and turn it into warnings, text or JSON. Scanner needs
 * packets in file order and a single finish() after the last one. A search that finds nothing is a
 * result inside StreamScan, while false from scanStream means the file could not be opened or
 * read.
 */
#include "ts_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ts_constants.h"
#include "ts_packet.h"

namespace host {
namespace {

using ts::kPacketSize;
using ts::kPcrModulus;
using ts::kPcrTicksPerMs;
using ts::pcrDistance;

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
// In scanStream the tail adds to the PAT count and shows where the last packet ends; the end PCR
// comes from the separate backward search in modelOpen.
constexpr uint64_t kTailScanBytes = 4ull << 20;
// A framing is accepted when this many sync bytes lie one stride apart; a shorter head is checked
// with as many packets as fit, but at least two.
constexpr int kFramingPacketsChecked = 8;
// Where a run of packets is looked for before a file is called no stream.
constexpr uint64_t kFramingSearchBytes = 1ull << 20;
constexpr uint32_t kBlockSize = uint32_t(ts::kBlockSize);
constexpr uint32_t kRegionSize = uint32_t(ts::kRegionSize);
constexpr uint32_t kSyncTripleSpan = uint32_t(ts::kSyncTripleSpan);

// Signed PCR step in ticks, taking the shorter way round the 33-bit wrap.
int64_t signedStep(uint64_t from, uint64_t to)
{
    // With from 90 ticks ahead of to, the forward way is kPcrModulus - 90, more than half the
    // range, so the result is -90. With from 10 ticks before the wrap and to at 20, it is +30.
    const uint64_t forward = pcrDistance(from, to);
    return forward <= kPcrModulus / 2 ? int64_t(forward) : int64_t(forward) - int64_t(kPcrModulus);
}

double ticksToMs(double ticks)
{
    return ticks / double(kPcrTicksPerMs);
}

// Running figures for the clock of one PID. After the first PCR, each further one adds either to
// intervals or to jumps, so intervals + jumps is count - 1.
struct PcrTrack
{
    uint64_t count = 0;
    // Meaningful only once count is above 0, since 0 is also a valid PCR.
    uint64_t last = 0;
    uint64_t intervals = 0;
    // Sum of the regular steps alone; finish() derives both the mean interval and the regular span
    // from it, so a jump lengthens neither.
    uint64_t intervalTicks = 0;
    uint64_t maxIntervalTicks = 0;
    uint64_t jumps = 0;
    // The part of jumps whose packet had the discontinuity indicator set.
    uint64_t flaggedJumps = 0;
};

// The section of a PSI packet as the plug-in reads it, with the room left in the packet.
struct Section
{
    // Points into the packet given to sectionOf, so a Section must not outlive that packet's
    // buffer.
    const uint8_t* bytes = nullptr;
    uint32_t room = 0;
};

std::optional<Section> sectionOf(const uint8_t* p)
{
    const auto offset = ts::sectionOffset(p);
    if (!offset)
        return std::nullopt;
    // The room runs from the section's first byte to the end of this packet, which keeps the
    // parsers within the 188 bytes even when the section goes on in a later packet.
    return Section{p + *offset, kPacketSize - *offset};
}

// Fills one programme from the packet in which its PMT starts; the part of the table that lies in
// later packets is not read.
void readPmt(const uint8_t* p, Programme& programme)
{
    const auto section = sectionOf(p);
    if (!section)
        return;
    const ts::PmtView view = ts::viewPmt(section->bytes, section->room);
    // Set before the fit check: a PMT whose programme information overruns the packet still counts
    // as found, so Scanner::pmt does not try a later one, and the PCR PID, video PID and streams
    // stay unset.
    programme.pmtFound = true;
    if (!view.bProgramInfoFits)
        return;
    programme.pmtLongerThanPacket = view.bLongerThanPacket;
    programme.pcrPid = view.ulPcrPid;
    uint32_t cursor = view.ulFirstStream;
    ts::PmtStream stream;
    // nextPmtStream moves the cursor on and refills stream at each turn, until it reports that no
    // further entry can be read.
    while (ts::nextPmtStream(section->bytes, view, cursor, stream))
        programme.streams.push_back({stream.ulPid, stream.ulStreamType});
    if (const auto video = ts::pmtVideoPid(section->bytes, view))
        programme.videoPid = *video;
}

// Collects what the head of the file tells about tables and clocks. It keeps the state that links
// one packet to the next and writes results straight into the StreamScan it was given, which must
// outlive it.
class Scanner
{
public:
    explicit Scanner(StreamScan& scan) : m_scan(scan) {}

    // Takes one packet that starts on its sync byte, with its offset in the file; packets must
    // come in file order.
    void packet(const uint8_t* p, uint64_t fileOffset)
    {
        const uint32_t pid = ts::pid(p);
        // The tables are handled before the PCR, so a PCR carried by the PAT packet itself does
        // not time that PAT, but does count as coming after it. PMT packets are ignored until a
        // PAT has been seen, since the programme list tells which PIDs carry them.
        if (pid == kPatPid)
            pat(p, fileOffset);
        else if (m_scan.firstPatOffset && ts::hasPayload(p) && ts::payloadUnitStart(p))
            pmt(p, pid);
        if (ts::hasPcr(p))
            pcr(pid, uint64_t(ts::pcrBase(p)), ts::discontinuityIndicator(p), fileOffset);
    }

    // Turns the running sums into the reported figures. Call it once, after the last packet: it
    // appends to pcrPids, so a second call would list each PID twice.
    void finish()
    {
        // Without a measured interval both PAT figures stay unset, which the reports show as
        // unknown rather than as 0.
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
            // A PID with a single PCR, or with nothing but jumps, has no interval; the guard
            // avoids a division by zero.
            if (track.intervals > 0) {
                entry.meanIntervalMs = ticksToMs(double(track.intervalTicks) / double(track.intervals));
                entry.maxIntervalMs = ticksToMs(double(track.maxIntervalTicks));
                entry.regularSpanMs = ticksToMs(double(track.intervalTicks));
            }
            m_scan.pcrPids.push_back(entry);
        }
        // The PID with the most PCRs comes first, and later code takes front() as the main clock.
        // PIDs with equal counts keep the ascending order of the map.
        std::stable_sort(m_scan.pcrPids.begin(), m_scan.pcrPids.end(), [](const PcrPid& a, const PcrPid& b) {
            return a.count > b.count;
        });
        // A jump between two PIDs means that their PCRs lie too far apart to belong to one clock.
        // Jumps within one PID do not set this.
        m_scan.mixedClocks = std::any_of(m_scan.clockJumps.begin(), m_scan.clockJumps.end(), [](const ClockJump& j) {
            return j.fromPid != j.toPid;
        });
        // Copies the followed programme to the top level of the scan. Program number 0 is passed
        // over because its PID is the network PID, not a PMT; if two programmes share the PMT PID,
        // the first in the PAT is taken.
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
        // Needs a PCR before this PAT and one before the previous PAT. With PCRs 10000 ms and
        // 10500 ms the interval is 500 ms; if no PCR came between two PATs, the step is 0 and
        // still counts as an interval.
        if (m_latestAnyPcr && m_pcrAtPreviousPat) {
            const int64_t step = signedStep(*m_pcrAtPreviousPat, *m_latestAnyPcr);
            // A step backwards or of more than ten minutes is left out, so one clock jump does not
            // spoil the mean and the maximum.
            if (step >= 0 && uint64_t(step) <= kMaxPatGapTicks) {
                ++m_patIntervals;
                m_patIntervalTicks += uint64_t(step);
                m_maxPatGapTicks = std::max(m_maxPatGapTicks, uint64_t(step));
            }
        }
        // Moved on even when the step was rejected, so the next interval is measured on the new
        // clock and a jump costs one interval only.
        m_pcrAtPreviousPat = m_latestAnyPcr;
        if (!m_scan.firstPatOffset)
            m_scan.firstPatOffset = fileOffset;
        // Once programmes are listed, later PATs are only counted and timed. A PAT without payload
        // or without entries leaves the list empty, so the next one gets its turn.
        if (!m_scan.programmes.empty() || !ts::hasPayload(p))
            return;
        const auto section = sectionOf(p);
        if (!section)
            return;
        // The count is taken with the room in the packet, so it limits which entries the loop
        // below may read.
        const uint32_t entries = ts::patEntryCount(section->bytes, section->room);
        for (uint32_t i = 0; i < entries; ++i) {
            const ts::PatEntry entry = ts::patEntry(section->bytes, i);
            Programme programme;
            programme.programNumber = entry.programNumber;
            programme.pmtPid = entry.pid;
            m_scan.programmes.push_back(programme);
        }
        // Stays unset when the PAT names no programme to follow; playbackWarnings then reports
        // that no PMT is learned.
        if (const auto followed = ts::followedPmtPid(section->bytes, section->room))
            m_scan.pmtPid = *followed;
    }

    // The first section start on each programme's PMT PID, as the plug-in takes it.
    void pmt(const uint8_t* p, uint32_t pid)
    {
        // Several programmes may name the same PMT PID, so the loop does not stop at the first
        // match. A packet without a readable section leaves pmtFound false, and the next section
        // start is tried.
        for (auto& programme : m_scan.programmes)
            if (programme.programNumber != 0 && programme.pmtPid == pid && !programme.pmtFound)
                readPmt(p, programme);
    }

    // Follows two things at once: the clock of this PID on its own, and the play clock made of the
    // PCRs of all PIDs in file order.
    void pcr(uint32_t pid, uint64_t base, bool flagged, uint64_t fileOffset)
    {
        // The map creates an empty track at the first PCR of a PID; its count of 0 then skips the
        // step, as there is nothing to compare with.
        PcrTrack& track = m_tracks[pid];
        if (track.count > 0) {
            const int64_t step = signedStep(track.last, base);
            // The sign is tested first because the cast would turn a negative step into a huge
            // number. From 1000 ms, a PCR of 1040 ms is an interval of 40 ms, while 5000 ms or 900
            // ms is a jump.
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
        // Also updated after a jump, so one break in the clock counts once and the PCRs that
        // follow are regular again.
        track.last = base;
        // Kept even before the first PAT, unlike m_latestPcr, so that the first PAT can already be
        // timed.
        m_latestAnyPcr = base;
        // From the first PAT on, every PCR in turn becomes the play time: each
        // block is cut right after the PCR that times it.
        if (m_scan.firstPatOffset) {
            if (m_latestPcr) {
                const int64_t step = signedStep(*m_latestPcr, base);
                // Regular means from 100 ms back to 1000 ms ahead. If one PID gives 10000 ms and
                // the next PCR, on another PID, gives 9960 ms, the step of -40 ms is plain
                // interleaving; 9800 ms would be recorded as a jump.
                const bool regular =
                    step >= -int64_t(kInterleaveToleranceTicks) && (step < 0 || uint64_t(step) <= kMaxRegularStepTicks);
                // The offset is that of the packet with the new PCR, and the step keeps its sign:
                // jumpWarning sorts the jumps by it.
                if (!regular)
                    m_scan.clockJumps.push_back({fileOffset, m_latestPcrPid, pid, ticksToMs(double(step)), flagged});
            }
            // A provisional value: scanStream clears it and lets modelOpen set it from the
            // plug-in's own search.
            if (!m_scan.firstPcrAfterPat)
                m_scan.firstPcrAfterPat = base;
            m_latestPcr = base;
            m_latestPcrPid = pid;
        }
    }

    StreamScan& m_scan;
    // Ordered by PID, which gives the reports a fixed order for PIDs with equal counts.
    std::map<uint32_t, PcrTrack> m_tracks;
    // The play clock: the last PCR on any PID since the first PAT. m_latestPcrPid has a meaning
    // only while this is set.
    std::optional<uint64_t> m_latestPcr;
    uint32_t m_latestPcrPid = 0;
    std::optional<uint64_t> m_latestAnyPcr;
    // Empty until a PAT has come after some PCR.
    std::optional<uint64_t> m_pcrAtPreviousPat;
    uint64_t m_patIntervals = 0;
    uint64_t m_patIntervalTicks = 0;
    uint64_t m_maxPatGapTicks = 0;
};

// Reads byte ranges of the file; a short read at the end gives fewer bytes.
class FileBytes
{
public:
    // Keeps a reference to the stream, which must stay open as long as this object is used. The
    // size is fixed here, so bytes appended to the file later are not read.
    FileBytes(std::ifstream& in, uint64_t size) : m_in(in), m_size(size) {}

    uint64_t size() const { return m_size; }

    // Returns a reference to the one shared buffer, valid until the next read. Callers that need
    // the bytes for longer copy the vector.
    const std::vector<uint8_t>& read(uint64_t offset, uint64_t length)
    {
        // Testing the offset first keeps the subtraction from wrapping below zero; a position at
        // or past the end gives an empty result.
        const uint64_t available = offset < m_size ? std::min(length, m_size - offset) : 0;
        m_buffer.resize(available);
        // An earlier read that came up short leaves error flags on the stream, and with the fail
        // flag set the seek and the read would both fail.
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        m_in.read(reinterpret_cast<char*>(m_buffer.data()), static_cast<std::streamsize>(available));
        // Cut to what really arrived, so callers detect a failed or short read by comparing sizes.
        m_buffer.resize(static_cast<size_t>(std::max<std::streamsize>(m_in.gcount(), 0)));
        return m_buffer;
    }

private:
    std::ifstream& m_in;
    uint64_t m_size;
    std::vector<uint8_t> m_buffer;
};

// The first sync triple among the first (length - 564) offsets, as the
// plug-in's synchronizer looks for one.
std::optional<uint32_t> syncTriple(const uint8_t* bytes, uint64_t length)
{
    // Adding the span to k, instead of subtracting it from length, keeps a short buffer from
    // wrapping. With the span of 564, a buffer of 564 bytes offers no offset at all and one of 565
    // bytes offers offset 0.
    for (uint64_t k = 0; k + kSyncTripleSpan < length; ++k)
        if (bytes[k] == kSyncByte && bytes[k + kPacketSize] == kSyncByte && bytes[k + 2 * kPacketSize] == kSyncByte)
            return static_cast<uint32_t>(k);
    return std::nullopt;
}

bool blockSynced(const std::vector<uint8_t>& block)
{
    return ts::allPacketsSynced(block.data(), static_cast<uint32_t>(block.size()));
}

// Tells why a walk ended. walkBackward does not return kNoSync: when it finds no triple it either
// goes on further back or reports the start of the file.
enum class WalkEnd
{
    kFound,
    kEndOfFile,  // or, backwards, the start of the file
    kNoSync,     // 9400 bytes without a sync triple
    kLimit,      // more than the plug-in's search limit of blocks examined
};

// The plug-in's forward reads: blocks of five packets from a position,
// resynchronising on a sync triple in the 9400 bytes after a damaged block.
// examine gets each block and its offset and says whether the search is over.
WalkEnd walkForward(FileBytes& file, uint64_t& position,
                    const std::function<bool(const std::vector<uint8_t>&, uint64_t)>& examine)
{
    // Counts the bytes of blocks in sync; damaged bytes that are skipped do not use up the limit.
    uint64_t examined = 0;
    for (;;) {
        // A copy, because the region read below and any read made by examine reuse the shared
        // buffer.
        const std::vector<uint8_t> block = file.read(position, kBlockSize);
        if (block.size() < kPacketSize)
            return WalkEnd::kEndOfFile;
        // Moved past the block before it is examined, so on return position is where the search
        // stopped, which modelOpen reports as the failure offset.
        position += block.size();
        if (blockSynced(block)) {
            if (examine(block, position - block.size()))
                return WalkEnd::kFound;
            examined += block.size();
            // Tested after examine, so a hit in the block that passes the limit still counts as
            // found.
            if (examined > uint64_t(ts::kSearchLimit))
                return WalkEnd::kLimit;
            continue;
        }
        // The search starts after the damaged block, so good packets inside that block are not
        // examined.
        const std::vector<uint8_t>& region = file.read(position, kRegionSize);
        if (region.empty())
            return WalkEnd::kEndOfFile;
        const auto triple = syncTriple(region.data(), region.size());
        if (!triple) {
            position += region.size();
            // A region cut short by the end of the file is reported as the end; only a full region
            // without a triple counts as lost sync.
            return region.size() < kRegionSize ? WalkEnd::kEndOfFile : WalkEnd::kNoSync;
        }
        // The next block begins on the triple. After a damaged block at 0, position is 940; a
        // triple 30 bytes into the region makes the next block start at 970.
        position += *triple;
    }
}

// The plug-in's backward reads from a position: the block that ends there or,
// when it is damaged, the block that ends at the nearest sync triple before it.
WalkEnd walkBackward(FileBytes& file, uint64_t position,
                     const std::function<bool(const std::vector<uint8_t>&, uint64_t)>& examine)
{
    uint64_t examined = 0;
    for (;;) {
        if (position < kPacketSize)
            return WalkEnd::kEndOfFile;
        // Near the start of the file the block shrinks to the bytes that are left, so the
        // subtraction below cannot go under zero.
        const uint64_t length = std::min<uint64_t>(position, kBlockSize);
        position -= length;
        const std::vector<uint8_t> block = file.read(position, length);
        if (block.size() < length)
            return WalkEnd::kEndOfFile;
        if (blockSynced(block)) {
            if (examine(block, position))
                return WalkEnd::kFound;
            examined += block.size();
            if (examined > uint64_t(ts::kSearchLimit))
                return WalkEnd::kLimit;
            continue;
        }
        const uint64_t damagedStart = position;
        // With no more than one block before the damage, the search ends here as if the start had
        // been reached.
        if (damagedStart <= kBlockSize)
            return WalkEnd::kEndOfFile;
        const uint64_t regionLength = std::min<uint64_t>(damagedStart, kRegionSize);
        const std::vector<uint8_t> region = file.read(damagedStart - regionLength, regionLength);
        std::optional<uint64_t> resumeAt;
        // Steps back one packet at a time, with a window of 940 bytes that starts 188 * j before
        // the damage. Starting at j = 5 keeps the window inside the region, and the smallest j
        // with a triple gives the one nearest to the damage.
        for (uint64_t j = 5; j < regionLength / kPacketSize && !resumeAt; ++j)
            if (const auto k = syncTriple(region.data() + regionLength - kPacketSize * j, kBlockSize))
                resumeAt = damagedStart - kPacketSize * j + *k;
        if (!resumeAt && regionLength < kRegionSize)
            return WalkEnd::kEndOfFile;
        // Without a triple in a full region, the walk goes on with the block that ends where the
        // damaged one began. Either way position gets smaller, so the loop comes to an end.
        position = resumeAt.value_or(damagedStart);
    }
}

// Runs the plug-in's three opening searches: the first PAT, the first PCR from
// it, and the PCR of the last block that holds one.
void modelOpen(FileBytes& file, StreamScan& scan)
{
    if (file.size() == 0) {
        scan.openFailure = OpenFailure::kEmpty;
        return;
    }
    uint64_t position = 0;
    std::optional<uint64_t> patAt;
    // The lambda gets the block's file offset and adds the packet's offset within the block, so
    // patAt is a position in the file.
    WalkEnd end = walkForward(file, position, [&](const std::vector<uint8_t>& block, uint64_t at) {
        if (const auto off = ts::firstPatPacket(block.data(), int64_t(block.size())))
            patAt = at + *off;
        return patAt.has_value();
    });
    if (!patAt) {
        // Reaching the end of the file and passing the search limit both give kNoPat here;
        // openSearchLimitPassed tells them apart for whyNotUsable.
        scan.openFailure = end == WalkEnd::kNoSync ? OpenFailure::kNoSyncBeforePat : OpenFailure::kNoPat;
        scan.openFailureOffset = position;
        scan.openSearchLimitPassed = end == WalkEnd::kLimit;
        return;
    }
    // Starts again on the PAT packet itself, not after its block, so a PCR in that packet or right
    // behind it is found and the blocks are cut from there.
    position = *patAt;
    std::optional<uint64_t> beginPcr;
    end = walkForward(file, position, [&](const std::vector<uint8_t>& block, uint64_t) {
        if (const auto off = ts::firstPcrPacket(block.data(), int64_t(block.size())))
            beginPcr = uint64_t(ts::pcrBase(block.data() + *off));
        return beginPcr.has_value();
    });
    if (!beginPcr) {
        scan.openFailure = end == WalkEnd::kNoSync ? OpenFailure::kNoSyncBeforePcr : OpenFailure::kNoPcrAfterPat;
        scan.openFailureOffset = position;
        scan.openSearchLimitPassed = end == WalkEnd::kLimit;
        return;
    }
    scan.firstPcrAfterPat = beginPcr;
    std::optional<uint64_t> endPcr;
    // Each block is still searched from its front, so the end time is the first PCR of the last
    // block that holds one, even if another follows in the same block.
    end = walkBackward(file, file.size(), [&](const std::vector<uint8_t>& block, uint64_t) {
        if (const auto off = ts::firstPcrPacket(block.data(), int64_t(block.size())))
            endPcr = uint64_t(ts::pcrBase(block.data() + *off));
        return endPcr.has_value();
    });
    if (!endPcr) {
        scan.openFailure = OpenFailure::kNoPcrNearEnd;
        scan.openSearchLimitPassed = end == WalkEnd::kLimit;
        return;
    }
    // Set only when all three searches succeed, so its presence means that the file has both a
    // begin and an end time.
    scan.lastPcr = endPcr;
}

std::optional<size_t> nextSyncTriple(const std::vector<uint8_t>& buf, size_t from)
{
    // Keeps the size from wrapping in the subtraction below when the caller asks beyond the last
    // byte.
    if (from >= buf.size())
        return std::nullopt;
    const auto k = syncTriple(buf.data() + from, buf.size() - from);
    // syncTriple counts from the start of the part it was given, so from is added to get back to
    // an offset in buf.
    return k ? std::optional<size_t>(from + *k) : std::nullopt;
}

// Calls visit(packet, offset in buf) for each 188-byte packet, resynchronising
// on a sync triple after damage; returns the end of the last packet visited.
template <typename Visit>
size_t forEachPacket(const std::vector<uint8_t>& buf, size_t start, Visit visit)
{
    size_t off = start;
    // Starts as start, so a buffer without any packet returns the position it was given.
    size_t end = start;
    while (off + kPacketSize <= buf.size()) {
        // In step, one sync byte is enough. After a mismatch a full triple is required, as a lone
        // byte of that value may well occur in the payload.
        if (buf[off] != kSyncByte) {
            const auto next = nextSyncTriple(buf, off + 1);
            // What follows the last good packet is then left out of the result, which lets
            // scanStream measure the trailing bytes.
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

// The first run of packets of one of the known sizes within the head.
Framing detectFraming(const std::vector<uint8_t>& head, uint64_t& firstSync)
{
    const std::pair<uint32_t, Framing> strides[] = {
        {188, Framing::kTs188}, {192, Framing::kM2ts192}, {204, Framing::kRs204}};
    for (const auto& [stride, framing] : strides) {
        // A head of 1000 bytes is checked with five packets at stride 188 but only four at 204.
        // One packet alone would prove nothing, so fewer than two skips the stride.
        const size_t packets = std::min<size_t>(kFramingPacketsChecked, head.size() / stride);
        if (packets < 2)
            continue;
        const size_t searched = std::min<size_t>(head.size(), kFramingSearchBytes);
        // The second condition keeps the sync byte of the last packet checked inside the buffer.
        for (size_t k = 0; k < searched && k + (packets - 1) * stride < head.size(); ++k) {
            bool synced = true;
            for (size_t i = 0; i < packets && synced; ++i)
                synced = head[k + i * stride] == kSyncByte;
            if (synced) {
                firstSync = k;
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

// Returns false with error set when the file cannot be opened or read in full. A file that is no
// usable stream still returns true, with the reason in scan.
bool scanStream(const std::string& path, StreamScan& scan, std::string& error)
{
    // Starts from the defaults, so results of an earlier scan in the same object cannot mix with
    // the new ones.
    scan = StreamScan{};
    struct stat info
    {
    };
    std::ifstream in;
    // The type is checked before opening: opening a FIFO, for instance, could block until a writer
    // appears.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": " + whyNotOpenable(path);
        return false;
    }
    scan.fileSize = static_cast<uint64_t>(info.st_size);
    // Up to 36 MiB the file is read in one piece. Above that the tail starts behind the head, so
    // no PAT is counted twice.
    scan.wholeFileScanned = scan.fileSize <= kHeadScanBytes + kTailScanBytes;
    FileBytes file(in, scan.fileSize);

    const uint64_t headLength = scan.wholeFileScanned ? scan.fileSize : kHeadScanBytes;
    const std::vector<uint8_t> head = file.read(0, headLength);
    if (head.size() != headLength) {
        error = path + ": reading failed";
        return false;
    }
    scan.framing = detectFraming(head, scan.firstSyncOffset);
    // Without 188-byte packets there is nothing for Scanner to parse; the framing itself is then
    // the reason that whyNotUsable gives.
    if (scan.framing != Framing::kTs188) {
        if (scan.fileSize == 0)
            scan.openFailure = OpenFailure::kEmpty;
        return true;
    }

    Scanner scanner(scan);
    // From the start: the plug-in reads a short run of packets before junk too.
    uint64_t lastPacketEnd = forEachPacket(head, 0, [&](const uint8_t* p, size_t off) {
        scanner.packet(p, off);
    });
    // The tail is not given to Scanner: the gap before it would look like a clock jump. So
    // intervals, jumps and PCR counts describe the head, and the PAT count covers head and tail
    // but not what lies between.
    if (!scan.wholeFileScanned) {
        const uint64_t tailStart = scan.fileSize - kTailScanBytes;
        const std::vector<uint8_t> tail = file.read(tailStart, kTailScanBytes);
        if (tail.size() != kTailScanBytes) {
            error = path + ": reading failed";
            return false;
        }
        // The tail starts at an arbitrary byte, hence the search for a triple before the first
        // packet. If there is none, lastPacketEnd stays where the head left it.
        if (const auto start = nextSyncTriple(tail, 0))
            lastPacketEnd = tailStart + forEachPacket(tail, *start, [&](const uint8_t* p, size_t) {
                                if (ts::pid(p) == kPatPid)
                                    ++scan.patCount;
                            });
    }
    scanner.finish();
    // Only a remainder shorter than a packet counts as trailing. In a file of 1000 bytes with five
    // packets it is 60; a longer remainder is damage, and trailingBytes keeps its default.
    if (scan.fileSize - lastPacketEnd < kPacketSize)
        scan.trailingBytes = scan.fileSize - lastPacketEnd;
    // The begin and end times are those the plug-in's searches find.
    scan.firstPcrAfterPat.reset();
    // If a search in modelOpen fails, the values it did not reach stay empty and spanSeconds gives
    // no result.
    scan.lastPcr.reset();
    modelOpen(file, scan);
    return true;
}

// Measures forward from begin to end, so an end PCR below the begin PCR is taken as a wrap of the
// 33-bit clock and not as a negative time.
std::optional<double> spanSeconds(const StreamScan& scan)
{
    if (!scan.firstPcrAfterPat || !scan.lastPcr)
        return std::nullopt;
    return double(pcrDistance(*scan.firstPcrAfterPat, *scan.lastPcr)) / (double(kPcrTicksPerMs) * 1000.0);
}

bool looksUsable(const StreamScan& scan)
{
    return scan.framing == Framing::kTs188 && scan.openFailure == OpenFailure::kNone;
}

// Meant for a scan that looksUsable rejects; for a usable one it falls through to the last
// sentence. The order of the tests matters, as several conditions can hold at once.
std::string whyNotUsable(const StreamScan& scan)
{
    // Tested before the framing, because an empty file also has Framing::kNone and would otherwise
    // be called no transport stream.
    if (scan.openFailure == OpenFailure::kEmpty)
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
    const std::string at = scan.openFailureOffset ? std::to_string(*scan.openFailureOffset) : std::string("?");
    // Comes before the switch because a passed limit shares its OpenFailure value with a search
    // that reached the end of the file, and the sentences there would name the wrong cause.
    if (scan.openSearchLimitPassed)
        return std::string(scan.openFailure == OpenFailure::kNoPat           ? "no PAT found"
                           : scan.openFailure == OpenFailure::kNoPcrAfterPat ? "no PCR after the first PAT"
                                                                             : "no PCR near the end") +
               ": the plug-in's search gives up after 188,000,000 bytes of packets without one";
    switch (scan.openFailure) {
    case OpenFailure::kNoPat:
        return "no PAT found: a 188-byte transport stream without a PAT (no packet of PID 0) that the plug-in's "
               "search reaches before the end of the file";
    case OpenFailure::kNoSyncBeforePat:
        return "no PAT found: the plug-in's PAT search stops at offset " + at +
               ", after 9400 bytes without three sync bytes 188 apart";
    case OpenFailure::kNoPcrAfterPat:
        return "no PCR after the first PAT: a transport stream without a PCR after its first PAT, so it has no "
               "begin time";
    case OpenFailure::kNoSyncBeforePcr:
        return "no PCR after the first PAT: the plug-in's PCR search stops at offset " + at +
               ", after 9400 bytes without three sync bytes 188 apart";
    case OpenFailure::kNoPcrNearEnd:
        return "no PCR near the end: the plug-in's backward search from the end of the file reaches its start "
               "without a PCR, so it has no end time";
    case OpenFailure::kEmpty:
    case OpenFailure::kNone:
        break;
    }
    return "a transport stream that the plug-in opens";
}

namespace {

// An unset pid matches nothing and gives null, so callers can pass an optional straight through.
// The pointer goes into scan.pcrPids and is valid as long as that vector is unchanged.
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
std::string totalTimeNote(const StreamScan& scan)
{
    const auto span = spanSeconds(scan);
    if (!span || scan.pcrPids.empty())
        return "";
    // The first entry is the PID with the most PCRs, taken as the main clock. If its regular steps
    // add up to 60 s but end minus begin is 160 s, a jump of 100 s lies between; a jump that is
    // undone later leaves both within the 1 s allowed.
    const double regularSeconds = scan.pcrPids.front().regularSpanMs / 1000.0;
    if (std::fabs(*span - regularSeconds) <= 1.0)
        return "; the total time (" + seconds(*span * 1000) + ") still holds, the clock comes back";
    return "; the total time (" + seconds(*span * 1000) +
           ", end PCR minus begin PCR) does not measure the recording, whose clock runs about " +
           seconds(regularSeconds * 1000);
}

// What the user sees of the steps of the play clock in one direction.
std::string jumpWarning(const StreamScan& scan, bool backwards)
{
    const std::vector<ClockJump>& jumps = scan.clockJumps;
    std::vector<const ClockJump*> chosen;
    for (const auto& jump : jumps)
        if ((jump.stepMs < 0) == backwards)
            chosen.push_back(&jump);
    if (chosen.empty())
        return "";
    double largest = 0;
    size_t flagged = 0;
    // Both can be true at the same time: jumps on either side of the re-anchor limit have
    // different effects, and each kind present adds its own remark.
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
    return text + totalTimeNote(scan);
}

}  // namespace

std::vector<std::string> playbackWarnings(const StreamScan& scan)
{
    std::vector<std::string> warnings;
    // An unusable file gets its reason as the single warning, because the checks below assume that
    // the opening searches succeeded.
    if (!looksUsable(scan)) {
        warnings.push_back(whyNotUsable(scan));
        return warnings;
    }
    // The three cases build on each other, so at most one is reported: no PMT known, then PMT not
    // found, then no video stream in it.
    if (!scan.pmtPid)
        warnings.push_back("the first PAT names no programme other than program 0: the plug-in learns no PMT and "
                           "no video PID; frame steps and key-frame modes never end by themselves");
    else if (!scan.pmtFound)
        warnings.push_back("the PMT of the programme the plug-in follows (PID " + hexPid(*scan.pmtPid) +
                           ") is not in the file: it learns no video PID; frame steps and key-frame modes never end "
                           "by themselves");
    else if (!scan.videoPid)
        warnings.push_back("no video stream of a type the plug-in knows (MPEG-1/2, MPEG-4 Visual, H.264) in the PMT "
                           "it reads: frame steps and key-frame modes never end by themselves");
    if (scan.videoPid && pcrOnPid(scan, scan.videoPid) == nullptr)
        warnings.push_back("the PCR is not carried on the video PID " + hexPid(*scan.videoPid) +
                           (scan.pcrPids.empty() ? std::string() : " (it is on " + pidList(scan.pcrPids) + ")") +
                           ": frame steps and one-frame output do not stop after a frame but run on to the end of "
                           "the file");
    if (scan.patCount == 1)
        warnings.push_back("a single PAT, at offset " + std::to_string(scan.firstPatOffset.value_or(0)) +
                           ": the file has one key position, so every seek lands there and trick play cannot move");
    else if (scan.maxPatGapMs && *scan.maxPatGapMs > kSparsePatGapMs)
        warnings.push_back("PATs (the key positions) up to " + seconds(*scan.maxPatGapMs) +
                           " apart: seeks land up to that much late, and trick play moves in steps that long");
    // Backward play outputs a frame from a PAT until the video PCR has changed
    // twice; when that runs past the next PAT, the move back returns to the same PAT.
    const PcrPid* videoPcr = pcrOnPid(scan, scan.videoPid);
    // Two intervals are compared because the output runs until the PCR has changed twice. With
    // PATs every 60 ms and video PCRs up to 40 ms apart, 60 is below 80 and the warning is given;
    // PATs every 500 ms pass.
    if (scan.patIntervalMs && videoPcr != nullptr && *scan.patIntervalMs < 2 * videoPcr->maxIntervalMs)
        warnings.push_back("PATs every " + oneDecimal(*scan.patIntervalMs) + " ms, closer than two video PCRs (" +
                           oneDecimal(2 * videoPcr->maxIntervalMs) +
                           " ms): backward play by key frames cannot move back past them");
    const auto span = spanSeconds(scan);
    // With unrelated clocks the separate jump warnings are left out, as most of their figures
    // would only measure the distance between the clocks.
    if (scan.mixedClocks) {
        // The list cannot be empty here: mixedClocks needs a jump between PCRs of two different
        // PIDs.
        const PcrPid& main = scan.pcrPids.front();
        warnings.push_back("PCRs of " + std::to_string(scan.pcrPids.size()) + " PIDs (" + pidList(scan.pcrPids) +
                           ") on unrelated clocks: the plug-in times each block by its first PCR, whatever its "
                           "programme, so the play time jumps between the clocks and the total time (" +
                           seconds(span.value_or(0) * 1000) + ") and the pacing mean nothing; the PCRs of PID " +
                           hexPid(main.pid) + " alone cover " + seconds(main.regularSpanMs));
    } else {
        for (const bool backwards : {true, false})
            if (const std::string text = jumpWarning(scan, backwards); !text.empty())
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

std::string probeReport(const std::string& path, const StreamScan& scan)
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

    // For other framings the tables were never read, so the report goes straight to the warnings,
    // which hold the reason.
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
            // The program number is compared as well as the PID, so that of two programmes sharing
            // a PMT PID only the one chosen in Scanner::finish is marked.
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
            // A mean of 0 stands for no measured interval, as with a single PCR, and is not
            // printed.
            if (p.meanIntervalMs > 0)
                out << ", every " << oneDecimal(p.meanIntervalMs) << " ms (at most " << oneDecimal(p.maxIntervalMs)
                    << " ms)";
            if (p.jumps > 0)
                out << ", " << p.jumps << (p.jumps == 1 ? " jump" : " jumps");
            // The limit named in the text is kHeadScanBytes; change both together.
            out << (scan.wholeFileScanned ? "" : " in the first 32 MiB") << "\n";
        }
        const auto span = spanSeconds(scan);
        out << "time span   " << (span ? oneDecimal(*span) + " s" : "unknown") << "\n";
    }
    for (const auto& warning : playbackWarnings(scan))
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

// Writes an unset value as null, so the key is present in the output whether or not the value is
// known.
template <typename T>
nlohmann::json optionalJson(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Gives the data of probeReport in a form for programs. Keys do not depend on the outcome: what is
// unknown becomes null or an empty list. The suffix of a key, _ms or _s, names its unit.
nlohmann::json probeJson(const std::string& path, const StreamScan& scan)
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
    const auto span = spanSeconds(scan);
    const bool usable = looksUsable(scan);
    // For an unusable file the reason stands in why_not_usable and warnings stays empty, as
    // playbackWarnings would only repeat it. The time span is rounded to tenths, so 12.34 s
    // becomes 12.3.
    return {{"file", path},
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
            {"begin_pcr", optionalJson(scan.firstPcrAfterPat)},
            {"end_pcr", optionalJson(scan.lastPcr)},
            {"time_span_s", span ? nlohmann::json(std::round(*span * 10) / 10) : nlohmann::json()},
            {"usable", usable},
            {"why_not_usable", usable ? nlohmann::json() : nlohmann::json(whyNotUsable(scan))},
            {"warnings", usable ? playbackWarnings(scan) : std::vector<std::string>{}}};
}

// Looks at the path again to find the reason, so it describes the state at the time of this call.
// The tests go from the path itself to the file's type and rights.
std::string whyNotOpenable(const std::string& path)
{
    struct stat info
    {
    };
    // errno is read right after the failed stat, before another call can change it.
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return "no such file";
        if (errno == EACCES)
            return "permission denied on a directory of the path";
        if (errno == ENOTDIR)
            return "a part of the path is not a directory";
        // Other causes get the system's own wording.
        return std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode))
        return "is a directory, not a recording";
    // Asked before the test for a regular file, so an unreadable device is reported as a matter of
    // permission.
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
        // The buffer is local, but the return type is std::string, so the text is copied out. A
        // type of 0x42 gives "type 0x42".
        char text[16];
        std::snprintf(text, sizeof text, "type 0x%02X", streamType);
        return text;
    }
    }
}

// Gives the PCR base of the first packet in the block that has one, or nothing if there is none. A
// PCR of 0 is a valid result, so callers must test the optional and not the number.
std::optional<uint64_t> firstPcrInBlock(const uint8_t* data, uint32_t length)
{
    const auto pcrAt = ts::firstPcrPacket(data, length);
    if (!pcrAt)
        return std::nullopt;
    return uint64_t(ts::pcrBase(data + *pcrAt));
}

}  // namespace host
