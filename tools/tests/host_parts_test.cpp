// The host's own logic that the end-to-end runs cannot pin down exactly: the
// command and speed grammar, datagram cutting, key decoding and the pacing meter.
#include <gtest/gtest.h>

#include "command_parser.h"
#include "output_sink.h"
#include "play_stats.h"
#include "speed_table.h"
#include "terminal.h"

namespace host {
namespace {

TEST(CommandParser, ParsesEveryCommandWithItsArgument)
{
    const auto seek = std::get<SeekCommand>(parseCommand("  seek 30  "));
    EXPECT_EQ(seek.seconds, 30);
    EXPECT_FALSE(seek.relative);
    const auto back = std::get<SeekCommand>(parseCommand("seek -10"));
    EXPECT_EQ(back.seconds, -10);
    EXPECT_TRUE(back.relative);
    EXPECT_TRUE(std::get<SeekCommand>(parseCommand("seek +5")).relative);
    EXPECT_EQ(std::get<SpeedCommand>(parseCommand("speed -0.25x")).code, 9u);
    EXPECT_EQ(std::get<SpeedCommand>(parseCommand("speed 16")).code, 16u);
    EXPECT_DOUBLE_EQ(std::get<WaitCommand>(parseCommand("wait 1.5")).seconds, 1.5);
    EXPECT_TRUE(std::get<StepCommand>(parseCommand("step-back")).backward);
    EXPECT_FALSE(std::get<StepCommand>(parseCommand("step")).backward);
    EXPECT_TRUE(std::holds_alternative<NoCommand>(parseCommand("   ")));
    EXPECT_TRUE(std::holds_alternative<NoCommand>(parseCommand("# seek 3")));
}

TEST(CommandParser, RefusesMalformedLines)
{
    for (const char* line : {"seek", "seek 1.5", "seek 10s", "seek 1 2", "seek +", "seek 999999999", "speed",
                             "speed 17", "speed 3x", "speed -32x", "speed fast", "wait", "wait -1", "wait 1e9",
                             "wait soon", "pause 1", "play now", "quit 0", "stepback", "SEEK 1"})
        EXPECT_TRUE(std::holds_alternative<CommandError>(parseCommand(line))) << line;
}

TEST(SpeedTable, LabelsAndParsingAgreeForEveryCode)
{
    for (uint32_t code = 0; code <= kHighestSpeedCode; ++code) {
        EXPECT_EQ(parseSpeed(std::to_string(code)), code);
        if (isPlayingCode(code)) {
            EXPECT_EQ(parseSpeed(speedLabel(code)), code) << speedLabel(code);
        }
    }
    EXPECT_EQ(speedLabel(kForwardQuarter), "0.25x");
    EXPECT_EQ(speedLabel(kBackward16x), "-16x");
    EXPECT_EQ(signedSpeed(kBackwardQuarter), -250);
}

TEST(SpeedTable, FasterAndSlowerStayInTheirDirectionAndStopAtTheEnds)
{
    struct Case {
        uint32_t from, faster, slower;
    };
    for (const Case& c : {Case{kNormalSpeed, 13, 11}, Case{kForwardQuarter, 11, kForwardQuarter},
                          Case{kFastForward16x, kFastForward16x, kFastForward8x}, Case{kBackward1x, 6, 8},
                          Case{kBackwardQuarter, 8, kBackwardQuarter}, Case{kBackward16x, kBackward16x, 4}}) {
        EXPECT_EQ(fasterCode(c.from), c.faster) << speedLabel(c.from);
        EXPECT_EQ(slowerCode(c.from), c.slower) << speedLabel(c.from);
    }
}

TEST(DatagramPacker, SendsWholePacketsAtMostSevenAndCarriesTheRestOver)
{
    DatagramPacker packer;
    std::vector<uint8_t> stream(188 * 12 + 100);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = uint8_t(i * 7);

    // 940 bytes (5 packets), then 939 (4 packets and 187 bytes), then the rest.
    std::vector<std::vector<uint8_t>> sent;
    size_t offset = 0;
    for (size_t chunk : {940, 939, 0}) {
        const size_t size = chunk ? chunk : stream.size() - offset;
        for (auto& datagram : packer.pack(stream.data() + offset, uint32_t(size)))
            sent.push_back(datagram);
        offset += size;
    }
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (const auto& datagram : sent) {
        sizes.push_back(datagram.size());
        joined.insert(joined.end(), datagram.begin(), datagram.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{940, 752, 188 * 3}));
    // The last 100 bytes are no whole packet and wait for more.
    EXPECT_EQ(joined, std::vector<uint8_t>(stream.begin(), stream.end() - 100));

    // The 100 waiting bytes and 2908 more make sixteen packets.
    const std::vector<uint8_t> more(188 * 16 - 100, 0x47);
    const auto big = packer.pack(more.data(), uint32_t(more.size()));
    ASSERT_EQ(big.size(), 3u);
    EXPECT_EQ(big[0].size(), 7 * 188u);
    EXPECT_EQ(big[1].size(), 7 * 188u);
    EXPECT_EQ(big[2].size(), 2 * 188u);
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

constexpr uint64_t kTicksPerMs = 90;

TEST(PacingMeter, MeasuresLatenessFromTheEarliestBlockOfEachRun)
{
    PacingMeter meter;
    // At 2x, PCRs 100 ms apart are released 50 ms apart, each when the one before is due.
    const uint64_t pcr0 = (uint64_t(1) << 33) - 120 * kTicksPerMs;   // the run crosses the PCR wrap
    const int64_t start = 1000000;
    const int64_t lateMicros[] = {0, 0, 3000, 0, 500};
    for (int i = 0; i < 5; ++i) {
        const uint64_t pcr = (pcr0 + uint64_t(i) * 100 * kTicksPerMs) % (uint64_t(1) << 33);
        meter.block(start + (i > 0 ? (i - 1) * 50000 : 0) + lateMicros[i], pcr, 2000);
        meter.block(start, std::nullopt, 2000);   // blocks without a PCR change nothing
    }
    // A jump of the play time by more than 3 s starts a new run: its first block is not timed.
    meter.block(start + 900000, (pcr0 + 9000 * kTicksPerMs) % (uint64_t(1) << 33), 2000);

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
