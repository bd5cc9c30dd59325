// Where the delivered stream goes: a file descriptor (standard output or a
// file), UDP datagrams, or nowhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class OutputSink {
public:
    virtual ~OutputSink() = default;
    // False when the output is gone (a closed pipe, a failed write); error() says why.
    virtual bool write(const uint8_t* data, uint32_t length) = 0;
    const std::string& error() const { return m_error; }
    // The reader went away (a player that quit): the end of playing, not a failure.
    bool closedByReader() const { return m_closedByReader; }

protected:
    std::string m_error;
    bool m_closedByReader = false;
};

// Owns the descriptor unless it is standard output.
std::unique_ptr<OutputSink> makeStdoutSink();
// Nothing and a message when the file cannot be created.
std::unique_ptr<OutputSink> makeFileSink(const std::string& path, std::string& error);
// "HOST:PORT"; nothing and a message when it does not resolve.
std::unique_ptr<OutputSink> makeUdpSink(const std::string& destination, std::string& error);
std::unique_ptr<OutputSink> makeDiscardSink();

// Splits a stream into datagrams of whole 188-byte packets, at most seven
// (1316 bytes) each, carrying an incomplete packet over to the next call. Every
// call sends what it can at once, so that datagrams keep the delivery's timing.
class DatagramPacker {
public:
    static constexpr uint32_t kMaxPacketsPerDatagram = 7;

    // The datagrams to send after appending data.
    std::vector<std::vector<uint8_t>> pack(const uint8_t* data, uint32_t length);

private:
    std::vector<uint8_t> m_partial;
};

}  // namespace host
