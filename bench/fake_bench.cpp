// Figures of the plug-in's code on the test platform, where files of any size
// can be generated and every file call is seen: how a jump's cost grows with
// the file, how many PCRs it probes, and how many blocks a key-position move
// reads. Each subcommand prints one JSON object.
//
//   ts_bench_fake jumps FILE SIZE...   jumps in files of these sizes (bytes), made by looping FILE;
//                                      each jump's reads are then made again as plain pread(2)
//                                      calls on FILE at the same offsets within the loop, the
//                                      least they cost
//   ts_bench_fake moves FILE           blocks read by each key-position move
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "channel_driver.h"
#include "fake_platform.h"
#include "ts_packet.h"
#include "ts_srcfilter_test_view.h"
#include "ts_time.h"

namespace {

constexpr int kJumpSamples = 200;
constexpr int kMoveSamples = 100;
constexpr uint32_t kRandomSeed = 20261222;

// One VELT_read as the file saw it.
struct FileRead
{
    int64_t offset;
    uint32_t count;
    int32_t seeksBefore;  // VELT_llseek calls made until then
};

// A recording played over and over as one long file, each pass's PCRs moved on
// by the length of a pass so that the clock runs on without a jump.
class LoopedRecording
{
public:
    explicit LoopedRecording(const bench::MappedFile& base) : m_base(base)
    {
        int64_t first = -1;
        int64_t last = -1;
        int64_t previous = -1;
        std::vector<int64_t> steps;
        for (int64_t off = 0; off + ts::kPacketSize <= base.size(); off += ts::kPacketSize) {
            const uint8_t* packet = base.data() + off;
            if (!ts::hasPcr(packet))
                continue;
            last = ts::pcrBase(packet);
            if (first < 0)
                first = last;
            if (previous >= 0)
                steps.push_back(last - previous);
            previous = last;
        }
        std::sort(steps.begin(), steps.end());
        m_passTicks = last - first + (steps.empty() ? 0 : steps[steps.size() / 2]);
        m_passBytes = base.size() / ts::kPacketSize * ts::kPacketSize;
    }

    void fill(int64_t offset, uint8_t* out, uint32_t count) const
    {
        while (count != 0) {
            const int64_t pass = offset / m_passBytes;
            const int64_t inPass = offset % m_passBytes;
            if (pass == 0) {  // the recording as it is
                const uint32_t n = uint32_t(std::min<int64_t>(count, m_passBytes - inPass));
                std::memcpy(out, m_base.data() + inPass, n);
                offset += n;
                out += n;
                count -= n;
                continue;
            }
            uint8_t packet[ts::kPacketSize];
            const int64_t packetStart = inPass / ts::kPacketSize * ts::kPacketSize;
            std::memcpy(packet, m_base.data() + packetStart, ts::kPacketSize);
            if (ts::hasPcr(packet))
                setPcrBase(packet, (ts::pcrBase(packet) + pass * m_passTicks) % ts::kPcrModulus);
            const uint32_t skip = uint32_t(inPass - packetStart);
            const uint32_t n = std::min<uint32_t>(count, uint32_t(ts::kPacketSize) - skip);
            std::memcpy(out, packet + skip, n);
            offset += n;
            out += n;
            count -= n;
        }
    }

    // The PCR base of the packet at that offset; -1 when it carries none.
    int64_t pcrAt(int64_t offset) const
    {
        uint8_t packet[ts::kPacketSize];
        fill(offset, packet, sizeof packet);
        return ts::hasSyncByte(packet) && ts::hasPcr(packet) ? ts::pcrBase(packet) : -1;
    }

private:
    static void setPcrBase(uint8_t* packet, int64_t base)
    {
        packet[6] = uint8_t(base >> 25);
        packet[7] = uint8_t(base >> 17);
        packet[8] = uint8_t(base >> 9);
        packet[9] = uint8_t(base >> 1);
        packet[10] = uint8_t((packet[10] & 0x7F) | ((base & 1) << 7));
    }

    const bench::MappedFile& m_base;
    int64_t m_passTicks = 0;
    int64_t m_passBytes = 0;
};

// Registers a generated file whose reads are traced while tracing is on.
class TracedFile
{
public:
    TracedFile(const std::string& path, int64_t size, const LoopedRecording& content) : m_path(path)
    {
        fake::addGeneratedFile(path, size, [this, &content](int64_t offset, uint8_t* out, uint32_t count) {
            if (m_tracing)
                m_reads.push_back({offset, count, fake::callCount(fake::Call::Seek)});
            content.fill(offset, out, count);
        });
    }

    const std::string& path() const { return m_path; }
    void startTrace()
    {
        m_reads.clear();
        m_tracing = true;
    }
    const std::vector<FileRead>& stopTrace()
    {
        m_tracing = false;
        return m_reads;
    }

private:
    std::string m_path;
    bool m_tracing = false;
    std::vector<FileRead> m_reads;
};

// A jump's PCR probes, from its reads. Each probe after the first begins at a
// new midpoint, reached by two seeks in a row: the search's own to the PCR it
// found, then the bisection's to the next midpoint. When the bisection ends,
// the PAT search begins at the last PCR found, right where that search's seek
// left the file, within the block read before it.
struct ProbeTrace
{
    int probes = 0;
    int64_t lastPcrOffset = -1;
};

ProbeTrace probesOf(const std::vector<FileRead>& reads, int32_t seeksAtStart)
{
    ProbeTrace trace;
    int32_t seeks = seeksAtStart;
    size_t lastProbe = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const int32_t seeksBetween = reads[i].seeksBefore - seeks;
        seeks = reads[i].seeksBefore;
        if (i == 0 || seeksBetween == 2) {
            ++trace.probes;
            lastProbe = i;
        }
    }
    for (size_t i = lastProbe + 1; i < reads.size(); ++i) {
        const FileRead& before = reads[i - 1];
        if (reads[i].seeksBefore - before.seeksBefore == 1 && before.count == uint32_t(ts::kBlockSize) &&
            reads[i].offset >= before.offset && reads[i].offset < before.offset + before.count) {
            trace.lastPcrOffset = reads[i].offset;
            break;
        }
    }
    return trace;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "ts_bench_fake: %s\n", what.c_str());
    return 1;
}

// The time the reads take as plain system calls on the recording itself, in
// us. A generated file loops the recording, so a read lands at its offset
// within the loop, split in two where it runs over the recording's end.
double preadTime(int fd, int64_t recordingBytes, const std::vector<FileRead>& reads)
{
    std::vector<uint8_t> buffer;
    for (const FileRead& fileRead : reads)
        buffer.resize(std::max<size_t>(buffer.size(), fileRead.count));
    const int64_t startNs = bench::monotonicNs();
    for (const FileRead& fileRead : reads) {
        const int64_t offset = fileRead.offset % recordingBytes;
        const auto first = static_cast<size_t>(std::min<int64_t>(fileRead.count, recordingBytes - offset));
        if (::pread(fd, buffer.data(), first, offset) < 0 ||
            (first < fileRead.count && ::pread(fd, buffer.data() + first, fileRead.count - first, 0) < 0))
            return -1;
    }
    return double(bench::monotonicNs() - startNs) / 1e3;
}

// The figures of jumps in a generated file of that size; null, with the error,
// on failure. replayFd: the recording the file's bytes loop, open for reading.
bench::Json jumpsInFile(const LoopedRecording& content, int64_t size, int replayFd, int64_t recordingBytes,
                        std::mt19937& random, std::string& error)
{
    TracedFile file("/generated/" + std::to_string(size) + ".ts", size, content);
    CTsSrcFilter filter(1, "bench");
    filter.setFilePath(file.path(), 0);
    if (filter.openDestSource() != ts::kOk) {
        error = "cannot open a generated file of " + std::to_string(size) + " bytes";
        return {};
    }
    const CTsSrcFilterState opened = testView(filter).state();
    const int64_t spanMs = opened.endTime - opened.beginTime;
    const int64_t toleranceMs = std::max(spanMs / 1000, ts::kJumpMinTolerance);
    const int64_t originMs = opened.pcrBase;
    std::uniform_int_distribution<int64_t> seconds(1, spanMs / 1000 - 1);
    std::vector<double> us;
    std::vector<double> probes;
    std::vector<double> acceptedDistance;
    std::vector<double> resumeDistance;
    std::vector<double> reads;
    std::vector<double> preadUs;
    int endedByBracket = 0;  // no PCR within the tolerance found
    int untraced = 0;
    for (int i = 0; i < kJumpSamples; ++i) {
        const int64_t targetMs = seconds(random) * 1000;
        fake::clearLog();
        const int32_t seeksAtStart = fake::callCount(fake::Call::Seek);
        file.startTrace();
        const int64_t startNs = bench::monotonicNs();
        const uint32_t code = readerOf(filter).jumpTo(targetMs);
        us.push_back(double(bench::monotonicNs() - startNs) / 1e3);
        const std::vector<FileRead>& jumpReads = file.stopTrace();
        const ProbeTrace trace = probesOf(jumpReads, seeksAtStart);
        if (code != ts::kOk) {
            error = "the jump to " + std::to_string(targetMs) + " ms returned " + std::to_string(code);
            return {};
        }
        reads.push_back(double(jumpReads.size()));
        preadUs.push_back(preadTime(replayFd, recordingBytes, jumpReads));
        if (preadUs.back() < 0) {
            error = "cannot read the recording again";
            return {};
        }
        resumeDistance.push_back(double(testView(filter).state().curTime - opened.beginTime - targetMs));
        const int64_t pcr = trace.lastPcrOffset >= 0 ? content.pcrAt(trace.lastPcrOffset) : -1;
        if (pcr < 0) {
            ++untraced;
            continue;
        }
        probes.push_back(trace.probes);
        const int64_t pcrMs = ts::playTimeFromOrigin(pcr / ts::kPcrTicksPerMs, originMs) - opened.beginTime;
        if (std::abs(pcrMs - targetMs) > toleranceMs)
            ++endedByBracket;
        else
            acceptedDistance.push_back(double(std::abs(pcrMs - targetMs)));
    }
    filter.releaseSource();
    bench::Json json;
    json["reads_as_pread_us"] = bench::summaryJson(bench::summarize(preadUs));
    json["size_bytes"] = size;
    json["span_ms"] = spanMs;
    json["tolerance_ms"] = toleranceMs;
    json["latency_us"] = bench::summaryJson(bench::summarize(us));
    json["probes"] = bench::summaryJson(bench::summarize(probes));
    json["accepted_pcr_distance_ms"] = bench::summaryJson(bench::summarize(acceptedDistance));
    json["jumps"] = kJumpSamples;
    json["ended_by_bracket"] = endedByBracket;
    json["untraced"] = untraced;
    json["reads"] = bench::summaryJson(bench::summarize(reads));
    json["resume_minus_target_ms"] = bench::summaryJson(bench::summarize(resumeDistance));
    return json;
}

int jumps(const std::string& path, const std::vector<int64_t>& sizes)
{
    const bench::MappedFile base(path);
    if (!base.ok())
        return fail("cannot map " + path);
    const LoopedRecording content(base);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open " + path);
    std::mt19937 random(kRandomSeed);
    bench::Json files = bench::Json::array();
    for (const int64_t size : sizes) {
        std::string error;
        bench::Json json = jumpsInFile(content, size, fd, base.size(), random, error);
        if (json.empty())
            return fail(error);
        files.push_back(std::move(json));
    }
    ::close(fd);
    return bench::writeJson("-", {{"files", files}}) ? 0 : 1;
}

// Blocks each key-position move reads, in the same sequence as the shipped
// library's timing: from a random second at normal speed, one block, then the
// move's mode and the read call that makes the move.
int moves(const std::string& path)
{
    const bench::MappedFile base(path);
    if (!base.ok())
        return fail("cannot map " + path);
    const LoopedRecording content(base);
    TracedFile file("/generated/moves.ts", base.size(), content);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 1, "bench");
    if (!driver.valid() || driver.open(file.path()) != ts::kOk)
        return fail("cannot open " + path);
    const CTsSrcFilterState opened = testView(static_cast<CTsSrcFilter&>(driver.source())).state();
    const int64_t spanSeconds = (opened.endTime - opened.beginTime) / 1000;
    std::mt19937 random(kRandomSeed);
    std::uniform_int_distribution<int64_t> seconds(2, spanSeconds - 2);
    const struct
    {
        const char* name;
        uint32_t code;
    } kinds[] = {{"forward_16x", ts::kSpeedFastForward16x},
                 {"backward_play", ts::kSpeedBackward1x},
                 {"backward_step", ts::kSpeedStepBackward}};
    bench::Json json;
    for (const auto& kind : kinds) {
        std::vector<double> blocks;
        for (int i = 0; i < kMoveSamples; ++i) {
            fake::clearLog();
            if (driver.speed(ts::kSpeedNormal) != ts::kOk || driver.jump(uint32_t(seconds(random))) != ts::kOk ||
                driver.read() != ts::kOk || driver.speed(kind.code) != ts::kOk)
                return fail(std::string("cannot set up the move ") + kind.name);
            file.startTrace();
            const uint32_t code = driver.read();
            uint64_t bytes = 0;
            for (const FileRead& fileRead : file.stopTrace())
                bytes += fileRead.count;
            if (code != ts::kOk)
                return fail(std::string("the move ") + kind.name + " returned " + std::to_string(code));
            blocks.push_back(double(bytes) / ts::kBlockSize);
        }
        json[std::string(kind.name) + "_blocks"] = bench::summaryJson(bench::summarize(blocks));
    }
    driver.source().releaseSource();
    return bench::writeJson("-", json) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "jumps" && argc > 3) {
        std::vector<int64_t> sizes;
        for (int i = 3; i < argc; ++i)
            sizes.push_back(std::stoll(argv[i]));
        return jumps(argv[2], sizes);
    }
    if (command == "moves" && argc == 3)
        return moves(argv[2]);
    std::fprintf(stderr, "usage: ts_bench_fake jumps FILE SIZE... | moves FILE\n");
    return 2;
}
