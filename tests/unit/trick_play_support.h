// The steps the trick-play tests share over the channel driver: where each
// delivered block came from, the runs of contiguous
// blocks that trick play produces, and the step callbacks it made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel_driver.h"
#include "filter_fixture.h"
#include "ts_constants.h"
#include "ts_srcfilter_test_view.h"
#include "ts_writer.h"

namespace trickplay {

// One readDataPacket call: its result and, for 0, where the bytes came from.
struct Read
{
    uint32_t result = ts::kErrGeneric;
    int64_t start = -1;  // file offset of the first byte delivered
    tsw::Bytes bytes;
    int64_t end() const { return start + static_cast<int64_t>(bytes.size()); }
};

// Blocks delivered back to back, as one frame of a key-frame mode goes out.
struct BlockRun
{
    int64_t start = 0;
    tsw::Bytes bytes;
    tsw::Bytes lastBlock;
};

inline uint16_t packetPid(const uint8_t* pPacket)
{
    return static_cast<uint16_t>(((pPacket[1] & 0x1F) << 8) | pPacket[2]);
}

inline bool payloadUnitStart(const uint8_t* pPacket)
{
    return (pPacket[1] & 0x40) != 0;
}

// PCR bases of the packets of a PID that carry one, in delivery order.
inline std::vector<uint64_t> pcrBasesOn(const tsw::Bytes& bytes, uint16_t pid)
{
    std::vector<uint64_t> bases;
    for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize) {
        const uint8_t* pPacket = bytes.data() + off;
        if (packetPid(pPacket) != pid)
            continue;
        if (const std::optional<tsw::Pcr> pcr = tsw::readPcr(pPacket))
            bases.push_back(pcr->base);
    }
    return bases;
}

// The step callbacks the filter made: the port each one named and where the
// read position stood when it came.
struct StepCall
{
    uint32_t port;
    int64_t position;
};
inline std::vector<StepCall> g_stepCalls;
inline CTsSrcFilter* g_steppingFilter = nullptr;

inline int32_t recordStepCall(uint32_t ulPortID)
{
    g_stepCalls.push_back({ulPortID, g_steppingFilter != nullptr ? testView(*g_steppingFilter).state().curPos : -1});
    return 0;
}

// The name the trick-play tests give the filter they drive on the test port.
inline constexpr const char* kTrickPlayName = "trick-play";

// Serves the bytes under the path first, then opens it as the host does;
// without bytes the path is one the test platform already serves, or a real file.
inline uint32_t openServed(tsdriver::ChannelDriver& driver, const std::string& strPath, const tsw::Bytes& bytes = {})
{
    if (!bytes.empty())
        fake::addMemoryFile(strPath, bytes);
    return driver.open(strPath);
}

// Records the step callbacks of the driver's filter in g_stepCalls; the
// driver's own count of them stops.
inline void watchSteps(tsdriver::ChannelDriver& driver)
{
    g_stepCalls.clear();
    g_steppingFilter = &tsfix::filterOf(driver);
    driver.media().setStepCallback(&recordStepCall);
}

// One read call and, for a block, where in the file it came from.
inline Read readOnce(tsdriver::ChannelDriver& driver)
{
    Read outcome;
    outcome.result = driver.read();
    if (outcome.result == ts::kOk) {
        outcome.bytes = driver.lastBlock();
        // Only the reading thread's own state: other threads may change the rest.
        outcome.start =
            testView(tsfix::filterOf(driver)).fileState().m_dlCurPos - static_cast<int64_t>(outcome.bytes.size());
    }
    return outcome;
}

// Reads until a call returns one of the results that stop, or the call
// budget is spent; pacing waits are taken and not kept.
inline std::vector<Read> readUntil(tsdriver::ChannelDriver& driver, std::initializer_list<uint32_t> stopResults,
                                   int32_t lMaxCalls = 100000)
{
    std::vector<Read> reads;
    for (int32_t i = 0; i < lMaxCalls; ++i) {
        Read outcome = readOnce(driver);
        const bool bStop = std::find(stopResults.begin(), stopResults.end(), outcome.result) != stopResults.end();
        if (outcome.result != ts::kPacingWait)
            reads.push_back(std::move(outcome));
        if (bStop)
            return reads;
    }
    ADD_FAILURE() << "no stopping result within " << lMaxCalls << " read calls";
    return reads;
}

// The next block delivered, waiting out the pacing.
inline Read nextBlock(tsdriver::ChannelDriver& driver)
{
    std::vector<Read> reads = readUntil(driver, {ts::kOk}, 1000);
    return reads.empty() ? Read{} : reads.back();
}

// Groups the blocks delivered by these calls into runs of contiguous bytes.
inline std::vector<BlockRun> runsOf(const std::vector<Read>& reads)
{
    std::vector<BlockRun> runs;
    for (const Read& outcome : reads) {
        if (outcome.result != ts::kOk)
            continue;
        if (runs.empty() || runs.back().start + static_cast<int64_t>(runs.back().bytes.size()) != outcome.start)
            runs.push_back({outcome.start, {}, {}});
        tsw::append(runs.back().bytes, outcome.bytes);
        runs.back().lastBlock = outcome.bytes;
    }
    return runs;
}

inline std::vector<int64_t> runStarts(const std::vector<BlockRun>& runs)
{
    std::vector<int64_t> starts;
    for (const BlockRun& run : runs)
        starts.push_back(run.start);
    return starts;
}

}  // namespace trickplay
