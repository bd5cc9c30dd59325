// The receiving end of the UDP output, for the pacing probe and the tests: a
// socket on 127.0.0.1, and how evenly the datagrams arrived against the line
// that spreads the packets between two PCRs evenly over the PCR interval.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace host {

struct ReceivedDatagram
{
    int64_t arrivalNanos = 0;  // the system clock's, as the kernel stamped it
    std::vector<uint8_t> bytes;
};

// Bound to a free port of 127.0.0.1. The kernel stamps each datagram as it
// arrives, so that the receiver's own scheduling does not count.
class LoopbackReceiver
{
public:
    LoopbackReceiver();
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // 0 when no socket could be bound.
    uint16_t port() const { return m_port; }
    // The next datagram, waiting for it up to timeoutMs.
    std::optional<ReceivedDatagram> receive(int timeoutMs);

private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

struct LineDeviation
{
    // Per pair of successive datagrams on one line: the gap between their
    // arrivals minus the gap between their last packets on the line, in ms.
    std::vector<double> gapDeviationMs;
    // Per PCR interval whose packets came in two or more datagrams: the time
    // from the first to the last of them, over the same time on the line.
    std::vector<double> intervalSpreads;
};

// A datagram's place is that of its last packet. A PCR step longer than the
// pacer spreads, or one backwards, breaks the line; packets before the first
// PCR of a line and after the last have no place. speedMilli is above 0.
LineDeviation measureAgainstLine(const std::vector<ReceivedDatagram>& datagrams, int32_t speedMilli);

}  // namespace host
