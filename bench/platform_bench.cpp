// The plug-in's code on the shipped system layer and log writer, with the test
// platform's virtual clock under it: the pacing's waits cost nothing, and what
// is left is the work of delivering.
//
//   ts_bench_platform delivery FILE RUNS   the whole read cycle at 4x, and a plain read(940) loop
//   ts_bench_platform log                  a filtered level-1 log call, and an empty call
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CDataPacket.h"
#include "bench_common.h"
#include "empty_call.h"
#include "ts_constants.h"
#include "ts_file_source.h"
#include "ts_log.h"

namespace {

constexpr uint32_t kFourTimesSpeedCode = 14;
constexpr int kLogCalls = 10000000;
constexpr int kLogRepeats = 7;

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
    CISourceFilter* source = createSourceFilter(port, "bench");
    if (source == nullptr)
        return false;
    source->setFilePath(path, 0);
    bool ok = source->openDestSource() == ts::kOk &&
              getMediaOperateInstance(port)->setReadSpeed(kFourTimesSpeedCode) == ts::kOk;
    std::vector<uint8_t> buffer(ts::kBlockSize);
    CDataPacket packet(buffer.data(), ts::kBlockSize);
    const int64_t startNs = bench::monotonicNs();
    while (ok) {
        packet.setDataLen(ts::kBlockSize);
        const uint32_t code = source->readDataPacket(&packet);
        if (code == ts::kOk) {
            result.bytes += packet.getDataLen();
            ++result.units;
        } else if (code == ts::kEndOfFile) {
            break;
        } else if (code != ts::kPacingWait) {
            std::fprintf(stderr, "ts_bench_platform: readDataPacket returned %u\n", code);
            ok = false;
        }
    }
    result.seconds = double(bench::monotonicNs() - startNs) / 1e9;
    source->releaseSource();
    deleteSourceFilter(port);
    return ok;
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

// Median over the repeats of the time per call, in ns.
template <class Call>
double nsPerCall(Call&& call)
{
    std::vector<double> perCall;
    for (int repeat = 0; repeat < kLogRepeats; ++repeat) {
        const int64_t startNs = bench::monotonicNs();
        for (int i = 0; i < kLogCalls; ++i)
            call();
        perCall.push_back(double(bench::monotonicNs() - startNs) / kLogCalls);
    }
    return bench::median(perCall);
}

int logCall()
{
    // Level 1 lies below the default threshold, milestones, and is filtered.
    ::setenv("TS_FILE_SOURCE_LOG_LEVEL", "2", 1);
    static const char* const kFn = "CTsSrcFilter::readControl";
    // Called through pointers the compiler cannot see through, as a call into
    // another library is made.
    volatile LogCallFn writeLog = &CQVWriteLog::writeLog;
    volatile LogCallFn emptyCall = &bench::emptyLogCall;
    const uint32_t port = 7;
    const double filteredNs = nsPerCall([&] {
        writeLog(QV_LOG_DETAIL, ts::kPacingWait, ts::kModuleId, ts::kLogSourceFile, __LINE__,
                 "[%s] %s time control failed.", kFn, "[PortID: 7]");
    });
    const double macroNs = nsPerCall([&] {
        TS_LOG(1, ts::kPacingWait, "[%s] %s time control failed.", kFn, ts::PortPrefix(port).text);
    });
    const double emptyNs = nsPerCall([&] {
        emptyCall(QV_LOG_DETAIL, ts::kPacingWait, ts::kModuleId, ts::kLogSourceFile, __LINE__,
                  "[%s] %s time control failed.", kFn, "[PortID: 7]");
    });
    return bench::writeJson(
               "-",
               {{"filtered_write_log_ns", filteredNs}, {"filtered_ts_log_ns", macroNs}, {"empty_call_ns", emptyNs}})
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "delivery" && argc == 4)
        return delivery(argv[2], std::atoi(argv[3]));
    if (command == "log" && argc == 2)
        return logCall();
    std::fprintf(stderr, "usage: ts_bench_platform delivery FILE RUNS | log\n");
    return 2;
}
