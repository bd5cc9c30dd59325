// A recorder that is still writing: appends a finished recording to its file at
// the rate of its PCRs, in chunks of varying sizes, many of which end inside a
// packet. The schedule is worked out once from the recording's bytes; two
// writers follow it: the one here on the real file system, on a thread and
// the real clock, and that of virtual_time_writer.h on the test platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ts_writer.h"

namespace tsgrow {

// When the recorder has written how much: the file holds `length` bytes from
// `atMs` after the writer started.
struct Append
{
    int64_t atMs;
    size_t length;
};

// Cuts the recording into chunks whose sizes go round chunkSizes, and dates
// each chunk by the last PCR it completes, as a recorder that has written the
// first openLength bytes by 0 and goes on in real time: a chunk is written
// once the stream has reached its time. The sizes should include ones that
// are not multiples of 188.
std::vector<Append> appendSchedule(const tsw::Bytes& recording, size_t openLength,
                                   const std::vector<size_t>& chunkSizes);
// Chunk sizes that cut packets everywhere: a packet and a byte, two bytes, a
// block and a bit, a third of a packet, tens of packets.
std::vector<size_t> oddChunkSizes();

// Appends on the real file system: the first chunk is written at construction,
// the rest by a thread at their times. The destructor stops and joins it.
class RealTimeWriter
{
public:
    RealTimeWriter(std::string strPath, const tsw::Bytes& recording, std::vector<Append> schedule);
    ~RealTimeWriter();
    RealTimeWriter(const RealTimeWriter&) = delete;
    RealTimeWriter& operator=(const RealTimeWriter&) = delete;

    void join();  // until the last chunk is written
    bool done() const { return m_bDone.load(); }

private:
    void run();

    const std::string m_strPath;
    const tsw::Bytes& m_recording;
    const std::vector<Append> m_schedule;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

}  // namespace tsgrow
