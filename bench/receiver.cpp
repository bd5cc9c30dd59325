// The receiving end of a paced stream: reads a transport stream from standard
// input, notes when each PCR-carrying packet arrives, and reports how late each
// arrived against its due time.
//
//   ts_bench_receiver --speed MILLI --rule plugin|exact --out FILE
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench_common.h"
#include "ts_packet.h"

namespace {

constexpr size_t kReadBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv)
{
    uint32_t speedMilli = 1000;
    bench::DueRule rule = bench::DueRule::kPlugin;
    std::string outPath;
    CLI::App app("Reads a paced transport stream from standard input and reports how late each PCR arrived.",
                 "ts_bench_receiver");
    app.add_option("--speed", speedMilli, "the stream's speed in thousandths of normal speed")
        ->check(CLI::Range(uint32_t(1), UINT32_MAX));
    app.add_option("--rule", rule, "the due times: the plug-in's pacing rule, or exact PCR times")
        ->transform(CLI::CheckedTransformer(std::map<std::string, bench::DueRule>{{"plugin", bench::DueRule::kPlugin},
                                                                                  {"exact", bench::DueRule::kExact}}));
    app.add_option("--out", outPath, "the JSON file to write")->required();
    CLI11_PARSE(app, argc, argv);

    // Room for a full read after the carried bytes: the parse loop stops with less than one packet
    // left, so carried stays below kPacketSize and a read at that offset cannot run past the end.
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
        // One stamp per read, taken before parsing so that parsing time does not count as
        // lateness. PCR packets completed by the same read share it, and a packet split over two
        // reads gets the time of the one that brought its last byte.
        const int64_t arrivalNs = bench::monotonicNs();
        bytes += uint64_t(n);
        const size_t available = carried + size_t(n);
        size_t off = 0;
        while (off + ts::kPacketSize <= available) {
            const uint8_t* packet = buffer.data() + off;
            // Out of step, the search moves on one byte at a time, so resyncs counts bytes
            // skipped, not breaks in the stream.
            if (!ts::hasSyncByte(packet)) {
                ++resyncs;
                ++off;
                continue;
            }
            if (ts::hasPcr(packet))
                arrivals.push_back({arrivalNs, ts::pcrBase(packet)});
            off += ts::kPacketSize;
        }
        // With 188-byte packets in step, 1000 available bytes give five packets, off ends at 940,
        // and the last 60 bytes move to the front for the next read to complete. The two ranges
        // can overlap when off is small, hence memmove.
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
