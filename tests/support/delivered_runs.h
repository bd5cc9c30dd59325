// Where every block a channel delivered came from, told by its bytes alone (a
// block is the file's own bytes, so it lies where the file holds them), and the
// runs of contiguous blocks that key-frame modes produce. A block of the
// programme's tables alone, which a move to a key picture without a PAT of
// its own sends first, belongs to the run after it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel_driver.h"
#include "trick_judge.h"
#include "ts_file_source_codes.h"
#include "ts_packet.h"

namespace tshost {

using Bytes = std::vector<uint8_t>;

inline bool isPatAt(const Bytes& file, int64_t dlOffset)
{
    if (dlOffset < 0 || dlOffset + ts::kPacketSize > int64_t(file.size()))
        return false;
    const uint8_t* pPacket = file.data() + dlOffset;
    return ts::hasSyncByte(pPacket) && ts::pid(pPacket) == ts::kPatPid;
}

// Blocks delivered back to back, as one frame of a key-frame mode goes out.
struct Run
{
    int64_t start = 0;
    int64_t end = 0;
    bool afterTables = false;  // the programme's tables went out just before it
};

// Locates each block the driver delivers while this lives.
class DeliveredRuns
{
public:
    DeliveredRuns(tsdriver::ChannelDriver& driver, const Bytes& file) : m_driver(driver), m_file(file)
    {
        if (const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(file))
            m_pmtPid = video->pmtPid;
        m_driver.observeBlocks([this](const uint8_t* pBlock, uint32_t length) {
            record(pBlock, length);
        });
    }
    ~DeliveredRuns() { m_driver.observeBlocks({}); }
    DeliveredRuns(const DeliveredRuns&) = delete;
    DeliveredRuns& operator=(const DeliveredRuns&) = delete;

    // Forgets the runs, to look at what follows.
    void clear()
    {
        m_runs.clear();
        m_unlocated = 0;
        m_bTablesSent = false;
    }

    const std::vector<Run>& runs() const { return m_runs; }
    std::vector<int64_t> runStarts() const
    {
        std::vector<int64_t> starts;
        for (const Run& run : m_runs)
            starts.push_back(run.start);
        return starts;
    }
    int32_t unlocatedBlocks() const { return m_unlocated; }

private:
    // PAT and PMT packets only.
    bool isTables(const uint8_t* pBlock, size_t length) const
    {
        for (size_t at = 0; at + ts::kPacketSize <= length; at += ts::kPacketSize)
            if (ts::pid(pBlock + at) != ts::kPatPid && (m_pmtPid == 0 || ts::pid(pBlock + at) != m_pmtPid))
                return false;
        return length >= ts::kPacketSize;
    }

    void record(const uint8_t* pBlock, size_t length)
    {
        if (isTables(pBlock, length) && (m_runs.empty() || !continuesLastRun(pBlock, length))) {
            m_bTablesSent = true;
            return;
        }
        const int64_t dlStart = locate(pBlock, length);
        if (dlStart < 0) {
            ++m_unlocated;
            return;
        }
        if (m_runs.empty() || m_runs.back().end != dlStart || m_bTablesSent)
            m_runs.push_back({dlStart, dlStart, m_bTablesSent});
        m_runs.back().end = dlStart + int64_t(length);
        m_bTablesSent = false;
    }

    bool continuesLastRun(const uint8_t* pBlock, size_t length) const
    {
        const auto dlNext = size_t(m_runs.back().end);
        return dlNext + length <= m_file.size() && std::equal(pBlock, pBlock + length, m_file.begin() + long(dlNext));
    }

    // The block that continues the last one is the common case, and it settles
    // bytes that the file holds more than once; otherwise the first place the
    // file holds them.
    int64_t locate(const uint8_t* pBlock, size_t length) const
    {
        if (!m_runs.empty() && continuesLastRun(pBlock, length))
            return m_runs.back().end;
        const auto it = std::search(m_file.begin(), m_file.end(), pBlock, pBlock + length);
        return it == m_file.end() ? -1 : int64_t(it - m_file.begin());
    }

    tsdriver::ChannelDriver& m_driver;
    const Bytes& m_file;
    uint32_t m_pmtPid = 0;
    std::vector<Run> m_runs;
    int32_t m_unlocated = 0;
    bool m_bTablesSent = false;
};

// A channel whose deliveries are located in the file it plays.
struct LocatedChannel
{
    LocatedChannel(const tsdriver::Exports& exports, uint32_t port, const std::string& name, const Bytes& file)
        : driver(exports, port, name), runs(driver, file)
    {}
    // Forgets the runs and the read results, to look at what follows.
    void clear()
    {
        runs.clear();
        driver.clearDelivered();
    }

    tsdriver::ChannelDriver driver;
    DeliveredRuns runs;
};

// Reads until the filter stopped at the end of the file.
inline tsdriver::ReadOutcome readToTheEnd(tsdriver::ChannelDriver& driver, uint64_t maxCalls)
{
    return driver.readUntil(
        [&driver](uint32_t ulResult) {
            return ulResult == ts::kEndOfFile && driver.readEnd();
        },
        maxCalls);
}

// Whether a run starts at a key position: a PAT, or a random-access picture
// the programme's tables went out for.
inline bool startsAtKeyPosition(const Run& run, const Bytes& file)
{
    if (!run.afterTables)
        return isPatAt(file, run.start);
    const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(file);
    if (!video)
        return false;
    const std::vector<size_t> pictures = tsmedia::randomAccessPictures(file, *video);
    return std::binary_search(pictures.begin(), pictures.end(), size_t(run.start));
}

// Every run is a frame of backward play: it starts at a key position, each
// before the last.
inline void expectFramesWalkingBack(const DeliveredRuns& runs, const Bytes& file)
{
    const std::vector<Run>& all = runs.runs();
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(startsAtKeyPosition(all[i], file)) << "frame " << i << " at " << all[i].start;
        if (i > 0) {
            EXPECT_LT(all[i].start, all[i - 1].start) << "frame " << i;
        }
    }
}

}  // namespace tshost
