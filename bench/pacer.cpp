// The reference pacer: the least a pacer can do. From the first PAT on, it
// writes the stream to standard output in pieces that end with a PCR packet,
// and before each piece sleeps to the absolute moment the previous PCR is due
// at the speed, on the nanosecond clock. What lateness remains is the
// machine's: waking up and passing the bytes on.
//
//   ts_bench_pacer FILE SPEED_MILLI
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "bench_common.h"
#include "ts_packet.h"

namespace {

bool writeAll(const uint8_t* data, int64_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

void sleepUntil(int64_t deadlineNs)
{
    const timespec deadline{time_t(deadlineNs / 1000000000), long(deadlineNs % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ts_bench_pacer FILE SPEED_MILLI\n");
        return 2;
    }
    const bench::MappedFile file(argv[1]);
    const double speedMilli = std::stod(argv[2]);
    const int64_t start = file.ok() ? bench::firstPatOffset(file.data(), file.size()) : -1;
    if (start < 0 || speedMilli <= 0) {
        std::fprintf(stderr, "ts_bench_pacer: %s is not a readable transport stream\n", argv[1]);
        return 1;
    }

    const int64_t originNs = bench::monotonicNs();
    int64_t beginBase = -1;
    int64_t previousBase = -1;
    int64_t pieceStart = start;
    for (int64_t off = start; off + ts::kPacketSize <= file.size(); off += ts::kPacketSize) {
        const uint8_t* packet = file.data() + off;
        if (!ts::hasPcr(packet))
            continue;
        if (beginBase < 0)
            beginBase = ts::pcrBase(packet);
        if (previousBase >= 0) {
            const int64_t ticks = ts::pcrDistance(beginBase, previousBase);
            sleepUntil(originNs + int64_t(bench::pacedNs(ticks, speedMilli)));
        }
        if (!writeAll(file.data() + pieceStart, off + ts::kPacketSize - pieceStart))
            return 1;
        pieceStart = off + ts::kPacketSize;
        previousBase = ts::pcrBase(packet);
    }
    return writeAll(file.data() + pieceStart, file.size() - pieceStart) ? 0 : 1;
}
