// The clock fixture makers: each join puts the clock steps where it says, a
// shift moves PTS with the PCR, the multiplex carries both programmes on their
// own clocks, and junk lands between packets only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock_fixtures.h"
#include "media_fixtures.h"

namespace {

using tsw::Bytes;

constexpr int64_t kSecondTicks = 90000;

// The steps between consecutive PCRs of one PID, in ticks: negative going back.
std::vector<int64_t> pcrSteps(const Bytes& stream, uint16_t pcrPid)
{
    // Steps are raw differences, not reduced modulo 2^33, so a clock passing the wrap shows up as
    // a step of almost -2^33. A stream with fewer than two PCRs on the PID gives an empty list,
    // which makes every count over it zero.
    std::vector<int64_t> steps;
    std::optional<uint64_t> previous;
    // The walk assumes that packets start at offset 0 and stay 188 bytes apart; a partial packet
    // at the end is left out.
    for (size_t off = 0; off + tsw::kPacketSize <= stream.size(); off += tsw::kPacketSize) {
        const uint8_t* packet = stream.data() + off;
        // The PID is 13 bits wide: the low five bits of byte 1, then byte 2. PCRs of other PIDs
        // are skipped without touching the previous value, so two multiplexed clocks never mix in
        // one list.
        const auto pcr = tsw::readPcr(packet);
        if (!pcr || (((packet[1] & 0x1F) << 8) | packet[2]) != pcrPid)
            continue;
        if (previous)
            steps.push_back(int64_t(pcr->base) - int64_t(*previous));
        previous = pcr->base;
    }
    return steps;
}

// A plain function pointer is enough because the lambdas passed in capture nothing; one with a
// capture would not convert.
size_t countIf(const std::vector<int64_t>& steps, bool (*test)(int64_t))
{
    size_t n = 0;
    for (int64_t s : steps)
        n += test(s) ? 1 : 0;
    return n;
}

size_t patPackets(const Bytes& stream)
{
    size_t pats = 0;
    // The PAT is on PID 0, so both the low five bits of byte 1 and the whole of byte 2 have to be
    // zero.
    for (size_t off = 0; off + tsw::kPacketSize <= stream.size(); off += tsw::kPacketSize)
        pats += (stream[off + 1] & 0x1F) == 0 && stream[off + 2] == 0 ? 1 : 0;
    return pats;
}

tsw::Programme programme()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;
    return tsw::buildProgramme(recipe);
}

// Joining n copies onto the original gives n + 1 parts and n joins, so each kind of join must show
// its typical step exactly n times. The wrap is the exception: it happens once however many parts
// there are.
TEST(ClockFixturesTest, JoinsPutTheClockStepsWhereTheySay)
{
    const Bytes part = programme().bytes;
    const clockfx::PcrSpan span = clockfx::pcrSpan(part);
    const int64_t duration = int64_t(span.ticks());
    for (const size_t copies : {1u, 3u, 20u}) {
        const Bytes reset = clockfx::joinCopies(part, copies, {clockfx::Join::kReset, false});
        const auto resetSteps = pcrSteps(reset, 0x0100);
        // With every part on its own clock, the only way back is from the last PCR of one part to
        // the first of the next.
        EXPECT_EQ(countIf(resetSteps,
                          [](int64_t s) {
                              return s < 0;
                          }),
                  copies);
        EXPECT_EQ(reset.size(), part.size() * (copies + 1));

        const auto jumpSteps =
            pcrSteps(clockfx::joinCopies(part, copies, {clockfx::Join::kForwardJump, false}), 0x0100);
        // The bound lies 600 s below the hour of the jump, yet far above the spacing of PCRs
        // inside a part, so only joins are counted.
        EXPECT_EQ(countIf(jumpSteps,
                          [](int64_t s) {
                              return s > 3000 * kSecondTicks;
                          }),
                  copies);
        EXPECT_EQ(countIf(jumpSteps,
                          [](int64_t s) {
                              return s < 0;
                          }),
                  0u);

        // A part that starts half-way into the range before it steps back by half a duration: with
        // a 10 s part the clock goes from 900000 to 450000 ticks, a step of -450000. The tolerance
        // is one second.
        const auto overlapSteps = pcrSteps(clockfx::joinCopies(part, copies, {clockfx::Join::kOverlap, false}), 0x0100);
        for (int64_t s : overlapSteps) {
            if (s < 0) {
                EXPECT_NEAR(double(s), -double(duration) / 2, double(kSecondTicks)) << copies << " copies";
            }
        }
        // The loop above checks only the steps it finds, so this count makes sure there was one
        // for each join.
        EXPECT_EQ(countIf(overlapSteps,
                          [](int64_t s) {
                              return s < 0;
                          }),
                  copies);

        // Across the wrap the clock never steps by more than one interval,
        // except once by almost -2^33: the wrap itself.
        const auto wrapSteps = pcrSteps(clockfx::joinCopies(part, copies, {clockfx::Join::kAcrossWrap, false}), 0x0100);
        // Half the modulus separates the wrap from a real step back. From 2^33 - 1000 to 2000 the
        // raw step is 3000 - 2^33, far below -2^32, while a clock set back by seconds stays well
        // above it.
        EXPECT_EQ(countIf(wrapSteps,
                          [](int64_t s) {
                              return s < -int64_t(tsw::kPcrBaseModulus) / 2;
                          }),
                  1u);
        EXPECT_EQ(countIf(wrapSteps,
                          [](int64_t s) {
                              return s < 0 && s > -int64_t(tsw::kPcrBaseModulus) / 2;
                          }),
                  0u);
        EXPECT_EQ(countIf(wrapSteps,
                          [](int64_t s) {
                              return s > kSecondTicks;
                          }),
                  0u);
    }
}

// Three copies make three joins. The run without the flag must find none, which also shows that
// the part brings no flagged packet of its own to upset the count.
TEST(ClockFixturesTest, TheDiscontinuityFlagMarksEveryJoin)
{
    const Bytes part = programme().bytes;
    const size_t partPackets = part.size() / tsw::kPacketSize;
    const clockfx::PcrSpan span = clockfx::pcrSpan(part);
    for (const bool flag : {false, true}) {
        const Bytes joined = clockfx::joinCopies(part, 3, {clockfx::Join::kReset, flag});
        size_t flagged = 0;
        // Bit 0x20 of byte 3 announces an adaptation field and byte 4 holds its length. The length
        // has to be above zero before byte 5 is read as flags, since an empty field has no flags
        // byte; 0x80 in it is the discontinuity_indicator.
        for (size_t off = 0; off < joined.size(); off += tsw::kPacketSize)
            flagged += (joined[off + 3] & 0x20) && joined[off + 4] > 0 && (joined[off + 5] & 0x80) ? 1 : 0;
        EXPECT_EQ(flagged, flag ? 3u : 0u);
        if (flag) {
            // The second part begins partPackets packets in, and its first PCR lies as far into it
            // as in the unjoined part.
            EXPECT_TRUE(joined[partPackets * tsw::kPacketSize + span.firstOffset + 5] & 0x80);
        }
    }
}

TEST(ClockFixturesTest, ShiftMovesPtsWithThePcr)
{
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, tsmedia::RecordingRecipe{});
    Bytes recording = tsw::readWholeFile(path);
    // Measured on the untouched file; the shift below works on the bytes in memory and goes to a
    // file of its own.
    const auto before = tsmedia::ffprobeDuration(path);
    const clockfx::PcrSpan spanBefore = clockfx::pcrSpan(recording);
    clockfx::shiftClock(recording, 1000 * kSecondTicks);
    tsw::TempDir dir;
    const std::string shiftedPath = dir.write("shifted.ts", recording);
    const clockfx::PcrSpan spanAfter = clockfx::pcrSpan(recording);
    // The sum is not reduced modulo 2^33, so this holds only while the recording's first PCR is
    // more than 90,000,000 ticks short of the wrap.
    EXPECT_EQ(spanAfter.firstBase, spanBefore.firstBase + 1000 * kSecondTicks);
    EXPECT_EQ(spanAfter.ticks(), spanBefore.ticks());
    const auto streams = tsmedia::ffprobeStreams(shiftedPath);
    ASSERT_FALSE(streams.empty());
    const double startTime = std::stod(streams.front().fields.at("start_time"));
    EXPECT_NEAR(startTime, 1000.0, 5.0) << "the PTS moved with the PCR";
    const auto after = tsmedia::ffprobeDuration(shiftedPath);
    ASSERT_TRUE(before && after);
    EXPECT_NEAR(*after, *before, 0.1);
}

TEST(ClockFixturesTest, MultiplexCarriesBothProgrammesOnTheirOwnClocks)
{
    std::string firstPath;
    std::string secondPath;
    ASSERT_FFMPEG_RECORDING(firstPath, tsmedia::RecordingRecipe{});
    tsmedia::RecordingRecipe other;
    // Distinct PIDs let each packet be told apart after interleaving, and the offset puts the
    // second clock far from the first.
    other.muxerArgs = {"-mpegts_service_id", "2",     "-mpegts_pmt_start_pid", "0x1100",
                       "-mpegts_start_pid",  "0x200", "-output_ts_offset",     "20000"};
    ASSERT_FFMPEG_RECORDING(secondPath, other);
    const Bytes first = tsw::readWholeFile(firstPath);
    const Bytes second = tsw::readWholeFile(secondPath);
    const Bytes mux = clockfx::multiplexTwo(first, 1, 0x1000, second, 2, 0x1100);
    // Every PAT of the second goes; every one of the first becomes one packet listing both.
    EXPECT_EQ(mux.size(), first.size() + second.size() - tsw::kPacketSize * patPackets(second));
    tsw::TempDir dir;
    const std::string muxPath = dir.write("mux.ts", mux);
    const tsmedia::CommandResult probe =
        tsmedia::runCommand({"ffprobe", "-v", "error", "-show_entries", "program=program_id", "-of", "csv", muxPath});
    ASSERT_EQ(probe.exitStatus, 0) << probe.err;
    EXPECT_NE(probe.out.find("program,1"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("program,2"), std::string::npos) << probe.out;
    // Each programme's PCRs run forward on its own PID, 20,000 s apart.
    const auto firstSteps = pcrSteps(mux, 0x0100);
    const auto secondSteps = pcrSteps(mux, 0x0200);
    // An empty list would pass the zero counts below without proving anything.
    ASSERT_FALSE(firstSteps.empty());
    ASSERT_FALSE(secondSteps.empty());
    EXPECT_EQ(countIf(firstSteps,
                      [](int64_t s) {
                          return s < 0 || s > kSecondTicks;
                      }),
              0u);
    EXPECT_EQ(countIf(secondSteps,
                      [](int64_t s) {
                          return s < 0 || s > kSecondTicks;
                      }),
              0u);
}

TEST(ClockFixturesTest, JunkGoesBetweenEveryFivePackets)
{
    const Bytes stream = programme().bytes;
    const Bytes junked = clockfx::withJunk(stream);
    // Only full groups of five get a run: 2000 packets would give 400 runs, so between 4800 and
    // 67600 bytes of junk.
    const size_t runs = stream.size() / tsw::kPacketSize / 5;
    ASSERT_GE(junked.size(), stream.size() + 12 * runs);
    ASSERT_LE(junked.size(), stream.size() + 169 * runs);
    // Walking packet by packet and skipping to the next sync byte after every
    // fifth gives back the stream, byte for byte.
    Bytes recovered;
    size_t off = 0;
    size_t packets = 0;
    while (off + tsw::kPacketSize <= junked.size()) {
        ASSERT_EQ(junked[off], tsw::kSyncByte) << "at " << off;
        recovered.insert(recovered.end(), junked.begin() + std::ptrdiff_t(off),
                         junked.begin() + std::ptrdiff_t(off + tsw::kPacketSize));
        off += tsw::kPacketSize;
        if (++packets % 5 == 0) {
            const size_t next = off;
            // This finds the next packet only because junk never holds a sync byte. The size check
            // ends the skip when the last run reaches the end of the data.
            while (off < junked.size() && junked[off] != tsw::kSyncByte)
                ++off;
            EXPECT_GE(off - next, 12u);
            EXPECT_LE(off - next, 169u);
        }
    }
    EXPECT_EQ(recovered, stream);
}

}  // namespace
