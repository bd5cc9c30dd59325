/*
 * Turns a recording into a list of file lengths over time and plays that list onto a real file.
 * One pass over the PCRs maps packet ends to play times, and the schedule looks up the time each
 * growing length has reached. The constructor writes the first entry's bytes; a thread then
 * appends the rest, each entry adding what lies past the previous length. The recording is held by
 * reference, so it must outlive the writer.
 */
#include "growing_writer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace tsgrow {
namespace {

// The play time of the last PCR among the whole packets of [0, length), in ms
// after the recording's first PCR; 0 before the first.
class PcrTimes
{
public:
    explicit PcrTimes(const tsw::Bytes& recording)
    {
        std::optional<uint64_t> first;
        for (size_t off = 0; off + tsw::kPacketSize <= recording.size(); off += tsw::kPacketSize) {
            const std::optional<tsw::Pcr> pcr = tsw::readPcr(recording.data() + off);
            if (!pcr)
                continue;
            if (!first)
                first = pcr->base;
            // Adding the modulus first keeps the difference right across a wrap: from 8589934000
            // to 500 is 1092 ticks.
            const uint64_t ticks = (pcr->base + tsw::kPcrBaseModulus - *first) % tsw::kPcrBaseModulus;
            // Keyed by the packet's end, so a PCR counts only once its whole packet is written.
            m_ends.push_back({off + tsw::kPacketSize, int64_t(ticks / tsw::kTicksPerMs)});
        }
    }

    int64_t msBefore(size_t length) const
    {
        int64_t ms = 0;
        for (const auto& [end, at] : m_ends) {
            if (end > length)
                break;
            ms = at;
        }
        return ms;
    }

private:
    std::vector<std::pair<size_t, int64_t>> m_ends;
};

}  // namespace

std::vector<Append> appendSchedule(const tsw::Bytes& recording, size_t openLength,
                                   const std::vector<size_t>& chunkSizes)
{
    if (chunkSizes.empty() || openLength > recording.size())
        throw std::invalid_argument("appendSchedule: no chunk sizes, or an open length past the recording");
    // The recorder has been writing in real time up to the open length.
    const PcrTimes times(recording);
    const int64_t dlStartMs = times.msBefore(openLength);
    std::vector<Append> schedule{{0, openLength}};
    size_t length = openLength;
    // At least one size must be above zero, or the length never reaches the end.
    for (size_t i = 0; length < recording.size(); ++i) {
        length = std::min(recording.size(), length + chunkSizes[i % chunkSizes.size()]);
        // Nothing but the open length is there at 0.
        schedule.push_back({std::max({schedule.back().atMs, int64_t{1}, times.msBefore(length) - dlStartMs}), length});
    }
    return schedule;
}

std::vector<size_t> oddChunkSizes()
{
    // One round adds up to 10583 bytes, 55 more than 56 packets, so the cuts shift within the
    // packet from round to round.
    return {189, 2, 1000, 61, 20 * tsw::kPacketSize + 7, 4999, 1, 3 * tsw::kPacketSize};
}

RealTimeWriter::RealTimeWriter(std::string strPath, const tsw::Bytes& recording, std::vector<Append> schedule)
    : m_strPath(std::move(strPath)), m_recording(recording), m_schedule(std::move(schedule))
{
    tsw::writeFile(m_strPath, tsw::Bytes(recording.begin(), recording.begin() + std::ptrdiff_t(m_schedule[0].length)));
    m_thread = std::thread([this] {
        run();
    });
}

RealTimeWriter::~RealTimeWriter()
{
    // The thread looks at the flag only between chunks, so a sleep under way and its write finish
    // first.
    m_bStop.store(true);
    join();
}

void RealTimeWriter::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void RealTimeWriter::run()
{
    std::ofstream out(m_strPath, std::ios::binary | std::ios::app);
    const auto start = std::chrono::steady_clock::now();
    // Entry 0 is already in the file.
    for (size_t i = 1; i < m_schedule.size() && !m_bStop.load(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(m_schedule[i].atMs));
        const size_t from = m_schedule[i - 1].length;
        out.write(reinterpret_cast<const char*>(m_recording.data() + from),
                  std::streamsize(m_schedule[i].length - from));
        out.flush();  // each chunk reaches the file on its own, as a recorder's write does
    }
    m_bDone.store(true);
}

}  // namespace tsgrow
