#include "ts_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ts_units.h"

namespace host {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint32_t kPatPid = 0x0000;
constexpr uint32_t kNullPid = 0x1FFF;
// A larger step between two PCRs of a PID is a discontinuity, not an interval.
constexpr uint64_t kMaxPcrIntervalTicks = 10 * 90000;
// Enough for the tables and thousands of PCRs; the tail gives the end time.
constexpr uint64_t kHeadScanBytes = 32ull << 20;
constexpr uint64_t kTailScanBytes = 4ull << 20;
constexpr int kFramingPacketsChecked = 8;

// Field readers for one 188-byte packet.
uint32_t pidOf(const uint8_t* p)
{
    return (uint32_t(p[1] & 0x1F) << 8) | p[2];
}
bool payloadUnitStart(const uint8_t* p)
{
    return (p[1] & 0x40) != 0;
}
bool hasAdaptationField(const uint8_t* p)
{
    return (p[3] & 0x20) != 0;
}
bool hasPayload(const uint8_t* p)
{
    return (p[3] & 0x10) != 0;
}
bool hasPcr(const uint8_t* p)
{
    return hasAdaptationField(p) && p[4] >= 7 && (p[5] & 0x10) != 0;
}
uint64_t pcrBase(const uint8_t* p)
{
    return (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (uint64_t(p[10]) >> 7);
}
uint32_t length12(const uint8_t* p)
{
    return (uint32_t(p[0] & 0x0F) << 8) | p[1];
}
uint32_t pid13(const uint8_t* p)
{
    return (uint32_t(p[0] & 0x1F) << 8) | p[1];
}

// Offset of the section's table_id in a packet that starts a section; nothing
// when the adaptation field or the pointer_field leave no room.
std::optional<uint32_t> sectionStart(const uint8_t* p)
{
    if (!hasPayload(p) || !payloadUnitStart(p))
        return std::nullopt;
    uint32_t offset = 4;
    if (hasAdaptationField(p))
        offset += 1 + p[4];
    if (offset >= kPacketSize)
        return std::nullopt;
    offset += 1 + p[offset];
    return offset < kPacketSize ? std::optional<uint32_t>(offset) : std::nullopt;
}

// The stream types that the plug-in learns as video.
bool isPluginVideoType(uint32_t streamType)
{
    return streamType == 0x01 || streamType == 0x02 || streamType == 0x10 || streamType == 0x1B || streamType == 0x90;
}

struct PcrTrack
{
    uint64_t count = 0;
    uint64_t last = 0;
    uint64_t intervals = 0;
    uint64_t intervalTicks = 0;
    uint64_t maxIntervalTicks = 0;
};

class Scanner
{
public:
    explicit Scanner(StreamScan& scan) : m_scan(scan) {}

    void packet(const uint8_t* p, uint64_t fileOffset)
    {
        const uint32_t pid = pidOf(p);
        if (pid == kPatPid)
            pat(p, fileOffset);
        else if (m_scan.pmtPid && pid == *m_scan.pmtPid && pid != kPatPid && !m_scan.pmtFound)
            pmt(p);
        if (pid != kNullPid && hasPcr(p))
            pcr(pid, pcrBase(p));
    }

    void finish()
    {
        if (m_patIntervals > 0)
            m_scan.patIntervalMs = double(m_patIntervalTicks) / double(m_patIntervals) / double(kPcrTicksPerMs);
        for (const auto& [pid, track] : m_tracks) {
            PcrPid entry;
            entry.pid = pid;
            entry.count = track.count;
            if (track.intervals > 0) {
                entry.meanIntervalMs = double(track.intervalTicks) / double(track.intervals) / double(kPcrTicksPerMs);
                entry.maxIntervalMs = double(track.maxIntervalTicks) / double(kPcrTicksPerMs);
            }
            m_scan.pcrPids.push_back(entry);
        }
        std::stable_sort(m_scan.pcrPids.begin(), m_scan.pcrPids.end(), [](const PcrPid& a, const PcrPid& b) {
            return a.count > b.count;
        });
    }

private:
    // Times each PAT by the latest PCR before it; the first one also names the PMT.
    void pat(const uint8_t* p, uint64_t fileOffset)
    {
        if (m_latestPcr && m_pcrAtPreviousPat) {
            const uint64_t step = pcrDistance(*m_pcrAtPreviousPat, *m_latestPcr);
            if (step <= kMaxPcrIntervalTicks) {
                ++m_patIntervals;
                m_patIntervalTicks += step;
            }
        }
        m_pcrAtPreviousPat = m_latestPcr;
        if (m_scan.firstPatOffset)
            return;
        m_scan.firstPatOffset = fileOffset;
        const auto s = sectionStart(p);
        if (s && *s + 12 <= kPacketSize) {
            m_scan.firstProgramNumber = (uint32_t(p[*s + 8]) << 8) | p[*s + 9];
            m_scan.pmtPid = pid13(p + *s + 10);
        }
    }

    void pmt(const uint8_t* p)
    {
        const auto s = sectionStart(p);
        if (!s || *s + 12 > kPacketSize || p[*s] != 0x02)
            return;
        m_scan.pmtFound = true;
        m_scan.pmtPcrPid = pid13(p + *s + 8);
        // Entries end before the CRC, and never past the packet.
        const uint32_t sectionEnd = std::min<uint32_t>(*s + 3 + length12(p + *s + 1) - 4, kPacketSize);
        for (uint32_t e = *s + 12 + length12(p + *s + 10); e + 5 <= sectionEnd; e += 5 + length12(p + e + 3)) {
            ElementaryStream stream{pid13(p + e + 1), p[e]};
            m_scan.streams.push_back(stream);
            if (isPluginVideoType(stream.streamType))
                m_scan.videoPid = stream.pid;
        }
    }

    void pcr(uint32_t pid, uint64_t base)
    {
        PcrTrack& track = m_tracks[pid];
        if (track.count > 0) {
            const uint64_t step = pcrDistance(track.last, base);
            if (step <= kMaxPcrIntervalTicks) {
                ++track.intervals;
                track.intervalTicks += step;
                track.maxIntervalTicks = std::max(track.maxIntervalTicks, step);
            }
        }
        ++track.count;
        track.last = base;
        m_latestPcr = base;
        if (m_scan.firstPatOffset && !m_scan.firstPcrAfterPat)
            m_scan.firstPcrAfterPat = base;
        m_scan.lastPcr = base;
    }

    StreamScan& m_scan;
    std::map<uint32_t, PcrTrack> m_tracks;
    std::optional<uint64_t> m_latestPcr;
    std::optional<uint64_t> m_pcrAtPreviousPat;
    uint64_t m_patIntervals = 0;
    uint64_t m_patIntervalTicks = 0;
};

bool syncTripleAt(const std::vector<uint8_t>& buf, size_t k)
{
    return k + 2 * kPacketSize < buf.size() && buf[k] == kSyncByte && buf[k + kPacketSize] == kSyncByte &&
           buf[k + 2 * kPacketSize] == kSyncByte;
}

std::optional<size_t> nextSyncTriple(const std::vector<uint8_t>& buf, size_t from)
{
    for (size_t k = from; k + 2 * kPacketSize < buf.size(); ++k)
        if (syncTripleAt(buf, k))
            return k;
    return std::nullopt;
}

// Calls visit(packet, offset in buf) for each 188-byte packet, resynchronising
// on a sync triple after damage.
template <typename Visit>
void forEachPacket(const std::vector<uint8_t>& buf, size_t start, Visit visit)
{
    size_t off = start;
    while (off + kPacketSize <= buf.size()) {
        if (buf[off] != kSyncByte) {
            const auto next = nextSyncTriple(buf, off + 1);
            if (!next)
                return;
            off = *next;
        }
        visit(buf.data() + off, off);
        off += kPacketSize;
    }
}

Framing detectFraming(const std::vector<uint8_t>& head, uint64_t& firstSync)
{
    const std::pair<uint32_t, Framing> strides[] = {
        {188, Framing::kTs188}, {192, Framing::kM2ts192}, {204, Framing::kRs204}};
    for (const auto& [stride, framing] : strides) {
        const size_t packets = std::min<size_t>(kFramingPacketsChecked, head.size() / stride);
        if (packets < 2)
            continue;
        for (size_t k = 0; k < stride && k + (packets - 1) * stride < head.size(); ++k) {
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

bool readRange(std::ifstream& in, uint64_t offset, uint64_t length, std::vector<uint8_t>& buf)
{
    buf.resize(length);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(length));
    buf.resize(static_cast<size_t>(in.gcount()));
    return buf.size() == length;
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

    std::vector<uint8_t> head;
    const uint64_t headLength = scan.wholeFileScanned ? scan.fileSize : kHeadScanBytes;
    if (!readRange(in, 0, headLength, head)) {
        error = path + ": reading failed";
        return false;
    }
    scan.framing = detectFraming(head, scan.firstSyncOffset);
    if (scan.framing != Framing::kTs188)
        return true;

    Scanner scanner(scan);
    forEachPacket(head, scan.firstSyncOffset, [&](const uint8_t* p, size_t off) {
        scanner.packet(p, off);
    });
    scanner.finish();

    if (!scan.wholeFileScanned) {
        std::vector<uint8_t> tail;
        const uint64_t tailStart = scan.fileSize - kTailScanBytes;
        if (!readRange(in, tailStart, kTailScanBytes, tail)) {
            error = path + ": reading failed";
            return false;
        }
        if (const auto start = nextSyncTriple(tail, 0))
            forEachPacket(tail, *start, [&](const uint8_t* p, size_t) {
                if (hasPcr(p) && pidOf(p) != kNullPid)
                    scan.lastPcr = pcrBase(p);
            });
    }
    return true;
}

std::optional<double> spanSeconds(const StreamScan& scan)
{
    if (!scan.firstPcrAfterPat || !scan.lastPcr)
        return std::nullopt;
    return double(pcrDistance(*scan.firstPcrAfterPat, *scan.lastPcr)) / (double(kPcrTicksPerMs) * 1000.0);
}

bool looksUsable(const StreamScan& scan)
{
    return scan.framing == Framing::kTs188 && scan.firstPatOffset && scan.firstPcrAfterPat;
}

std::string whyNotUsable(const StreamScan& scan)
{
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
    if (!scan.firstPatOffset)
        return "a 188-byte transport stream without a PAT (no packet of PID 0)";
    if (!scan.firstPcrAfterPat)
        return "a transport stream without a PCR after its first PAT, so it has no play time";
    return "a transport stream whose begin or end time the plug-in could not find";
}

std::vector<std::string> playbackWarnings(const StreamScan& scan)
{
    std::vector<std::string> warnings;
    if (!looksUsable(scan)) {
        warnings.push_back(whyNotUsable(scan));
        return warnings;
    }
    if (scan.firstProgramNumber && *scan.firstProgramNumber == 0)
        warnings.push_back("the PAT lists program 0 (the network PID) first: the plug-in takes that PID for the "
                           "PMT and learns no video PID");
    else if (!scan.videoPid)
        warnings.push_back("no video stream of a type the plug-in knows (MPEG-1/2, MPEG-4 Visual, H.264): frame "
                           "steps and key-frame modes never end by themselves");
    if (scan.videoPid && std::none_of(scan.pcrPids.begin(), scan.pcrPids.end(), [&](const PcrPid& p) {
            return p.pid == *scan.videoPid;
        }))
        warnings.push_back("the PCR is not carried on the video PID " + hexPid(*scan.videoPid) +
                           ": frame steps and key-frame modes never end by themselves");
    // Backward play outputs a frame from a PAT until the video PCR has changed
    // twice; when that runs past the next PAT, the move back returns to the same PAT.
    const auto videoPcr = std::find_if(scan.pcrPids.begin(), scan.pcrPids.end(), [&](const PcrPid& p) {
        return scan.videoPid && p.pid == *scan.videoPid;
    });
    if (scan.patIntervalMs && videoPcr != scan.pcrPids.end() && *scan.patIntervalMs < 2 * videoPcr->maxIntervalMs)
        warnings.push_back("PATs every " + oneDecimal(*scan.patIntervalMs) + " ms, closer than two video PCRs (" +
                           oneDecimal(2 * videoPcr->maxIntervalMs) +
                           " ms): backward play by key frames cannot move back past them");
    if (scan.pcrPids.size() > 1)
        warnings.push_back("PCRs on " + std::to_string(scan.pcrPids.size()) +
                           " PIDs: the plug-in paces by whichever comes first in each block");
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

    if (scan.framing == Framing::kTs188) {
        if (scan.firstPatOffset) {
            out << "first PAT   offset " << *scan.firstPatOffset << " (packet " << *scan.firstPatOffset / kPacketSize
                << ")";
            if (scan.firstProgramNumber && scan.pmtPid)
                out << ", first program " << *scan.firstProgramNumber << ", PMT PID " << hexPid(*scan.pmtPid);
            if (scan.patIntervalMs)
                out << ", every " << oneDecimal(*scan.patIntervalMs) << " ms";
            out << "\n";
        } else {
            out << "first PAT   none\n";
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
            if (p.count > 1)
                out << ", every " << oneDecimal(p.meanIntervalMs) << " ms (at most " << oneDecimal(p.maxIntervalMs)
                    << " ms)";
            out << (scan.wholeFileScanned ? "" : " in the first 32 MiB") << "\n";
        }
        const auto span = spanSeconds(scan);
        out << "time span   " << (span ? oneDecimal(*span) + " s" : "unknown") << "\n";
    }
    for (const auto& warning : playbackWarnings(scan))
        out << "warning: " << warning << "\n";
    return out.str();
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
    for (uint32_t off = 0; off + kPacketSize <= length; off += kPacketSize)
        if (hasPcr(data + off))
            return pcrBase(data + off);
    return std::nullopt;
}

}  // namespace host
