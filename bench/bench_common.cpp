/*
 * Turns PCR arrival times into lateness figures and supplies the clock, file mapping, packet scans
 * and JSON output around them. Arrivals are split into runs wherever the play time jumps, each run
 * is measured against its own earliest block, and the longest run also yields the drift. Nothing
 * is shared between calls; a mapping lives as long as its MappedFile object, so pointers into it
 * must not outlive that object.
 */
#include "bench_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>

#include "ts_packet.h"
#include "ts_time.h"

namespace bench {
namespace {

constexpr int64_t kReanchorTicks = ts::kReanchorGap * ts::kPcrTicksPerMs;
constexpr double kNsPerTick = 1e6 / double(ts::kPcrTicksPerMs);
// The drift compares the first and the last minute of a run, or tenths of a shorter one.
constexpr double kDriftWindowSeconds = 60;

struct Run
{
    std::vector<double> streamSeconds;
    std::vector<double> offsetsNs;  // arrival minus due, anchor unknown
};

// Needs a run with at least one sample. The unknown anchor is in both medians, so it cancels in
// the subtraction.
double driftOf(const Run& run)
{
    const double first = run.streamSeconds.front();
    const double last = run.streamSeconds.back();
    // A 100 s run compares its first and last 10 s; from 600 s on the window stays at 60 s.
    const double window = std::min(kDriftWindowSeconds, (last - first) / 10);
    std::vector<double> head;
    std::vector<double> tail;
    for (size_t i = 0; i < run.offsetsNs.size(); ++i) {
        if (run.streamSeconds[i] <= first + window)
            head.push_back(run.offsetsNs[i]);
        // Not an else: in a run of one sample, that sample is both head and tail, which gives a
        // drift of 0.
        if (run.streamSeconds[i] >= last - window)
            tail.push_back(run.offsetsNs[i]);
    }
    return (median(tail) - median(head)) / 1e6;
}

}  // namespace

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double pacedNs(int64_t ticks, double speedMilli)
{
    // For example, 90000 ticks are one second of play time, so at speedMilli 2000 they take 5e8
    // ns. The speed must not be 0.
    return double(ticks) * kNsPerTick * 1000.0 / speedMilli;
}

double median(std::vector<double> values)
{
    return summarize(std::move(values)).p50;
}

LatenessReport measureLateness(const std::vector<PcrArrival>& arrivals, uint32_t speedMilli, DueRule rule)
{
    LatenessReport report;
    if (arrivals.empty())
        return report;
    const int64_t beginBase = arrivals.front().pcrBase;
    const auto dueNs = [&](int64_t base) {
        if (rule == DueRule::kExact)
            return pacedNs(ts::pcrDistance(beginBase, base), speedMilli);
        // Each base is cut to whole ms before the distance is taken, so bases 89 and 90 lie 1 ms
        // apart though only one tick separates them.
        const int64_t playMs = ts::playTimeFromOrigin(base / ts::kPcrTicksPerMs, beginBase / ts::kPcrTicksPerMs);
        return double(ts::dueAfterAnchor(playMs, speedMilli)) * 1e6;
    };

    std::vector<Run> runs(1);
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const int64_t step = ts::pcrDistance(arrivals[i - 1].pcrBase, arrivals[i].pcrBase);
        // The block after a jump gives no sample, since its due time would rest on a PCR from
        // before the jump. It only serves as the predecessor of the next block.
        if (step > kReanchorTicks) {  // a jump forwards, or backwards across the modulus
            runs.emplace_back();
            continue;
        }
        runs.back().streamSeconds.push_back(double(ts::pcrDistance(beginBase, arrivals[i].pcrBase)) * kNsPerTick / 1e9);
        runs.back().offsetsNs.push_back(double(arrivals[i].arrivalNs) - dueNs(arrivals[i - 1].pcrBase));
    }

    const Run* longest = nullptr;
    for (const Run& run : runs) {
        if (run.offsetsNs.empty())
            continue;
        // Offsets of 5, 7 and 6 ms become lateness 0, 2 and 1, so no value is negative. Empty runs
        // are skipped above because they have no minimum to dereference.
        const double earliest = *std::min_element(run.offsetsNs.begin(), run.offsetsNs.end());
        for (size_t i = 0; i < run.offsetsNs.size(); ++i) {
            report.streamSeconds.push_back(run.streamSeconds[i]);
            report.latenessMs.push_back((run.offsetsNs[i] - earliest) / 1e6);
        }
        // On a tie the earlier run stays. The pointer holds because runs no longer grows here.
        if (longest == nullptr || run.offsetsNs.size() > longest->offsetsNs.size())
            longest = &run;
    }
    report.summary = summarize(report.latenessMs);
    if (longest != nullptr)
        report.driftMs = driftOf(*longest);
    return report;
}

int64_t firstPcrBase(const uint8_t* data, uint32_t length)
{
    const auto pcrAt = ts::firstPcrPacket(data, length);
    return pcrAt ? ts::pcrBase(data + *pcrAt) : -1;
}

MappedFile::MappedFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st
    {
    };
    // mmap rejects a length of 0, so an empty file leaves ok() false, just as a failed open does.
    // The mapping stays valid after the descriptor is closed.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        void* mapping = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping != MAP_FAILED) {
            m_data = static_cast<const uint8_t*>(mapping);
            m_size = st.st_size;
        }
    }
    ::close(fd);
}

MappedFile::~MappedFile()
{
    if (m_data != nullptr)
        ::munmap(const_cast<uint8_t*>(m_data), size_t(m_size));
}

int64_t firstPatOffset(const uint8_t* data, int64_t size)
{
    for (int64_t off = 0; off + ts::kPacketSize <= size; off += ts::kPacketSize) {
        // A lost sync byte ends the search, with no attempt to realign.
        if (!ts::hasSyncByte(data + off))
            return -1;
        if (ts::pid(data + off) == ts::kPatPid)
            return off;
    }
    return -1;
}

Json summaryJson(const Summary& summary)
{
    return {{"samples", uint64_t(summary.samples)}, {"p50", summary.p50}, {"p99", summary.p99}, {"max", summary.max}};
}

Json pairsJson(const std::vector<double>& xs, const std::vector<double>& ys)
{
    Json pairs = Json::array();
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i)
        pairs.push_back({xs[i], ys[i]});
    return pairs;
}

bool writeJson(const std::string& path, const Json& json)
{
    if (path == "-") {
        // endl flushes, so the stream state tested next covers the write itself.
        std::cout << json.dump() << std::endl;
        return bool(std::cout);
    }
    std::ofstream out(path);
    out << json.dump() << "\n";
    return bool(out);
}

}  // namespace bench
