/*
 * Cuts the delivered bytes into packets, holds them until the next PCR shows how long the interval
 * was, and gives the resulting datagrams their due times. Data moves from m_partial through m_held
 * into the returned vector: closeInterval() times an interval, while sendHeldAtOnce() serves
 * unpaced play, discontinuities, overfull holds and flush(). Held packets and the line carry over
 * between calls, so blocks must come in stream order.
 */
#include "datagram_pacer.h"

#include "ts_scan.h"

namespace host {

using ts::kPacketSize;
using ts::pcrDistance;

std::vector<DatagramPacer::Datagram> DatagramPacer::pace(const uint8_t* data, uint32_t length, Clock::time_point now,
                                                         int32_t speedMilli)
{
    // Set only by the first call after a PCR; when one block closes several intervals, the later
    // ones find it empty and take now instead.
    if (!m_deliveredAfterPcr)
        m_deliveredAfterPcr = now;
    m_partial.insert(m_partial.end(), data, data + length);
    std::vector<Datagram> datagrams;
    const size_t whole = m_partial.size() / kPacketSize * kPacketSize;
    for (size_t off = 0; off < whole; off += kPacketSize)
        addPacket(m_partial.data() + off, now, speedMilli, datagrams);
    m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<std::ptrdiff_t>(whole));
    // Without a speed addPacket() only gathers packets, so they leave here, which also ends a
    // running line.
    if (speedMilli <= 0)
        sendHeldAtOnce(now, datagrams);
    return datagrams;
}

std::vector<DatagramPacer::Datagram> DatagramPacer::flush(Clock::time_point now)
{
    std::vector<Datagram> datagrams;
    sendHeldAtOnce(now, datagrams);
    return datagrams;
}

void DatagramPacer::addPacket(const uint8_t* packet, Clock::time_point now, int32_t speedMilli,
                              std::vector<Datagram>& out)
{
    m_held.insert(m_held.end(), packet, packet + kPacketSize);
    if (speedMilli <= 0)
        return;
    if (const auto pcrBase = firstPcrInBlock(packet, kPacketSize))
        closeInterval(*pcrBase, now, speedMilli, out);
    else if (m_held.size() >= kMaxHeldPackets * kPacketSize)
        sendHeldAtOnce(now, out);
}

void DatagramPacer::closeInterval(uint64_t pcrBase, Clock::time_point now, int32_t speedMilli,
                                  std::vector<Datagram>& out)
{
    const Clock::time_point delivered = m_deliveredAfterPcr.value_or(now);
    m_deliveredAfterPcr.reset();
    const uint64_t step = m_linePcr ? pcrDistance(*m_linePcr, pcrBase) : 0;
    if (!m_linePcr || step > kMaxSpreadTicks) {
        // This resets m_linePcr, so the new line has to be set after it.
        sendHeldAtOnce(now, out);
        m_linePcr = pcrBase;
        m_lineDue = now;
        return;
    }
    // With the line at 100 ms, a delivery at 103 leaves it alone, while one at 98 or 105 moves it
    // there.
    if (delivered < m_lineDue || delivered > m_lineDue + kDeliveryJitter)
        m_lineDue = delivered;
    // 90 kHz ticks at speedMilli thousandths of real time.
    const auto span = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(int64_t(step) * 100000000 / (9 * int64_t(speedMilli))));
    const auto packets = static_cast<int64_t>(m_held.size() / kPacketSize);
    // For example, 16 packets make 3 datagrams of 6, 5 and 5; over a span of 40 ms (3600 ticks at
    // speed 1000) they are due 15, 27.5 and 40 ms after start.
    const int64_t count = (packets + kMaxPacketsPerDatagram - 1) / kMaxPacketsPerDatagram;
    // Datagrams of equal size, the first ones a packet larger, so that the gaps are even.
    const auto sizeOf = [&](int64_t index) {
        return packets / count + (index < packets % count ? 1 : 0);
    };
    Clock::time_point start = m_lineDue + kDeliveryJitter;
    // An interval that came whole only after its first datagram was due is
    // spread from now on, so as not to bunch; the line stays where it is.
    const Clock::time_point firstDue = start + span * sizeOf(0) / packets;
    if (firstDue < now)
        start += now - firstDue;
    int64_t sent = 0;
    for (int64_t index = 0; index < count; ++index) {
        const int64_t size = sizeOf(index);
        const auto from = m_held.begin() + sent * kPacketSize;
        sent += size;
        out.push_back({start + span * sent / packets, std::vector<uint8_t>(from, from + size * kPacketSize)});
    }
    m_held.clear();
    m_linePcr = pcrBase;
    // Advances from the line and not from start, so that a shift for a late interval does not
    // carry into the next one.
    m_lineDue += span;
}

void DatagramPacer::sendHeldAtOnce(Clock::time_point now, std::vector<Datagram>& out)
{
    for (size_t off = 0; off < m_held.size();) {
        const size_t size = std::min<size_t>(m_held.size() - off, kMaxPacketsPerDatagram * kPacketSize);
        out.push_back({now, std::vector<uint8_t>(m_held.begin() + static_cast<std::ptrdiff_t>(off),
                                                 m_held.begin() + static_cast<std::ptrdiff_t>(off + size))});
        off += size;
    }
    m_held.clear();
    m_linePcr.reset();
}

}  // namespace host
