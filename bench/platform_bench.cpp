// The plug-in's code on the shipped system layer and log writer, with the test
// platform's virtual clock under it: the pacing's waits cost nothing, and what
// is left is the work of delivering.
//
//   ts_bench_platform delivery FILE RUNS          the whole read cycle at 4x, and a plain read(940) loop
//   ts_bench_platform micro FILE [--benchmark_*]  Google Benchmark runs of single calls: a filtered
//                                                 level-1 log call beside an empty call, and the
//                                                 system layer's seek and read of a block beside pread
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench_common.h"
#include "channel_driver.h"
#include "empty_call.h"
#include "ts_constants.h"
#include "ts_log.h"
#include "velt.h"

namespace {

struct Throughput
{
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t units = 0;  // blocks delivered, or reads made

    double mbPerSecond() const { return double(bytes) / seconds / 1e6; }
    double nsPerUnit() const { return seconds * 1e9 / double(units); }
};

// Plays the file from its first PAT to its end at 4x through the exports.
bool playReadCycle(const std::string& path, uint32_t port, Throughput& result)
{
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), port, "bench");
    if (!driver.valid() || driver.open(path) != ts::kOk || driver.speed(ts::kSpeedForward4x) != ts::kOk)
        return false;
    const int64_t startNs = bench::monotonicNs();
    const tsdriver::ReadOutcome outcome = driver.readWhileDelivering(std::numeric_limits<uint64_t>::max());
    result.seconds = double(bench::monotonicNs() - startNs) / 1e9;
    result.bytes = driver.delivered().bytes;
    result.units = driver.delivered().blocks;
    driver.source().releaseSource();
    if (outcome.code != ts::kEndOfFile) {
        std::fprintf(stderr, "ts_bench_platform: readDataPacket returned %u\n", outcome.code);
        return false;
    }
    return true;
}

bool readInBlocks(const std::string& path, size_t blockBytes, Throughput& result)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buffer(blockBytes);
    const int64_t startNs = bench::monotonicNs();
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), blockBytes)) > 0) {
        result.bytes += uint64_t(n);
        ++result.units;
    }
    result.seconds = double(bench::monotonicNs() - startNs) / 1e9;
    ::close(fd);
    return n == 0;
}

bench::Json throughputJson(const std::vector<Throughput>& runs, const char* unitName)
{
    std::vector<double> mbPerSecond;
    std::vector<double> nsPerUnit;
    for (const Throughput& run : runs) {
        mbPerSecond.push_back(run.mbPerSecond());
        nsPerUnit.push_back(run.nsPerUnit());
    }
    return {{"mb_per_s", bench::median(mbPerSecond)},
            {std::string("ns_per_") + unitName, bench::median(nsPerUnit)},
            {"bytes", runs.front().bytes},
            {std::string(unitName) + "s", runs.front().units},
            {"runs_mb_per_s", mbPerSecond}};
}

int delivery(const std::string& path, int runCount)
{
    Throughput warmUp;
    if (!readInBlocks(path, size_t{1} << 17, warmUp)) {
        std::fprintf(stderr, "ts_bench_platform: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<Throughput> cycles(static_cast<size_t>(runCount));
    std::vector<Throughput> plainReads(static_cast<size_t>(runCount));
    for (int run = 0; run < runCount; ++run) {
        if (!playReadCycle(path, uint32_t(run), cycles[size_t(run)]) ||
            !readInBlocks(path, ts::kBlockSize, plainReads[size_t(run)]))
            return 1;
    }
    return bench::writeJson(
               "-", {{"read_cycle", throughputJson(cycles, "block")}, {"read_940", throughputJson(plainReads, "read")}})
               ? 0
               : 1;
}

using LogCallFn = void (*)(tagQvLogLevel, uint32_t, uint32_t, const char*, uint32_t, const char*, ...);

constexpr const char* kLogFunction = "CTsSrcFilter::readControl";
constexpr const char* kLogPrefix = "[PortID: 7]";

// Called through pointers the compiler cannot see through, as a call into
// another library is made. Level 1 lies below the default threshold,
// milestones, and is filtered.
void callThrough(benchmark::State& state, LogCallFn target)
{
    volatile LogCallFn call = target;
    for (auto _ : state)
        call(QV_LOG_DETAIL, ts::kPacingWait, ts::kModuleId, ts::kLogSourceFile, __LINE__,
             "[%s] %s time control failed.", kLogFunction, kLogPrefix);
}

void filteredWriteLog(benchmark::State& state)
{
    callThrough(state, &CQVWriteLog::writeLog);
}

void emptyCall(benchmark::State& state)
{
    callThrough(state, &bench::emptyLogCall);
}

// The plug-in's own form: the level test inline, the prefix built each time.
void filteredTsLog(benchmark::State& state)
{
    const uint32_t port = 7;
    for (auto _ : state)
        TS_LOG(1, ts::kPacingWait, "[%s] %s time control failed.", kLogFunction, ts::PortPrefix(port).text);
}

// Offsets of the blocks read, spread over the file so that each read moves.
int64_t blockOffset(int64_t index, int64_t fileBytes)
{
    constexpr int64_t kStride = 1009 * int64_t{ts::kBlockSize};  // a prime count of blocks
    return (index * kStride) % (fileBytes - ts::kBlockSize);
}

// Reads blocks spread over a file of fileBytes with readBlockAt(offset, data)
// until the run has enough; a false from it ends the run with the failure.
template <class ReadBlockAt>
void readSpreadBlocks(benchmark::State& state, int64_t fileBytes, const char* failure, ReadBlockAt&& readBlockAt)
{
    if (fileBytes <= int64_t{ts::kBlockSize}) {
        state.SkipWithError("cannot open the file, or it holds less than a block");
        return;
    }
    std::vector<uint8_t> buffer(ts::kBlockSize);
    int64_t index = 0;
    for (auto _ : state) {
        if (!readBlockAt(blockOffset(index++, fileBytes), buffer.data())) {
            state.SkipWithError(failure);
            break;
        }
    }
}

// A jump's unit of work as the plug-in does it: VELT_llseek, then VELT_read of a block.
void systemLayerSeekAndRead(benchmark::State& state, const std::string& path)
{
    const int32_t file = VELT_open(path.c_str(), O_RDONLY, 0);
    const int64_t fileBytes = file < 0 ? 0 : VELT_llseek(file, 0, SEEK_END);
    readSpreadBlocks(state, fileBytes, "VELT_llseek or VELT_read failed", [file](int64_t offset, uint8_t* data) {
        return VELT_llseek(file, offset, SEEK_SET) == offset &&
               VELT_read(file, data, ts::kBlockSize) == int32_t{ts::kBlockSize};
    });
    if (file >= 0)
        VELT_close(file);
}

// The same blocks read with plain pread, the reference.
void plainPread(benchmark::State& state, const std::string& path)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int64_t fileBytes = file < 0 ? 0 : ::lseek(file, 0, SEEK_END);
    readSpreadBlocks(state, fileBytes, "pread failed", [file](int64_t offset, uint8_t* data) {
        return ::pread(file, data, ts::kBlockSize, offset) == ssize_t{ts::kBlockSize};
    });
    if (file >= 0)
        ::close(file);
}

// Runs the single-call benchmarks; Google Benchmark takes its own options from
// the arguments after the file, --benchmark_format=json among them.
int micro(int argc, char** argv)
{
    ::setenv("TS_FILE_SOURCE_LOG_LEVEL", "2", 1);
    const std::string path = argv[0];
    benchmark::RegisterBenchmark("filtered_write_log", filteredWriteLog);
    benchmark::RegisterBenchmark("filtered_ts_log", filteredTsLog);
    benchmark::RegisterBenchmark("empty_call", emptyCall);
    benchmark::RegisterBenchmark("system_layer_seek_read_940", systemLayerSeekAndRead, path);
    benchmark::RegisterBenchmark("pread_940", plainPread, path);
    argv[0] = const_cast<char*>("ts_bench_platform micro");  // the program's name for its messages
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "delivery" && argc == 4)
        return delivery(argv[2], std::atoi(argv[3]));
    if (command == "micro" && argc >= 3)
        return micro(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: ts_bench_platform delivery FILE RUNS | micro FILE [--benchmark_...]\n");
    return 2;
}
