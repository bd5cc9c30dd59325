// Where every block a channel delivered came from, told by its bytes alone (a
// block is the file's own bytes, so it lies where the file holds them), and the
// runs of contiguous blocks that key-frame modes produce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "channel_driver.h"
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
};

// Locates each block the driver delivers while this lives.
class DeliveredRuns
{
public:
    DeliveredRuns(tsdriver::ChannelDriver& driver, const Bytes& file) : m_driver(driver), m_file(file)
    {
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
    void record(const uint8_t* pBlock, size_t length)
    {
        const int64_t dlStart = locate(pBlock, length);
        if (dlStart < 0) {
            ++m_unlocated;
            return;
        }
        if (m_runs.empty() || m_runs.back().end != dlStart)
            m_runs.push_back({dlStart, dlStart});
        m_runs.back().end = dlStart + int64_t(length);
    }

    // The block that continues the last one is the common case, and it settles
    // bytes that the file holds more than once; otherwise the first place the
    // file holds them.
    int64_t locate(const uint8_t* pBlock, size_t length) const
    {
        if (!m_runs.empty()) {
            const auto dlNext = size_t(m_runs.back().end);
            if (dlNext + length <= m_file.size() && std::equal(pBlock, pBlock + length, m_file.begin() + long(dlNext)))
                return int64_t(dlNext);
        }
        const auto it = std::search(m_file.begin(), m_file.end(), pBlock, pBlock + length);
        return it == m_file.end() ? -1 : int64_t(it - m_file.begin());
    }

    tsdriver::ChannelDriver& m_driver;
    const Bytes& m_file;
    std::vector<Run> m_runs;
    int32_t m_unlocated = 0;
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

// Every run is a frame of backward play: it starts at a PAT, each before the last.
inline void expectFramesWalkingBack(const DeliveredRuns& runs, const Bytes& file)
{
    const std::vector<int64_t> starts = runs.runStarts();
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_TRUE(isPatAt(file, starts[i])) << "frame " << i << " at " << starts[i];
        if (i > 0) {
            EXPECT_LT(starts[i], starts[i - 1]) << "frame " << i;
        }
    }
}

}  // namespace tshost
