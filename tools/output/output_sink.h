// Where the delivered stream goes: a file descriptor (standard output or a
// file), UDP datagrams, or nowhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ts_packet.h"

namespace host {

class OutputSink
{
public:
    virtual ~OutputSink() = default;
    // Writes the whole packets of a delivered block. The plug-in's last block
    // of a file can end in a partial packet, which no output carries: it is
    // dropped and counted. False when the output is gone (a closed pipe, a
    // failed write); error() says why.
    bool write(const uint8_t* data, uint32_t length)
    {
        const uint32_t whole = length / ts::kPacketSize * ts::kPacketSize;
        m_droppedBytes += length - whole;
        return whole == 0 || writePackets(data, whole);
    }
    // The stream stops here (a pause, an end): what the sink holds back goes
    // out now. False when the output is gone.
    virtual bool flush() { return true; }
    // The host is quitting: what is held for later goes out at once.
    virtual void hurry() {}
    // The writes that follow carry forward play paced in real time at this
    // speed (thousandths), or, with 0, blocks that are not paced.
    void setPacedSpeed(int32_t speedMilli) { m_pacedSpeedMilli = speedMilli; }
    const std::string& error() const { return m_error; }
    // The reader went away (a player that quit): the end of playing, not a failure.
    bool closedByReader() const { return m_closedByReader; }
    // Bytes of partial packets dropped so far.
    uint64_t droppedBytes() const { return m_droppedBytes; }

protected:
    virtual bool writePackets(const uint8_t* data, uint32_t length) = 0;

    std::string m_error;
    bool m_closedByReader = false;
    int32_t m_pacedSpeedMilli = 0;

private:
    uint64_t m_droppedBytes = 0;
};

// How the UDP output times its datagrams.
enum class UdpTiming
{
    kSpread,  // the packets between two PCRs evenly over the time between them
    kBurst,   // each delivered block at once
};

// Owns the descriptor unless it is standard output.
std::unique_ptr<OutputSink> makeStdoutSink();
// Nothing and a message when the file cannot be created.
std::unique_ptr<OutputSink> makeFileSink(const std::string& path, std::string& error);
// "HOST:PORT"; nothing and a message when it does not resolve.
std::unique_ptr<OutputSink> makeUdpSink(const std::string& destination, UdpTiming timing, std::string& error);
std::unique_ptr<OutputSink> makeDiscardSink();

}  // namespace host
