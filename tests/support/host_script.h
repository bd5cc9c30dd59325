// A host driving a filter through its public interfaces only, the same way on
// the test platform and through the shipped library: read calls in a loop,
// speed codes and jumps, and where every delivered block came from, told by its
// bytes alone (a block is the file's own bytes, so it lies where the file holds
// them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CDataPacket.h"
#include "CIMediaOperate.h"
#include "CISourceFilter.h"
#include "media_fixtures.h"
#include "ts_file_source_codes.h"

namespace tshost {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacketBytes = 188;
constexpr uint32_t kBlockBytes = 940;

inline bool isPatAt(const Bytes& file, int64_t dlOffset)
{
    if (dlOffset < 0 || size_t(dlOffset) + kPacketBytes > file.size())
        return false;
    const uint8_t* pPacket = file.data() + dlOffset;
    return pPacket[0] == 0x47 && (pPacket[1] & 0x1F) == 0 && pPacket[2] == 0;
}

// Blocks delivered back to back, as one frame of a key-frame mode goes out.
struct Run
{
    int64_t start = 0;
    int64_t end = 0;
};

class Host
{
public:
    Host(CISourceFilter& sourceSide, CIMediaOperate& controlSide, const Bytes& file)
        : source(sourceSide), control(controlSide), m_file(file), m_buffer(kBlockBytes),
          m_packet(m_buffer.data(), kBlockBytes)
    {}

    // One read call; a delivered block is located and added to the runs.
    uint32_t read()
    {
        m_packet.setDataLen(kBlockBytes);
        const uint32_t ulResult = source.readDataPacket(&m_packet);
        if (ulResult == ts::kOk)
            record(m_buffer.data(), m_packet.getDataLen());
        return ulResult;
    }

    struct Stop
    {
        uint32_t result = 1;
        int32_t calls = 0;
        bool budgetSpent = false;
    };

    // Reads until a result that stops the loop, or until the budget of calls
    // is spent; the last result.
    Stop readUntil(const std::function<bool(uint32_t)>& stop, int32_t lMaxCalls)
    {
        Stop outcome;
        for (outcome.calls = 1; outcome.calls <= lMaxCalls; ++outcome.calls) {
            outcome.result = read();
            ++m_results[outcome.result];
            if (stop(outcome.result))
                return outcome;
        }
        outcome.budgetSpent = true;
        return outcome;
    }

    // Reads until the filter stopped at the end of the file.
    Stop readToTheEnd(int32_t lMaxCalls)
    {
        return readUntil(
            [this](uint32_t ulResult) {
                return ulResult == ts::kEndOfFile && control.isReadEnd() == 1;
            },
            lMaxCalls);
    }

    // Reads until anything but a delivery, a pacing wait or an end that did
    // not stop the filter: an end that did, a pause, the beginning, a failure.
    Stop readUntilStopped(int32_t lMaxCalls)
    {
        return readUntil(
            [this](uint32_t ulResult) {
                if (ulResult == ts::kEndOfFile && control.isReadEnd() == 0) {
                    ++m_endsPassed;
                    return false;
                }
                return ulResult != ts::kOk && ulResult != ts::kPacingWait;
            },
            lMaxCalls);
    }

    // Forgets the runs and the result counts, to look at what follows.
    void clear()
    {
        m_runs.clear();
        m_unlocated = 0;
        m_results.clear();
        m_endsPassed = 0;
    }

    std::string curPlaySeconds()
    {
        std::string strSeconds;
        return control.getCurPlayTime(strSeconds) == ts::kOk ? strSeconds : "?";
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
    int32_t count(uint32_t ulResult) const
    {
        const auto it = m_results.find(ulResult);
        return it == m_results.end() ? 0 : it->second;
    }
    // Ends (kEndOfFile) met by readUntilStopped that left the filter playing.
    int32_t endsPassed() const { return m_endsPassed; }

    CISourceFilter& source;
    CIMediaOperate& control;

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

    const Bytes& m_file;
    std::vector<uint8_t> m_buffer;
    CDataPacket m_packet;
    std::vector<Run> m_runs;
    int32_t m_unlocated = 0;
    std::map<uint32_t, int32_t> m_results;
    int32_t m_endsPassed = 0;
};

}  // namespace tshost
