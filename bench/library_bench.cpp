// Figures of the shipped library, loaded with dlopen and driven through its
// exports as a host drives it. Each subcommand prints one JSON object.
//
//   ts_bench_library PLUGIN open FILE        openDestSource on a warm recording
//   ts_bench_library PLUGIN jump FILE        200 jumps to random seconds
//   ts_bench_library PLUGIN moves FILE       key-position moves, and one block read
//   ts_bench_library PLUGIN memory FILE      heap and descriptors per channel; 10,000 open/release cycles
//   ts_bench_library PLUGIN scale FILE N CPUS  N channels at once on the CPUs (e.g. 0,1)
//   ts_bench_library PLUGIN cpu FILE         one such channel, on any CPU
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CDataPacket.h"
#include "bench_common.h"
#include "channel_driver.h"
#include "plugin_library.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_picture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kOpenSamples = 200;
constexpr int kJumpSamples = 200;
constexpr int kMoveSamples = 100;
constexpr int kFirstPictureSamples = 20;
// A step of the play time this large between two blocks is a move to a key
// position: the PCRs within a frame lie closer.
constexpr uint64_t kMoveStepTicks = 150 * 90;
constexpr int kBlockReadSamples = 2000;
constexpr int kMemoryChannels = 200;
constexpr int kCycleWarmUp = 1000;
constexpr int kCycles = 10000;
constexpr int kBlocksPerCycle = 10;
constexpr auto kProgressPeriod = 250ms;
// A channel whose blocks arrive this much later, against the schedule, at the
// end of its run than at the start has fallen behind.
constexpr double kFallingBehindMs = 5;
constexpr uint32_t kRandomSeed = 20261222;

double microseconds(int64_t ns)
{
    return double(ns) / 1e3;
}

using tsdriver::ChannelDriver;

// openDestSource on the channel's filter, made first when a close took it; the
// lock's refusal when the library hands out none.
uint32_t openChannel(ChannelDriver& channel, const std::string& path)
{
    if (!channel.valid() && !channel.createFilter())
        return ts::kErrLockFailed;
    return channel.open(path);
}

// What a host does when it closes a channel: releaseSource, then the filter goes.
void closeChannel(ChannelDriver& channel)
{
    if (channel.valid())
        channel.source().releaseSource();
    channel.deleteFilter();
}

int spanSecondsOf(ChannelDriver& channel)
{
    return int(channel.totalSeconds().value_or(0));
}

bool warmUp(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buffer(size_t{1} << 17);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    return true;
}

bench::Json microsecondsJson(const std::vector<double>& us)
{
    return bench::summaryJson(bench::summarize(us));
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "ts_bench_library: %s\n", what.c_str());
    return 1;
}

int openFigure(const tsdriver::Exports& plugin, const std::string& path)
{
    std::vector<double> us;
    // One record of the channel; each sample closes its filter and opens a new
    // one, whose creation is part of the open.
    ChannelDriver channel(plugin, 1, "bench");
    for (int i = 0; i < kOpenSamples; ++i) {
        closeChannel(channel);
        const int64_t startNs = bench::monotonicNs();
        const uint32_t code = openChannel(channel, path);
        us.push_back(microseconds(bench::monotonicNs() - startNs));
        if (code != ts::kOk)
            return fail("openDestSource returned " + std::to_string(code));
    }
    return bench::writeJson("-", {{"open_us", microsecondsJson(us)}}) ? 0 : 1;
}

// The begin PCR of the recording: the first PCR from its first PAT on.
int64_t beginPcr(const bench::MappedFile& file)
{
    const int64_t pat = bench::firstPatOffset(file.data(), file.size());
    if (pat < 0)
        return -1;
    return bench::firstPcrBase(file.data() + pat, uint32_t(std::min<int64_t>(file.size() - pat, INT32_MAX)));
}

int jumpFigure(const tsdriver::Exports& plugin, const std::string& path)
{
    const bench::MappedFile file(path);
    const int64_t beginBase = file.ok() ? beginPcr(file) : -1;
    ChannelDriver channel(plugin, 1, "bench");
    uint8_t block[ts::kBlockSize];
    CDataPacket packet(block, sizeof block);
    const auto readBlock = [&] {
        packet.setDataLen(sizeof block);
        return channel.read(packet);
    };
    if (beginBase < 0 || openChannel(channel, path) != ts::kOk || readBlock() != ts::kOk)
        return fail("cannot play " + path);
    const int spanSeconds = spanSecondsOf(channel);
    // A thousandth of the span, at least 50 ms: in ms, the span's seconds.
    const int64_t toleranceMs = std::max<int64_t>(spanSeconds, ts::kJumpMinTolerance);

    std::mt19937 random(kRandomSeed);
    std::uniform_int_distribution<int> seconds(1, spanSeconds - 1);
    std::vector<double> us;
    std::vector<double> resumeMs;  // the play time delivery resumes at, minus the target
    int notAtPat = 0;
    for (int i = 0; i < kJumpSamples; ++i) {
        const int target = seconds(random);
        if (channel.jump(uint32_t(target)) != ts::kOk)
            return fail("jumpByTime(" + std::to_string(target) + ") failed");
        const int64_t startNs = bench::monotonicNs();
        const uint32_t code = readBlock();
        us.push_back(microseconds(bench::monotonicNs() - startNs));
        if (code != ts::kOk)
            return fail("the jump to " + std::to_string(target) + " s returned " + std::to_string(code));
        if (ts::pid(block) != ts::kPatPid)
            ++notAtPat;
        // The blocks up to the first PCR after the PAT are due at once.
        int64_t pcr = bench::firstPcrBase(block, packet.getDataLen());
        while (pcr < 0 && readBlock() == ts::kOk)
            pcr = bench::firstPcrBase(block, packet.getDataLen());
        if (pcr >= 0)
            resumeMs.push_back(double(pcr - beginBase) / ts::kPcrTicksPerMs - target * 1000.0);
    }
    std::vector<double> resumeDistance;
    for (const double ms : resumeMs)
        resumeDistance.push_back(std::abs(ms));
    return bench::writeJson("-", {{"latency_us", microsecondsJson(us)},
                                  {"span_s", spanSeconds},
                                  {"tolerance_ms", toleranceMs},
                                  {"resumed_not_at_pat", notAtPat},
                                  {"resume_distance_ms", bench::summaryJson(bench::summarize(resumeDistance))},
                                  {"resume_offset_ms", resumeMs}})
               ? 0
               : 1;
}

// Times one read call after the mode is set, from a random point of the file:
// the call makes the move, then delivers a block.
bool timeMove(ChannelDriver& channel, uint32_t modeCode, int spanSeconds, std::mt19937& random, std::vector<double>& us)
{
    std::uniform_int_distribution<int> seconds(2, spanSeconds - 2);
    if (channel.speed(ts::kSpeedNormal) != ts::kOk || channel.jump(uint32_t(seconds(random))) != ts::kOk ||
        channel.read() != ts::kOk || channel.speed(modeCode) != ts::kOk)
        return false;
    const int64_t startNs = bench::monotonicNs();
    const uint32_t code = channel.read();
    us.push_back(microseconds(bench::monotonicNs() - startNs));
    return code == ts::kOk;
}

// Bytes of the random-access pictures' PES of the followed video PID: each
// from its first packet to the next PES start of that PID, its packets only.
int64_t keyPictureBytes(const uint8_t* data, int64_t size)
{
    uint32_t pmtPid = 0;
    uint32_t videoPid = 0;
    ts::VideoCodec codec = ts::VideoCodec::kUnknown;
    int64_t bytes = 0;
    bool inKey = false;
    for (int64_t off = 0; off + ts::kPacketSize <= size; off += ts::kPacketSize) {
        const uint8_t* p = data + off;
        const uint32_t pid = ts::pid(p);
        const std::optional<uint32_t> section = ts::payloadUnitStart(p) ? ts::sectionOffset(p) : std::nullopt;
        const uint32_t at = section.value_or(0);
        const uint32_t room = uint32_t(ts::kPacketSize) - at;
        if (section && pid == ts::kPatPid && pmtPid == 0) {
            pmtPid = ts::followedPmtPid(p + at, room).value_or(0);
        } else if (section && pid == pmtPid && pmtPid != 0 && videoPid == 0) {
            if (const std::optional<ts::PmtStream> video = ts::pmtVideoStream(p + at, ts::viewPmt(p + at, room))) {
                videoPid = video->ulPid;
                codec = ts::videoCodecOf(video->ulStreamType);
            }
        }
        if (pid != videoPid || videoPid == 0)
            continue;
        if (ts::payloadUnitStart(p))
            inKey = ts::pictureStart(p, size - off, 0, codec) == ts::PictureStart::kRandomAccess;
        bytes += inKey ? ts::kPacketSize : 0;
    }
    return bytes;
}

// The first PCR base of a block, of any PID.
std::optional<uint64_t> firstPcrOf(const std::vector<uint8_t>& block)
{
    for (size_t off = 0; off + ts::kPacketSize <= block.size(); off += ts::kPacketSize)
        if (ts::hasPcr(block.data() + off))
            return uint64_t(ts::pcrBase(block.data() + off));
    return std::nullopt;
}

// From a speed change to 16x at a random point to the end of the first frame
// it shows: its last block goes out before the play time steps to the next move.
bool timeFirstPicture(ChannelDriver& channel, int spanSeconds, std::mt19937& random, std::vector<double>& ms)
{
    // Two key positions after it at least, in GOPs of up to a few seconds.
    std::uniform_int_distribution<int> seconds(2, spanSeconds - 10);
    if (channel.speed(ts::kSpeedNormal) != ts::kOk || channel.jump(uint32_t(seconds(random))) != ts::kOk ||
        channel.read() != ts::kOk)
        return false;
    std::optional<uint64_t> lastPcr = firstPcrOf(channel.lastBlock());
    const int64_t startNs = bench::monotonicNs();
    if (channel.speed(ts::kSpeedFastForward16x) != ts::kOk)
        return false;
    int moves = 0;
    int64_t lastBlockNs = startNs;
    for (int calls = 0; calls < 100000; ++calls) {
        const uint32_t code = channel.read();
        if (code == ts::kPacingWait)
            continue;
        if (code != ts::kOk)
            return false;
        const std::optional<uint64_t> pcr = firstPcrOf(channel.lastBlock());
        if (pcr && lastPcr && (*pcr < *lastPcr || *pcr - *lastPcr > kMoveStepTicks) && ++moves == 2) {
            ms.push_back(double(lastBlockNs - startNs) / 1e6);
            return true;
        }
        lastPcr = pcr ? pcr : lastPcr;
        lastBlockNs = bench::monotonicNs();
    }
    return false;
}

// Bytes 16x delivers from the start up to the move that finds no key position
// after the last, against the key pictures' bytes of the file.
bool sixteenTimesBytes(ChannelDriver& channel, bench::Json& json, const std::string& path)
{
    if (channel.jump(0) != ts::kOk || channel.read() != ts::kOk || channel.speed(ts::kSpeedFastForward16x) != ts::kOk)
        return false;
    channel.clearDelivered();
    if (channel.readUntilCode({ts::kEndOfFile}, 100000000).code != ts::kEndOfFile)
        return false;
    const bench::MappedFile file(path);
    if (!file.ok())
        return false;
    json["bytes_16x"] = int64_t(channel.delivered().bytes);
    json["key_picture_bytes"] = keyPictureBytes(file.data(), file.size());
    json["file_bytes"] = file.size();
    return true;
}

int movesFigure(const tsdriver::Exports& plugin, const std::string& path)
{
    ChannelDriver channel(plugin, 1, "bench");
    if (!warmUp(path) || openChannel(channel, path) != ts::kOk)
        return fail("cannot play " + path);
    const int spanSeconds = spanSecondsOf(channel);
    std::mt19937 random(kRandomSeed);
    const struct
    {
        const char* name;
        uint32_t code;
    } moves[] = {{"forward_16x", ts::kSpeedFastForward16x},
                 {"backward_play", ts::kSpeedBackward1x},
                 {"backward_step", ts::kSpeedStepBackward}};
    bench::Json json;
    for (const auto& move : moves) {
        std::vector<double> us;
        for (int i = 0; i < kMoveSamples; ++i) {
            if (!timeMove(channel, move.code, spanSeconds, random, us))
                return fail(std::string("the move ") + move.name + " failed");
        }
        json[std::string(move.name) + "_us"] = microsecondsJson(us);
    }
    std::vector<double> firstPictureMs;
    for (int i = 0; i < kFirstPictureSamples; ++i)
        if (!timeFirstPicture(channel, spanSeconds, random, firstPictureMs))
            return fail("16x after a speed change showed no picture");
    json["first_picture_ms"] = bench::summaryJson(bench::summarize(firstPictureMs));
    if (!sixteenTimesBytes(channel, json, path))
        return fail("16x did not play to its last key position");

    // One block read: a plain read(940) from a random packet of the warm file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int64_t packets = std::filesystem::file_size(path) / ts::kPacketSize - ts::kBlockPackets;
    std::uniform_int_distribution<int64_t> packet(0, packets);
    uint8_t block[ts::kBlockSize];
    std::vector<double> us;
    for (int i = 0; i < kBlockReadSamples; ++i) {
        const off_t offset = off_t(packet(random) * ts::kPacketSize);
        const int64_t startNs = bench::monotonicNs();
        const ssize_t n = ::pread(fd, block, sizeof block, offset);
        us.push_back(microseconds(bench::monotonicNs() - startNs));
        if (n != ssize_t(sizeof block))
            return fail("cannot read " + path);
    }
    ::close(fd);
    json["block_read_us"] = microsecondsJson(us);
    return bench::writeJson("-", json) ? 0 : 1;
}

// Bytes the allocator has handed out, small and mapped blocks together.
int64_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
}

int64_t openDescriptors()
{
    int64_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

int64_t residentBytes()
{
    std::FILE* status = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (status != nullptr) {
        if (std::fscanf(status, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(status);
    }
    return int64_t(resident) * ::sysconf(_SC_PAGESIZE);
}

// The process's heap, descriptors and resident memory at one moment. The
// readings allocate nothing that outlives them, and the results are kept
// until every reading is taken, so that the figures count the plug-in only.
struct Footprint
{
    int64_t heap = 0;
    int64_t descriptors = 0;
    int64_t resident = 0;
};

Footprint takeFootprint()
{
    Footprint footprint;
    footprint.descriptors = openDescriptors();
    footprint.resident = residentBytes();
    footprint.heap = heapInUse();
    return footprint;
}

// Opens, plays a few blocks, releases and deletes one channel.
bool cycle(const tsdriver::Exports& plugin, const std::string& path)
{
    ChannelDriver channel(plugin, 1, "bench");
    bool played = openChannel(channel, path) == ts::kOk;
    for (int i = 0; played && i < kBlocksPerCycle; ++i)
        played = channel.read() == ts::kOk;
    closeChannel(channel);
    return played;
}

int memoryFigure(const tsdriver::Exports& plugin, const std::string& path)
{
    // A first channel brings in what the library sets up once (its log writer).
    if (!cycle(plugin, path))
        return fail("cannot play " + path);
    // The host's channel records, with their buffers and what they keep of a
    // read, exist before the count starts: each has played a block once, and
    // its filter has gone again.
    std::vector<std::unique_ptr<ChannelDriver>> channels;
    for (int port = 0; port < kMemoryChannels; ++port) {
        channels.push_back(std::make_unique<ChannelDriver>(plugin, uint32_t(port), "bench"));
        if (openChannel(*channels.back(), path) != ts::kOk || channels.back()->read() != ts::kOk)
            return fail("cannot play " + path + " on port " + std::to_string(port));
        closeChannel(*channels.back());
    }
    takeFootprint();  // whatever the readings set up lazily is in place before the first counts
    const Footprint before = takeFootprint();
    for (auto& channel : channels) {
        if (openChannel(*channel, path) != ts::kOk || channel->read() != ts::kOk)
            return fail("cannot open " + std::to_string(kMemoryChannels) + " channels");
    }
    const Footprint open = takeFootprint();
    for (auto& channel : channels)
        closeChannel(*channel);
    const Footprint released = takeFootprint();
    channels.clear();

    for (int i = 0; i < kCycleWarmUp; ++i) {
        if (!cycle(plugin, path))
            return fail("an open/release cycle failed");
    }
    const Footprint warm = takeFootprint();
    for (int i = 0; i < kCycles; ++i) {
        if (!cycle(plugin, path))
            return fail("an open/release cycle failed");
    }
    const Footprint cycled = takeFootprint();
    const bench::Json json = {
        {"channels", kMemoryChannels},
        {"heap_bytes_per_channel", double(open.heap - before.heap) / kMemoryChannels},
        {"descriptors_per_channel", double(open.descriptors - before.descriptors) / kMemoryChannels},
        {"heap_after_release_bytes", released.heap - before.heap},
        {"cycles", kCycles},
        {"heap_growth_bytes", cycled.heap - warm.heap},
        {"descriptor_growth", cycled.descriptors - warm.descriptors},
        {"resident_growth_bytes", cycled.resident - warm.resident}};
    return bench::writeJson("-", json) ? 0 : 1;
}

// One channel of the scale run: a reading thread that plays the file to its
// end, discarding the data, and a control thread that polls the progress.
class ScaleChannel
{
public:
    ScaleChannel(const tsdriver::Exports& plugin, uint32_t port) : m_channel(plugin, port, "bench") {}

    uint32_t open(const std::string& path) { return openChannel(m_channel, path); }

    void start()
    {
        m_reader = std::thread([this] {
            readToEnd();
        });
        m_control = std::thread([this] {
            pollProgress();
        });
    }

    void join()
    {
        m_reader.join();
        m_control.join();
    }

    const std::vector<bench::PcrArrival>& arrivals() const { return m_arrivals; }
    uint32_t endCode() const { return m_endCode; }
    uint64_t progressPolls() const { return m_polls; }
    double readerCpuSeconds() const { return m_readerCpuSeconds; }
    double controlCpuSeconds() const { return m_controlCpuSeconds; }

private:
    void readToEnd()
    {
        const std::vector<uint64_t>& pcrBases = m_channel.delivered().pcrBases;
        for (;;) {
            const size_t pcrsBefore = pcrBases.size();
            const uint32_t code = m_channel.read();
            if (code == ts::kOk) {
                if (pcrBases.size() > pcrsBefore)
                    m_arrivals.push_back({bench::monotonicNs(), int64_t(pcrBases.back())});
            } else if (code != ts::kPacingWait) {
                m_endCode = code;
                break;
            }
        }
        m_readerCpuSeconds = threadCpuSeconds();
        m_done.store(true);
    }

    void pollProgress()
    {
        while (!m_done.load()) {
            m_channel.currentSeconds();
            m_channel.readEnd();
            ++m_polls;
            std::this_thread::sleep_for(kProgressPeriod);
        }
        m_controlCpuSeconds = threadCpuSeconds();
    }

    static double threadCpuSeconds()
    {
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    }

    ChannelDriver m_channel;
    std::thread m_reader;
    std::thread m_control;
    std::atomic<bool> m_done{false};
    std::vector<bench::PcrArrival> m_arrivals;  // reading thread until joined
    uint32_t m_endCode = 0;
    double m_readerCpuSeconds = 0;
    uint64_t m_polls = 0;  // control thread until joined
    double m_controlCpuSeconds = 0;
};

bool pinTo(const std::string& cpuList)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::stringstream list(cpuList);
    for (std::string cpu; std::getline(list, cpu, ',');)
        CPU_SET(std::stoi(cpu), &cpus);
    return ::sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int scaleFigure(const tsdriver::Exports& plugin, const std::string& path, int count, const std::string& cpuList)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if ((!cpuList.empty() && !pinTo(cpuList)) || !warmUp(path))
        return fail("cannot pin to CPUs " + cpuList + " or read " + path);

    std::vector<std::unique_ptr<ScaleChannel>> channels;
    for (int port = 0; port < count; ++port) {
        channels.push_back(std::make_unique<ScaleChannel>(plugin, uint32_t(port)));
        if (const uint32_t code = channels.back()->open(path); code != ts::kOk)
            return fail("channel " + std::to_string(port) + ": openDestSource returned " + std::to_string(code));
    }
    const double cpuStart = cpuSeconds();
    const int64_t startNs = bench::monotonicNs();
    for (auto& channel : channels)
        channel->start();
    for (auto& channel : channels)
        channel->join();
    const double wallSeconds = double(bench::monotonicNs() - startNs) / 1e9;
    const double cpuUsed = cpuSeconds() - cpuStart;

    std::vector<double> p99s;
    std::vector<double> maxima;
    int behind = 0;
    int unfinished = 0;
    uint64_t polls = 0;
    double readerCpu = 0;
    double controlCpu = 0;
    for (const auto& channel : channels) {
        readerCpu += channel->readerCpuSeconds();
        controlCpu += channel->controlCpuSeconds();
        const bench::LatenessReport report =
            bench::measureLateness(channel->arrivals(), ts::kThousandthsAtNormalSpeed, bench::DueRule::kPlugin);
        p99s.push_back(report.summary.p99);
        maxima.push_back(report.summary.max);
        polls += channel->progressPolls();
        if (channel->endCode() != ts::kEndOfFile)
            ++unfinished;
        if (report.driftMs > kFallingBehindMs)
            ++behind;
    }
    const bench::Summary p99Summary = bench::summarize(p99s);
    return bench::writeJson("-", {{"channels", count},
                                  {"cpus", cpuList},
                                  {"wall_s", wallSeconds},
                                  {"cpu_s", cpuUsed},
                                  {"reading_threads_cpu_s", readerCpu},
                                  {"control_threads_cpu_s", controlCpu},
                                  {"progress_polls", polls},
                                  {"unfinished", unfinished},
                                  {"behind", behind},
                                  {"channel_p99_ms", bench::summaryJson(p99Summary)},
                                  {"channel_max_ms", bench::summaryJson(bench::summarize(maxima))},
                                  {"per_channel_p99_ms", p99s}})
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: ts_bench_library PLUGIN open|jump|moves|memory|cpu|scale FILE [N CPUS]\n");
        return 2;
    }
    tsdriver::PluginLibrary library;
    std::string error;
    if (!library.load(tsdriver::PluginLibrary::candidates(argv[1]), error))
        return fail("cannot load the plug-in:" + error);
    const tsdriver::Exports& plugin = library.exports();
    const std::string command = argv[2];
    const std::string path = argv[3];
    if (command != "scale" && !warmUp(path))
        return fail("cannot read " + path);
    if (command == "open")
        return openFigure(plugin, path);
    if (command == "jump")
        return jumpFigure(plugin, path);
    if (command == "moves")
        return movesFigure(plugin, path);
    if (command == "memory")
        return memoryFigure(plugin, path);
    if (command == "scale" && argc == 6)
        return scaleFigure(plugin, path, std::atoi(argv[4]), argv[5]);
    if (command == "cpu")
        return scaleFigure(plugin, path, 1, "");
    std::fprintf(stderr, "ts_bench_library: unknown command %s\n", command.c_str());
    return 2;
}
