/*
 * Receives datagrams on a loopback socket with their arrival times and compares those times with
 * an ideal schedule drawn from the PCRs in the data. The measurement numbers the packets across
 * all datagrams, joins successive PCRs into lines, and gives each datagram a place on a line by
 * its last packet. Arrival gaps are then set against the gaps between places. The datagrams must
 * be in order of arrival, since packet numbers are counted through them.
 */
#include "udp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "datagram_pacer.h"
#include "ts_packet.h"
#include "ts_scan.h"

namespace host {
namespace {

using ts::kPacketSize;
using ts::kPcrTicksPerMs;
using ts::pcrDistance;

// Room for the bursts of the unpaced output and a receiver that falls behind.
constexpr int kReceiveBufferBytes = 8 << 20;
// More than a UDP datagram over IPv4 can carry, so none is cut short.
constexpr size_t kLargestDatagram = 65536;

struct PcrPacket
{
    size_t packet = 0;  // index in the stream
    uint64_t base = 0;
};

// The packets after one PCR up to the next one.
struct Interval
{
    // False for a step too long to spread; the other fields then stay zero and mean nothing.
    bool onLine = false;
    size_t line = 0;
    uint64_t startTicks = 0;  // of its opening PCR, from the line's start
    uint64_t step = 0;
};

// ticks counts from the start of the line, so two places can be compared only when their line is
// the same.
struct Place
{
    size_t line = 0;
    size_t closingPcr = 0;  // index of the PCR that ends its interval, or that starts the line
    double ticks = 0;
};

}  // namespace

// A failure at any step leaves the port at 0, which is how callers learn of it.
LoopbackReceiver::LoopbackReceiver()
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return;
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    ::setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The port stays zero, which lets the kernel choose a free one; getsockname then reads back
    // its choice.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

LoopbackReceiver::~LoopbackReceiver()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

std::optional<ReceivedDatagram> LoopbackReceiver::receive(int timeoutMs)
{
    pollfd wait{m_socket, POLLIN, 0};
    // Without a bound port this returns at once instead of waiting out the timeout.
    if (m_port == 0 || ::poll(&wait, 1, timeoutMs) <= 0)
        return std::nullopt;
    ReceivedDatagram datagram;
    datagram.bytes.resize(kLargestDatagram);
    iovec data{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(m_socket, &message, 0);
    if (size < 0)
        return std::nullopt;
    // The buffer was made as large as a datagram can be; now it shrinks to what arrived.
    datagram.bytes.resize(size_t(size));
    // A fallback for a message without a kernel stamp, from the same clock the kernel stamps with.
    timespec stamp{};
    ::clock_gettime(CLOCK_REALTIME, &stamp);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    datagram.arrivalNanos = int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    return datagram;
}

namespace {

// Each PCR with the index of its packet in the stream, and the index of each
// datagram's last packet.
struct StreamPcrs
{
    std::vector<PcrPacket> pcrs;
    std::vector<std::optional<size_t>> lastPackets;
};

// Packets are numbered through the whole stream; a tail shorter than a packet is not counted.
StreamPcrs streamPcrs(const std::vector<ReceivedDatagram>& datagrams)
{
    StreamPcrs stream;
    size_t packets = 0;
    for (const auto& datagram : datagrams) {
        for (size_t off = 0; off + kPacketSize <= datagram.bytes.size(); off += kPacketSize, ++packets)
            if (const auto base = firstPcrInBlock(datagram.bytes.data() + off, kPacketSize))
                stream.pcrs.push_back({packets, *base});
        // Two datagrams of 7 packets give 6 and 13. One without a whole packet repeats the number
        // before it, or has none at the start.
        stream.lastPackets.push_back(packets > 0 ? std::optional<size_t>(packets - 1) : std::nullopt);
    }
    return stream;
}

// The interval after each PCR; a step the pacer does not spread starts a new line.
std::vector<Interval> intervalsOnLines(const std::vector<PcrPacket>& pcrs)
{
    std::vector<Interval> intervals;
    size_t line = 0;
    uint64_t lineTicks = 0;
    // Interval k lies between PCR k and PCR k + 1. Written as k + 1 < size, the test also holds
    // for no PCRs, where size - 1 would wrap around.
    for (size_t k = 0; k + 1 < pcrs.size(); ++k) {
        const uint64_t step = pcrDistance(pcrs[k].base, pcrs[k + 1].base);
        if (step > DatagramPacer::kMaxSpreadTicks) {
            // The empty entry keeps the intervals' indexes in step with the PCRs'.
            intervals.push_back({});
            ++line;
            lineTicks = 0;
            continue;
        }
        // Steps of 3000 and 3600 ticks start at 0 and 3000, and the next interval at 6600.
        intervals.push_back({true, line, lineTicks, step});
        lineTicks += step;
    }
    return intervals;
}

// Where on its line a datagram's last packet lies: nothing off every line.
std::optional<Place> placeOnLine(const std::optional<size_t>& last, const std::vector<PcrPacket>& pcrs,
                                 const std::vector<Interval>& intervals)
{
    // Finds the first PCR at or after the packet, relying on the PCRs being in packet order.
    const auto closing =
        !last ? pcrs.end() : std::lower_bound(pcrs.begin(), pcrs.end(), *last, [](const PcrPacket& p, size_t packet) {
            return p.packet < packet;
        });
    if (closing == pcrs.end())
        return std::nullopt;
    const auto index = static_cast<size_t>(closing - pcrs.begin());
    if (index > 0 && intervals[index - 1].onLine) {
        const Interval& interval = intervals[index - 1];
        const PcrPacket& opening = pcrs[index - 1];
        // With PCRs in packets 10 and 20, packet 15 lies at 0.5 and packet 20 at 1. The divisor is
        // above 0, as a packet adds at most one PCR.
        const double fraction = double(*last - opening.packet) / double(closing->packet - opening.packet);
        return Place{interval.line, index, double(interval.startTicks) + fraction * double(interval.step)};
    }
    // No line leads up to this PCR, but one starts at it. Its own index as closingPcr keeps it out
    // of the next interval's group.
    if (closing->packet == *last && index < intervals.size() && intervals[index].onLine)
        return Place{intervals[index].line, index, double(intervals[index].startTicks)};  // the PCR that starts a line
    return std::nullopt;
}

}  // namespace

LineDeviation measureAgainstLine(const std::vector<ReceivedDatagram>& datagrams, int32_t speedMilli)
{
    const StreamPcrs stream = streamPcrs(datagrams);
    const std::vector<Interval> intervals = intervalsOnLines(stream.pcrs);
    std::vector<std::optional<Place>> places;
    for (const auto& last : stream.lastPackets)
        places.push_back(placeOnLine(last, stream.pcrs, intervals));

    // The length of a PCR tick in playing time: at speed 2000 it is half of that at 1000.
    const double nanosPerTick = 1e9 / double(kPcrTicksPerMs * 1000) * 1000.0 / double(speedMilli);
    LineDeviation deviation;
    size_t groupFirst = 0;
    for (size_t j = 0; j < datagrams.size(); ++j) {
        if (!places[j])
            continue;
        const auto arrivedAfter = [&](size_t from) {
            return double(datagrams[j].arrivalNanos - datagrams[from].arrivalNanos);
        };
        const auto lineAfter = [&](size_t from) {
            return (places[j]->ticks - places[from]->ticks) * nanosPerTick;
        };
        // Only direct neighbours on one line form a gap. Arrivals 12 ms apart for places 10 ms
        // apart give +2.
        if (j > 0 && places[j - 1] && places[j - 1]->line == places[j]->line)
            deviation.gapDeviationMs.push_back((arrivedAfter(j - 1) - lineAfter(j - 1)) / 1e6);
        // A group is a run of neighbouring datagrams with the same closing PCR; it restarts after
        // one without a place.
        if (j == 0 || !places[j - 1] || places[j - 1]->closingPcr != places[j]->closingPcr)
            groupFirst = j;
        const bool groupEnds =
            j + 1 == datagrams.size() || !places[j + 1] || places[j + 1]->closingPcr != places[j]->closingPcr;
        // A spread needs two datagrams and some time on the line, which also avoids dividing by
        // zero. 30 ms of arrivals over 40 ms on the line give 0.75.
        if (groupEnds && j > groupFirst && lineAfter(groupFirst) > 0)
            deviation.intervalSpreads.push_back(arrivedAfter(groupFirst) / lineAfter(groupFirst));
    }
    return deviation;
}

}  // namespace host
