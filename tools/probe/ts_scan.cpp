#include "ts_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_picture.h"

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
// Enough for the tables and thousands of PCRs; the tail gives the end time.
constexpr uint64_t kHeadScanBytes = 32ull << 20;
constexpr uint64_t kTailScanBytes = 4ull << 20;
constexpr int kFramingPacketsChecked = 8;
// Where a run of packets is looked for before a file is called no stream.
constexpr uint64_t kFramingSearchBytes = 1ull << 20;
// Packets in a row that make a run: the start of the first one is the first sync.
constexpr int kRunPackets = 3;
constexpr uint64_t kRunSpan = (kRunPackets - 1) * kPacketSize;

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

}  // namespace

// The random-access pictures of the followed video PID in the bytes from
// start on, as trick play tells them; nothing, with the reason, where it
// cannot tell any: then its key positions are the PATs.
void countKeyPictures(const std::vector<uint8_t>& bytes, size_t start, StreamScan& scan)
{
    if (!scan.videoPid) {
        scan.keyPositionsWhy = "no video stream";
        return;
    }
    uint32_t streamType = 0;
    for (const ElementaryStream& stream : scan.streams)
        if (stream.pid == *scan.videoPid)
            streamType = stream.streamType;
    const ts::VideoCodec codec = ts::videoCodecOf(streamType);
    if (codec == ts::VideoCodec::kUnknown) {
        scan.keyPositionsWhy = "pictures of " + streamTypeName(streamType) + " are not read";
        return;
    }
    uint64_t pictures = 0;
    bool scrambled = false;
    for (size_t off = start; off + kPacketSize <= bytes.size(); off += kPacketSize) {
        const uint8_t* p = bytes.data() + off;
        if (!ts::hasSyncByte(p) || ts::pid(p) != *scan.videoPid || !ts::payloadUnitStart(p))
            continue;
        scrambled = scrambled || ts::scrambled(p);
        pictures += ts::pictureStart(bytes.data(), int64_t(bytes.size()), uint32_t(off), codec) ==
                            ts::PictureStart::kRandomAccess
                        ? 1
                        : 0;
    }
    if (pictures > 0)
        scan.keyPictures = pictures;
    else
        scan.keyPositionsWhy = scrambled ? "the video is scrambled" : "no random-access picture found";
}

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
    // Trick play moves from the first PAT on.
    countKeyPictures(head, size_t(scan.firstPatOffset.value_or(scan.firstSyncOffset)), scan);
    if (scan.fileSize - lastPacketEnd < kPacketSize)
        scan.trailingBytes = scan.fileSize - lastPacketEnd;
    return true;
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
        return "HEVC video";
    case 0x33:
        return "VVC video (not known to the plug-in)";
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