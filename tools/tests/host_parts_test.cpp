// The host's own logic that the end-to-end runs cannot pin down exactly: the
// command and speed grammar, the clock text, datagram cutting and timing, key
// decoding, the pacing meter and the measure of the UDP output's line.
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "command_parser.h"
#include "datagram_pacer.h"
#include "play_stats.h"
#include "playback_controller.h"
#include "speed_table.h"
#include "terminal.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_writer.h"
#include "udp_probe.h"

namespace host {
namespace {

// The stream's units in the types these tests count in.
constexpr size_t kPacketBytes = ts::kPacketSize;
constexpr size_t kBlockBytes = ts::kBlockSize;
constexpr uint64_t kPcrWrap = ts::kPcrModulus;
constexpr uint64_t kTicksPerMs = ts::kPcrTicksPerMs;

TEST(CommandParser, ParsesEveryCommandWithItsArgument)
{
    const auto seek = std::get<SeekCommand>(parseCommand("  seek 30  "));
    EXPECT_EQ(seek.seconds, 30);
    EXPECT_FALSE(seek.relative);
    const auto back = std::get<SeekCommand>(parseCommand("seek -10"));
    EXPECT_EQ(back.seconds, -10);
    EXPECT_TRUE(back.relative);
    EXPECT_TRUE(std::get<SeekCommand>(parseCommand("seek +5")).relative);
    EXPECT_EQ(std::get<SpeedCommand>(parseCommand("speed -0.25x")).code, ts::kSpeedBackwardQuarter);
    EXPECT_EQ(std::get<SpeedCommand>(parseCommand("speed 2")).code, ts::kSpeedForward2x);
    EXPECT_EQ(std::get<SpeedCommand>(parseCommand("speed pause")).code, ts::kSpeedPause);
    EXPECT_DOUBLE_EQ(std::get<WaitCommand>(parseCommand("wait 1.5")).seconds, 1.5);
    EXPECT_TRUE(std::get<StepCommand>(parseCommand("step-back")).backward);
    EXPECT_FALSE(std::get<StepCommand>(parseCommand("step")).backward);
    EXPECT_TRUE(std::holds_alternative<LiveCommand>(parseCommand("live")));
    EXPECT_TRUE(std::holds_alternative<NoCommand>(parseCommand("   ")));
    EXPECT_TRUE(std::holds_alternative<NoCommand>(parseCommand("# seek 3")));
}

TEST(CommandParser, RefusesMalformedLines)
{
    for (const char* line :
         {"seek",      "seek 1.5", "seek 10s",   "seek 1 2",   "seek +", "seek 999999999", "speed",
          "speed 17",  "speed 3x", "speed -32x", "speed fast", "wait",   "wait -1",        "wait 1e9",
          "wait soon", "pause 1",  "play now",   "quit 0",     "live 3", "stepback",       "SEEK 1"})
        EXPECT_TRUE(std::holds_alternative<CommandError>(parseCommand(line))) << line;
}

TEST(ClockText, ShowsTenthsWithMinutesAndHoursAsNeeded)
{
    const std::pair<int64_t, const char*> cases[] = {{0, "00:00.0"},     {9, "00:00.9"},       {753, "01:15.3"},
                                                     {35999, "59:59.9"}, {36000, "1:00:00.0"}, {372509, "10:20:50.9"},
                                                     {-5, "00:00.0"}};
    for (const auto& [tenths, text] : cases)
        EXPECT_EQ(clockText(tenths), text) << tenths;
}

TEST(SpeedTable, LabelsAndParsingAgreeForEveryCode)
{
    for (uint32_t code = 0; code <= ts::kHighestSpeedCode; ++code) {
        EXPECT_EQ(parseSpeed("code:" + std::to_string(code)), code);
        EXPECT_EQ(parseSpeed(speedLabel(code)), code) << speedLabel(code);
    }
    EXPECT_EQ(speedLabel(ts::kSpeedForwardQuarter), "0.25x");
    EXPECT_EQ(speedLabel(ts::kSpeedBackward16x), "-16x");
    EXPECT_EQ(signedSpeed(ts::kSpeedBackwardQuarter), -250);
}

// What the player loop asks of a code: whether it keeps delivering on its own,
// whether backwards, and whether every block is paced.
TEST(SpeedTable, ClassesOfEveryCode)
{
    struct Case
    {
        uint32_t code;
        bool playing, backward, pacedForward;
    };
    const Case cases[] = {
        {ts::kSpeedStepForward, false, false, false},   {ts::kSpeedStepBackward, false, false, false},
        {ts::kSpeedPause, false, false, false},         {ts::kSpeedBackward16x, true, true, false},
        {ts::kSpeedBackwardQuarter, true, true, false}, {ts::kSpeedForwardQuarter, true, false, true},
        {ts::kSpeedForward4x, true, false, true},       {ts::kSpeedFastForward8x, true, false, false},
        {ts::kSpeedFastForward16x, true, false, false}, {ts::kHighestSpeedCode + 1, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPlayingCode(c.code), c.playing) << c.code;
        EXPECT_EQ(isBackwardCode(c.code), c.backward) << c.code;
        EXPECT_EQ(isPacedForwardCode(c.code), c.pacedForward) << c.code;
    }
    EXPECT_EQ(signedSpeed(ts::kSpeedFastForward8x), 8000);
    EXPECT_EQ(signedSpeed(ts::kSpeedBackward8x), -8000);
    EXPECT_EQ(signedSpeed(ts::kSpeedStepBackward), 0);
    EXPECT_EQ(signedSpeed(ts::kHighestSpeedCode + 1), 0);
}

// A bare number is a multiple of normal speed, never a code.
TEST(SpeedTable, ParsesWhatAUserTypes)
{
    struct Case
    {
        const char* text;
        std::optional<uint32_t> code;
    };
    for (const Case& c : {Case{"1", ts::kSpeedNormal},
                          Case{"2", ts::kSpeedForward2x},
                          Case{"0.25", ts::kSpeedForwardQuarter},
                          Case{"0.5x", ts::kSpeedForwardHalf},
                          Case{"-4", ts::kSpeedBackward4x},
                          Case{"16", ts::kSpeedFastForward16x},
                          Case{"2x", ts::kSpeedForward2x},
                          Case{"1.0", ts::kSpeedNormal},
                          Case{"-0.25x", ts::kSpeedBackwardQuarter},
                          Case{"pause", ts::kSpeedPause},
                          Case{"step", ts::kSpeedStepForward},
                          Case{"step-back", ts::kSpeedStepBackward},
                          Case{"code:12", ts::kSpeedNormal},
                          Case{"code:0", ts::kSpeedStepForward},
                          Case{"0", std::nullopt},
                          Case{"3", std::nullopt},
                          Case{"17", std::nullopt},
                          Case{"code:17", std::nullopt},
                          Case{"code:", std::nullopt},
                          Case{"0x10", std::nullopt},
                          Case{" 1", std::nullopt},
                          Case{"x", std::nullopt},
                          Case{"", std::nullopt},
                          Case{"inf", std::nullopt},
                          Case{"fast", std::nullopt},
                          Case{"1xx", std::nullopt}})
        EXPECT_EQ(parseSpeed(c.text), c.code) << "'" << c.text << "'";
}

TEST(SpeedTable, FasterAndSlowerStayInTheirDirectionAndStopAtTheEnds)
{
    struct Case
    {
        uint32_t from, faster, slower;
    };
    for (const Case& c : {Case{ts::kSpeedNormal, ts::kSpeedForward2x, ts::kSpeedForwardHalf},
                          Case{ts::kSpeedForwardQuarter, ts::kSpeedForwardHalf, ts::kSpeedForwardQuarter},
                          Case{ts::kSpeedFastForward16x, ts::kSpeedFastForward16x, ts::kSpeedFastForward8x},
                          Case{ts::kSpeedBackward1x, ts::kSpeedBackward2x, ts::kSpeedBackwardHalf},
                          Case{ts::kSpeedBackwardQuarter, ts::kSpeedBackwardHalf, ts::kSpeedBackwardQuarter},
                          Case{ts::kSpeedBackward16x, ts::kSpeedBackward16x, ts::kSpeedBackward8x}}) {
        EXPECT_EQ(fasterCode(c.from), c.faster) << speedLabel(c.from);
        EXPECT_EQ(slowerCode(c.from), c.slower) << speedLabel(c.from);
    }
}

using PacerClock = DatagramPacer::Clock;
using Datagrams = std::vector<DatagramPacer::Datagram>;

const PacerClock::time_point kT0 = PacerClock::time_point{} + std::chrono::hours(1);

PacerClock::time_point at(double ms)
{
    return kT0 + std::chrono::duration_cast<PacerClock::duration>(std::chrono::duration<double, std::milli>(ms));
}

double msAfterT0(PacerClock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - kT0).count();
}

// How much after the line the datagrams are due, and how late a delivery may come without moving it.
const double kJitterMs = std::chrono::duration<double, std::milli>(DatagramPacer::kDeliveryJitter).count();

// Packets that differ from each other, so that a lost or reordered one shows.
class PacketSource
{
public:
    tsw::Bytes plain(size_t count)
    {
        tsw::Bytes bytes;
        for (size_t i = 0; i < count; ++i, ++m_serial)
            tsw::append(bytes, tsw::pesContinuationPacket(pid(), uint8_t(m_serial & 0x0F)));
        return bytes;
    }
    tsw::Bytes pcr(uint64_t base)
    {
        tsw::Bytes bytes;
        tsw::append(bytes, tsw::pcrOnlyPacket(pid(), uint8_t(m_serial++ & 0x0F), tsw::Pcr{base % kPcrWrap}));
        return bytes;
    }
    // Packets ending with a PCR: an interval as the pacer closes it.
    tsw::Bytes interval(size_t plainPackets, uint64_t pcrBase)
    {
        tsw::Bytes bytes = plain(plainPackets);
        tsw::append(bytes, pcr(pcrBase));
        return bytes;
    }

private:
    uint16_t pid() const { return uint16_t(0x0100 + m_serial % 0x0E00); }
    size_t m_serial = 0;
};

Datagrams pace(DatagramPacer& pacer, const tsw::Bytes& bytes, double atMs, int32_t speedMilli)
{
    return pacer.pace(bytes.data(), uint32_t(bytes.size()), at(atMs), speedMilli);
}

std::vector<size_t> packetCounts(const Datagrams& datagrams)
{
    std::vector<size_t> counts;
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(datagram.bytes.size() % kPacketBytes, 0u);
        counts.push_back(datagram.bytes.size() / kPacketBytes);
    }
    return counts;
}

std::vector<double> dueMs(const Datagrams& datagrams)
{
    std::vector<double> due;
    for (const auto& datagram : datagrams)
        due.push_back(msAfterT0(datagram.due));
    return due;
}

tsw::Bytes joined(const Datagrams& datagrams)
{
    tsw::Bytes bytes;
    for (const auto& datagram : datagrams)
        bytes.insert(bytes.end(), datagram.bytes.begin(), datagram.bytes.end());
    return bytes;
}

void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 0.001) << "datagram " << i;
}

TEST(DatagramPacer, UnpacedSendsWholePacketsAtMostSevenAtOnceAndCarriesTheRestOver)
{
    DatagramPacer pacer;
    std::vector<uint8_t> stream(kPacketBytes * 12 + 100);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = uint8_t(i * 7);

    // 940 bytes (5 packets), then 939 (4 packets and 187 bytes), then the rest.
    Datagrams sent;
    size_t offset = 0;
    for (size_t chunk : {940, 939, 0}) {
        const size_t size = chunk ? chunk : stream.size() - offset;
        for (auto& datagram : pacer.pace(stream.data() + offset, uint32_t(size), at(double(offset)), 0)) {
            EXPECT_EQ(datagram.due, at(double(offset))) << "not sent at once";
            sent.push_back(datagram);
        }
        offset += size;
    }
    EXPECT_EQ(packetCounts(sent), (std::vector<size_t>{5, 4, 3}));
    // The last 100 bytes are no whole packet and wait for more.
    EXPECT_EQ(joined(sent), std::vector<uint8_t>(stream.begin(), stream.end() - 100));

    // The 100 waiting bytes and 2908 more make sixteen packets.
    const std::vector<uint8_t> more(kPacketBytes * 16 - 100, ts::kSyncByte);
    EXPECT_EQ(packetCounts(pacer.pace(more.data(), uint32_t(more.size()), kT0, 0)), (std::vector<size_t>{7, 7, 2}));
}

TEST(DatagramPacer, SpreadsThePacketsAfterAPcrEvenlyUpToTheNextPcr)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 1000 * kTicksPerMs;

    // Up to the first PCR there is nothing to spread over: at once, and the line starts there.
    tsw::Bytes head = source.plain(3);
    tsw::append(head, source.pcr(base));
    const auto first = pace(pacer, head, 0, 1000);
    EXPECT_EQ(packetCounts(first), (std::vector<size_t>{4}));
    expectTimes(dueMs(first), {0});

    // Twenty packets and a PCR 40 ms on, in blocks of five as the plug-in
    // delivers them, and a packet after the PCR: held until the PCR comes.
    const tsw::Bytes interval = source.interval(20, base + 40 * kTicksPerMs);
    const tsw::Bytes afterPcr = source.plain(1);
    Datagrams spread;
    for (size_t off = 0; off < interval.size(); off += kBlockBytes) {
        const size_t end = std::min(interval.size(), off + kBlockBytes);
        tsw::Bytes block(interval.begin() + std::ptrdiff_t(off), interval.begin() + std::ptrdiff_t(end));
        if (end == interval.size())
            block.insert(block.end(), afterPcr.begin(), afterPcr.end());
        const auto out = pace(pacer, block, 1, 1000);
        if (end < interval.size()) {
            EXPECT_TRUE(out.empty()) << "sent before the interval's PCR came";
        }
        spread.insert(spread.end(), out.begin(), out.end());
    }
    EXPECT_EQ(packetCounts(spread), (std::vector<size_t>{7, 7, 7}));
    EXPECT_EQ(joined(spread), interval);
    // Each datagram when its last packet is due, the PCR's at its own time, all
    // of them the delivery jitter after the line, which the delivery at 1 ms
    // did not move.
    expectTimes(dueMs(spread), {kJitterMs + 40.0 * 7 / 21, kJitterMs + 40.0 * 14 / 21, kJitterMs + 40});

    // At 2x the next 40 ms take 20, from where the line left off: the held
    // packet and eleven more, in two datagrams of six.
    const tsw::Bytes next = source.interval(10, base + 80 * kTicksPerMs);
    const auto second = pace(pacer, next, 41, 2000);
    EXPECT_EQ(packetCounts(second), (std::vector<size_t>{6, 6}));
    tsw::Bytes expected = afterPcr;
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(joined(second), expected);
    expectTimes(dueMs(second), {kJitterMs + 50, kJitterMs + 60});
}

TEST(DatagramPacer, LineFollowsTheDeliveriesBeyondTheirJitter)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 5000 * kTicksPerMs;
    const auto interval = [&](double deliveredMs, int pcrMs) {
        const auto out = pace(pacer, source.interval(13, base + uint64_t(pcrMs) * kTicksPerMs), deliveredMs, 1000);
        EXPECT_EQ(packetCounts(out), (std::vector<size_t>{7, 7}));
        return dueMs(out);
    };
    const double j = kJitterMs;
    pace(pacer, source.pcr(base), 0, 1000);
    // Delivered within the jitter after the line at 0: it stays.
    expectTimes(interval(j * 0.75, 20), {j + 10, j + 20});
    // Delivered 1 ms before the line at 20: the plug-in's clock is earlier.
    expectTimes(interval(19, 40), {j + 29, j + 39});
    // Delivered beyond the jitter after the line at 39: the plug-in's clock has moved.
    expectTimes(interval(39 + j + 1, 60), {2 * j + 50, 2 * j + 60});
    expectTimes(interval(j + 60 + j, 80), {2 * j + 70, 2 * j + 80});
}

TEST(DatagramPacer, IntervalCompleteAfterItsFirstDatagramWasDueIsSpreadFromThenWithoutMovingTheLine)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 6000 * kTicksPerMs;
    pace(pacer, source.pcr(base), 0, 1000);
    // Delivered from 1 ms on, but the PCR only after the first datagram was due.
    EXPECT_TRUE(pace(pacer, source.plain(5), 1, 1000).empty());
    const double late = kJitterMs + 10 + 3;
    expectTimes(dueMs(pace(pacer, source.interval(8, base + 20 * kTicksPerMs), late, 1000)), {late, late + 10});
    expectTimes(dueMs(pace(pacer, source.interval(13, base + 40 * kTicksPerMs), 21, 1000)),
                {kJitterMs + 30, kJitterMs + 40});
}

TEST(DatagramPacer, PcrStepsBackwardsOrTooLongGoOutAtOnceAndStartANewLine)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t beforeWrap = kPcrWrap - 10 * kTicksPerMs;
    pace(pacer, source.pcr(beforeWrap), 0, 1000);
    // Across the wrap of the 33-bit base, 20 ms.
    expectTimes(dueMs(pace(pacer, source.interval(6, beforeWrap + 20 * kTicksPerMs), 0, 1000)), {kJitterMs + 20});

    const uint64_t back = 3000 * kTicksPerMs;
    expectTimes(dueMs(pace(pacer, source.interval(6, back), 21, 1000)), {21});
    expectTimes(dueMs(pace(pacer, source.interval(6, back + 20 * kTicksPerMs), 22, 1000)), {21 + kJitterMs + 20});

    const uint64_t tooLong = back + 20 * kTicksPerMs + DatagramPacer::kMaxSpreadTicks + 1;
    expectTimes(dueMs(pace(pacer, source.interval(6, tooLong), 42, 1000)), {42});
    // The longest step spread, which bounds the wait.
    expectTimes(dueMs(pace(pacer, source.interval(6, tooLong + DatagramPacer::kMaxSpreadTicks), 43, 1000)),
                {42 + kJitterMs + double(DatagramPacer::kMaxSpreadTicks) / kTicksPerMs});
}

// As the help says: PCRs up to a second apart are spread over, a longer gap goes out at once.
TEST(DatagramPacer, PcrsUpToASecondApartAreSpreadOverTheGap)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 9000 * kTicksPerMs;
    pace(pacer, source.pcr(base), 0, 1000);
    const uint64_t second = base + 1000 * kTicksPerMs;
    expectTimes(dueMs(pace(pacer, source.interval(13, second), 0, 1000)), {kJitterMs + 500, kJitterMs + 1000});
    expectTimes(dueMs(pace(pacer, source.interval(6, second + 1001 * kTicksPerMs), 1000, 1000)), {1000});
}

TEST(DatagramPacer, FlushAndUnpacedBlocksSendWhatIsHeldAndEndTheLine)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 7000 * kTicksPerMs;
    pace(pacer, source.pcr(base), 0, 1000);
    const tsw::Bytes held = source.plain(4);
    EXPECT_TRUE(pace(pacer, held, 1, 1000).empty());
    const auto flushed = pacer.flush(at(2));
    EXPECT_EQ(joined(flushed), held);
    expectTimes(dueMs(flushed), {2});
    EXPECT_TRUE(pacer.flush(at(2)).empty());

    // No line after the flush: the next interval goes at once and starts one.
    expectTimes(dueMs(pace(pacer, source.interval(6, base + 20 * kTicksPerMs), 3, 1000)), {3});
    expectTimes(dueMs(pace(pacer, source.interval(6, base + 40 * kTicksPerMs), 4, 1000)), {3 + kJitterMs + 20});

    // An unpaced block takes what is held along and ends the line too.
    tsw::Bytes both = source.plain(3);
    EXPECT_TRUE(pace(pacer, both, 5, 1000).empty());
    const tsw::Bytes unpaced = source.plain(1);
    both.insert(both.end(), unpaced.begin(), unpaced.end());
    const auto atOnce = pace(pacer, unpaced, 6, 0);
    EXPECT_EQ(joined(atOnce), both);
    expectTimes(dueMs(atOnce), {6});
    expectTimes(dueMs(pace(pacer, source.interval(6, base + 60 * kTicksPerMs), 7, 1000)), {7});
}

TEST(DatagramPacer, PacketsWithoutAPcrAreHeldOnlyUpToTheBound)
{
    DatagramPacer pacer;
    PacketSource source;
    const uint64_t base = 9000 * kTicksPerMs;
    pace(pacer, source.pcr(base), 0, 1000);
    const tsw::Bytes many = source.plain(DatagramPacer::kMaxHeldPackets - 1);
    EXPECT_TRUE(pace(pacer, many, 1, 1000).empty());
    const auto released = pace(pacer, source.plain(1), 2, 1000);
    EXPECT_EQ(joined(released).size(), DatagramPacer::kMaxHeldPackets * kPacketBytes);
    for (const auto& datagram : released)
        EXPECT_EQ(datagram.due, at(2));
    // The line ended with them.
    expectTimes(dueMs(pace(pacer, source.interval(6, base + 20 * kTicksPerMs), 3, 1000)), {3});
}

ReceivedDatagram received(double atMs, const tsw::Bytes& bytes)
{
    return {int64_t(std::llround(atMs * 1e6)), bytes};
}

TEST(MeasureAgainstLine, PlacesEachDatagramOnTheLineBetweenPcrs)
{
    PacketSource source;
    const uint64_t base = 2000 * kTicksPerMs;
    tsw::Bytes seven = source.plain(7);
    const tsw::Bytes back = source.interval(5, 500 * kTicksPerMs);
    const std::vector<ReceivedDatagram> datagrams = {
        received(0, source.plain(3)),                               // before the first PCR
        received(5, source.interval(1, base)),                      // starts the line
        received(15, seven),                                        // halfway to the next PCR
        received(27, source.interval(6, base + 20 * kTicksPerMs)),  // 2 ms late
        received(45, source.pcr(base + 40 * kTicksPerMs)),          // an interval of its own
        received(60, back),                                         // a step backwards
        received(80, source.pcr(500 * kTicksPerMs + 20 * kTicksPerMs)),
        received(81, source.plain(2)),  // after the last PCR
    };
    const LineDeviation deviation = measureAgainstLine(datagrams, 1000);
    // 5 to 15 on the line 10; 15 to 27 against 10; 27 to 45 against 20; none
    // across the step back, which starts a new line; 60 to 80 against 20.
    const std::vector<double> expectedGaps = {0, 2, -2, 0};
    ASSERT_EQ(deviation.gapDeviationMs.size(), expectedGaps.size());
    for (size_t i = 0; i < expectedGaps.size(); ++i)
        EXPECT_NEAR(deviation.gapDeviationMs[i], expectedGaps[i], 1e-6) << "gap " << i;
    // Only the interval of two datagrams: 12 ms from its first to its last, 10 on the line.
    ASSERT_EQ(deviation.intervalSpreads.size(), 1u);
    EXPECT_NEAR(deviation.intervalSpreads[0], 1.2, 1e-6);

    // At 2x the same arrivals are twice as slow as the line.
    const LineDeviation doubled = measureAgainstLine(datagrams, 2000);
    ASSERT_EQ(doubled.intervalSpreads.size(), 1u);
    EXPECT_NEAR(doubled.intervalSpreads[0], 2.4, 1e-6);
}

TEST(KeyDecoder, DecodesArrowsAcrossReadsAndPlainKeys)
{
    KeyDecoder decoder;
    std::vector<Key> keys = decoder.feed(" \x1b[", 3);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].ch, ' ');
    keys = decoder.feed("C\x1bOAq", 5);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].kind, KeyKind::kRight);
    EXPECT_EQ(keys[1].kind, KeyKind::kUp);
    EXPECT_EQ(keys[2].kind, KeyKind::kChar);
    EXPECT_EQ(keys[2].ch, 'q');
}

TEST(PacingMeter, MeasuresLatenessFromTheEarliestBlockOfEachRun)
{
    PacingMeter meter;
    // At 2x, PCRs 100 ms apart are released 50 ms apart, each when the one before is due.
    const uint64_t pcr0 = kPcrWrap - 120 * kTicksPerMs;  // the run crosses the PCR wrap
    const int64_t start = 1000000;
    const int64_t lateMicros[] = {0, 0, 3000, 0, 500};
    for (int i = 0; i < 5; ++i) {
        const uint64_t pcr = (pcr0 + uint64_t(i) * 100 * kTicksPerMs) % kPcrWrap;
        meter.block(start + (i > 0 ? (i - 1) * 50000 : 0) + lateMicros[i], pcr, 2000);
        meter.block(start, std::nullopt, 2000);  // blocks without a PCR change nothing
    }
    // A jump of the play time by more than 3 s starts a new run: its first block is not timed.
    meter.block(start + 900000, (pcr0 + 9000 * kTicksPerMs) % kPcrWrap, 2000);

    const auto& lateness = meter.latenessMs();
    ASSERT_EQ(lateness.size(), 4u);
    EXPECT_NEAR(lateness[0], 0.0, 1e-6);
    EXPECT_NEAR(lateness[1], 3.0, 1e-6);
    EXPECT_NEAR(lateness[2], 0.0, 1e-6);
    EXPECT_NEAR(lateness[3], 0.5, 1e-6);

    const LatenessSummary summary = summarize(lateness);
    EXPECT_EQ(summary.samples, 4u);
    EXPECT_NEAR(summary.p50, 0.0, 1e-6);
    EXPECT_NEAR(summary.max, 3.0, 1e-6);
}

}  // namespace
}  // namespace host
