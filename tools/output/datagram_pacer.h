// The UDP output's timing of its datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ts_packet.h"

namespace host {

// Splits a stream into datagrams of whole 188-byte packets, at most seven
// (1316 bytes) each, carrying an incomplete packet over to the next call, and
// says when each is due.
//
// Unpaced, every call sends what it can at once, so that datagrams keep the
// delivery's timing. Paced, the packets that follow a PCR are spread evenly
// over the time to the next PCR, each datagram due when its last packet is,
// so that the PCR packet ends a datagram at its own time.
//
// That time is known only once the next PCR is delivered, so the packets wait
// for it: the output runs up to one PCR interval (at most kMaxSpreadTicks)
// and kDeliveryJitter behind the delivery. Guessing the interval from the
// previous one would not wait, but would run over or fall short wherever
// intervals differ, as they do where a muxer puts PCRs on frames and between
// them. And waiting costs next to nothing: the plug-in delivers everything up
// to the next PCR together, at the moment the previous PCR is due.
//
// The due times follow a line, the plug-in's clock as the deliveries show it:
// the moment the first block after a PCR is delivered is when that PCR was
// due. The line takes a delivery before it at once, and one after it only
// beyond kDeliveryJitter, so that the jitter of the delivery does not reach
// the output; the datagrams are due kDeliveryJitter after the line, time to
// read the interval in.
class DatagramPacer
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kMaxPacketsPerDatagram = 7;
    // PCRs up to a second apart are spread over (streams keep them within
    // 100 ms, sparse ones further). A longer step, or one backwards, is a
    // discontinuity: the interval goes out at once and the line starts afresh.
    // It bounds the time held back to this over the speed.
    static constexpr uint64_t kMaxSpreadTicks = 1000 * ts::kPcrTicksPerMs;
    // More packets without a PCR go out at once, and the line starts afresh.
    static constexpr size_t kMaxHeldPackets = 16384;
    // The plug-in's clock and its PCR times count whole milliseconds, and its
    // sleeps overrun: a delivery comes up to about 3 ms after its time.
    static constexpr Clock::duration kDeliveryJitter = std::chrono::milliseconds(4);

    struct Datagram
    {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    // The datagrams to send, in order, after appending data that was delivered
    // at now: paced at speedMilli thousandths of real time, or at once with 0.
    std::vector<Datagram> pace(const uint8_t* data, uint32_t length, Clock::time_point now, int32_t speedMilli);
    // Every whole packet held back, at once; the next PCR starts a new line.
    std::vector<Datagram> flush(Clock::time_point now);

private:
    void addPacket(const uint8_t* packet, Clock::time_point now, int32_t speedMilli, std::vector<Datagram>& out);
    // Sends the held packets, which end with the PCR packet of this base.
    void closeInterval(uint64_t pcrBase, Clock::time_point now, int32_t speedMilli, std::vector<Datagram>& out);
    void sendHeldAtOnce(Clock::time_point now, std::vector<Datagram>& out);

    std::vector<uint8_t> m_partial;  // an incomplete packet
    std::vector<uint8_t> m_held;     // whole packets since the latest PCR
    // When the first call after the latest PCR delivered; none before that call.
    std::optional<Clock::time_point> m_deliveredAfterPcr;
    std::optional<uint64_t> m_linePcr;  // the latest PCR base, while a line runs
    Clock::time_point m_lineDue{};      // when that PCR was due on the line
};

}  // namespace host
