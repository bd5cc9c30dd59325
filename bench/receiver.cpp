// The receiving end of a paced stream: reads a transport stream from standard
// input, notes when each PCR-carrying packet arrives, and reports how late each
// arrived against its due time.
//
//   ts_bench_receiver --speed MILLI --rule plugin|exact --out FILE
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "ts_packet.h"

namespace {

constexpr size_t kReadBytes = 1 << 20;

int usage()
{
    std::fprintf(stderr, "usage: ts_bench_receiver --speed MILLI --rule plugin|exact --out FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t speedMilli = 1000;
    bench::DueRule rule = bench::DueRule::kPlugin;
    std::string outPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--speed")
            speedMilli = static_cast<uint32_t>(std::stoul(value));
        else if (option == "--rule" && (value == "plugin" || value == "exact"))
            rule = value == "plugin" ? bench::DueRule::kPlugin : bench::DueRule::kExact;
        else if (option == "--out")
            outPath = value;
        else
            return usage();
    }
    if (outPath.empty() || speedMilli == 0)
        return usage();

    std::vector<uint8_t> buffer(kReadBytes + ts::kPacketSize);
    size_t carried = 0;  // bytes of an incomplete packet kept from the previous read
    uint64_t bytes = 0;
    uint64_t resyncs = 0;
    std::vector<bench::PcrArrival> arrivals;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data() + carried, kReadBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const int64_t arrivalNs = bench::monotonicNs();
        bytes += uint64_t(n);
        const size_t available = carried + size_t(n);
        size_t off = 0;
        while (off + ts::kPacketSize <= available) {
            const uint8_t* packet = buffer.data() + off;
            if (!ts::hasSyncByte(packet)) {
                ++resyncs;
                ++off;
                continue;
            }
            if (ts::hasPcr(packet))
                arrivals.push_back({arrivalNs, ts::pcrBase(packet)});
            off += ts::kPacketSize;
        }
        carried = available - off;
        std::memmove(buffer.data(), buffer.data() + off, carried);
    }

    const bench::LatenessReport report = bench::measureLateness(arrivals, speedMilli, rule);
    const bench::Json json = {{"bytes", bytes},
                              {"pcr_blocks", uint64_t(arrivals.size())},
                              {"resync_bytes", resyncs},
                              {"lateness_ms", bench::summaryJson(report.summary)},
                              {"drift_ms", report.driftMs},
                              {"series", bench::pairsJson(report.streamSeconds, report.latenessMs)}};
    return bench::writeJson(outPath, json) ? 0 : 1;
}
