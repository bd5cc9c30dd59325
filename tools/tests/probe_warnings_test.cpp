// What the probe tells about small synthetic files, one fact or fault each:
// the stream facts, the warnings that say what the user will see, and the
// refusals that name the search of the plug-in that fails; and the warnings
// about play, each from one outcome of the dry run.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "probe_dry_runs.h"
#include "probe_report.h"
#include "ts_file_source_codes.h"
#include "ts_packet.h"
#include "ts_writer.h"

namespace {

using tsw::Bytes;

// Ticks of the PCR base, 90000 a second: a clock started 100 s later than 90000 starts at 9090000,
// as the expected segment lines show.
constexpr uint64_t kTicksPerSecond = 1000 * ts::kPcrTicksPerMs;

Bytes programme(const std::function<void(tsw::ProgrammeRecipe&)>& adjust = {})
{
    tsw::ProgrammeRecipe recipe;
    if (adjust)
        adjust(recipe);
    return tsw::buildProgramme(recipe).bytes;
}

// Sets discontinuity_indicator on the packet at this offset, which has an
// adaptation field.
void flagDiscontinuity(Bytes& bytes, size_t offset)
{
    // Four header bytes and the length of the adaptation field come first; byte 5 holds its flags,
    // with this indicator as the top bit. On a packet without that field the write would change
    // payload instead.
    bytes[offset + 5] |= 0x80;
}

// One recording after another: the second's clock starts where it starts.
Bytes joined(uint64_t secondFirstPcrBase, bool flagged)
{
    Bytes bytes = programme();
    tsw::ProgrammeRecipe recipe;
    recipe.firstPcrBase = secondFirstPcrBase;
    const tsw::Programme second = tsw::buildProgramme(recipe);
    // Taken before the second recording is appended: its index counts offsets from its own start,
    // and adding the join turns them into offsets in the whole file.
    const size_t join = bytes.size();
    bytes.insert(bytes.end(), second.bytes.begin(), second.bytes.end());
    if (flagged)
        flagDiscontinuity(bytes, join + second.index.pcrs.front().offset);
    return bytes;
}

// The tables, then a PCR and ten packets after it.
Bytes onePcr()
{
    Bytes bytes;
    uint8_t counter = 0;
    tsw::append(bytes, tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter));
    // Continuity is counted for each PID by itself, so the PMT starts at 0 again.
    counter = 0;
    tsw::append(bytes, tsw::sectionPackets(0x1000, tsw::pmtSection({}), counter));
    tsw::append(bytes, tsw::pcrOnlyPacket(0x0100, 0, {90000, 0}));
    for (uint8_t i = 0; i < 10; ++i)
        tsw::append(bytes, tsw::pesContinuationPacket(0x0100, i));
    return bytes;
}

// Two PCRs only, far apart.
Bytes twoPcrsApart(uint64_t ticks)
{
    Bytes bytes = onePcr();
    tsw::append(bytes, tsw::pcrOnlyPacket(0x0100, 10, {90000 + ticks, 0}));
    return bytes;
}

// Two programmes packet by packet, their clocks a day apart; the PAT lists both.
Bytes interleavedClocks()
{
    tsw::ProgrammeRecipe first;
    first.pat = tsw::PatRecipe{1, 0, {{1, 0x1000}, {2, 0x1100}}};
    tsw::ProgrammeRecipe second;
    second.pmtPid = 0x1100;
    second.videoPid = 0x0200;
    // A day is 7,776,000,000 ticks, which still fits the 33 bits of a PCR base; from about 26.5
    // hours on the value would wrap.
    second.firstPcrBase = 24 * 3600 * kTicksPerSecond;
    const Bytes a = tsw::buildProgramme(first).bytes;
    const Bytes b = tsw::buildProgramme(second).bytes;
    Bytes out;
    // Both programmes are walked with one offset, bounded by the first alone, so they need the
    // same number of packets; the recipes differ in PIDs, clock and PAT entries only.
    for (size_t off = 0; off + tsw::kPacketSize <= a.size(); off += tsw::kPacketSize) {
        out.insert(out.end(), a.begin() + long(off), a.begin() + long(off + tsw::kPacketSize));
        // The PID is the low five bits of byte 1 and all of byte 2; 0 is the PAT. The second
        // programme's PATs are left out so that the first's, which lists both, stands alone.
        const bool pat = (b[off + 1] & 0x1F) == 0 && b[off + 2] == 0;
        if (!pat)
            out.insert(out.end(), b.begin() + long(off), b.begin() + long(off + tsw::kPacketSize));
    }
    return out;
}

Bytes nullPackets(size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
        tsw::append(bytes, tsw::nullPacket(uint8_t(i & 0x0F)));
    return bytes;
}

// The programme after lead bytes of junk, its first packets in runs of four
// with a few bytes of junk between them: the first eight packets in a row
// come much later than the first run.
Bytes junkBetweenRuns(size_t lead)
{
    constexpr size_t kBrokenPackets = 200;
    const Bytes clean = programme();
    Bytes bytes = tsw::garbage(lead, 7);
    for (size_t off = 0; off + tsw::kPacketSize <= clean.size(); off += tsw::kPacketSize) {
        const size_t packet = off / tsw::kPacketSize;
        // Junk goes in before packets 4, 8 and so on to 196, 49 times. From packet 196 on the
        // packets follow each other unbroken; with a lead of 155 that is offset 155 + 196 * 188 +
        // 49 * 5 = 37248, while the first run of four begins at 155.
        if (packet > 0 && packet < kBrokenPackets && packet % 4 == 0)
            tsw::append(bytes, tsw::garbage(5, uint32_t(off)));
        bytes.insert(bytes.end(), clean.begin() + long(off), clean.begin() + long(off + tsw::kPacketSize));
    }
    return bytes;
}

// The texts are matched as substrings, so a trailing newline in one pins the end of the report
// line.
struct Case
{
    const char* name;
    std::function<Bytes()> make;
    // Compared with whether the dry run opened the file, not with whether the scan worked:
    // scanStream has to succeed for the unusable files too.
    bool usable;
    std::vector<std::string> expected;  // each in the report
    std::vector<std::string> absent;    // none in the report
};

// Many figures follow from the default recipe: 50 PCRs, one every ten packets and 40 ms, a span of
// 49 * 40 = 1960 ms or 176400 ticks. As a span this shows as 1.9 s, cut to tenths; as the size of
// a clock step the same 1960 ms shows as 2.0 s, rounded.
std::vector<Case> cases()
{
    return {
        {"clean",
         [] {
             return programme();
         },
         true,
         {"programme   1: PMT PID 0x1000, PCR PID 0x0100, video PID 0x0100  <- the plug-in follows this one",
          "PCR         PID 0x0100 (video), 50 PCRs, every 40.0 ms (at most 40.0 ms)",
          "time span   1.9 s (the plug-in's begin and end times)", "open        succeeds",
          "seek        to 0 s lands at 0.0 s, offset 0"},
         {"first 32 MiB"}},
        {"junk between runs of packets",
         [] {
             return junkBetweenRuns(155);
         },
         true,
         {"first sync at offset 155\n"},
         {}},
        {"sparse PATs",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 // PATs come at packets 0, 400 and 800, which makes the three expected; the next
                 // would be at 1200, past the end.
                 r.packets = 1000;
                 r.psiInterval = 400;  // 40 ms per 10 packets: 1.6 s
             });
         },
         true,
         {"3 PATs, every 1600.0 ms (at most 1.6 s apart)"},
         {}},
        {"backward PCR jump",
         [] {
             // The first clock ends at 90000 + 176400 = 266400 and the second starts at 90000
             // again, a step back of 1.96 s. The segments add up to 3.92 s, shown as 3.9. Offset
             // 94376 is 502 * 188, the second recording's first PCR.
             return joined(90000, false);
         },
         true,
         {"1 jump",
          "warning: the PCR clock steps back 1 time (0 flagged by discontinuity_indicator), by up to 2.0 s, "
          "first at offset 94376",
          "the plug-in starts a segment of its timeline at each restart (2 segments), laid end to end: the play time, "
          "the total time (3.9 s) and the pacing run on across them",
          "segment     2: offsets 94376-186496, PCR 90000-266400, 1.9 s from 2.0 s", "time span   3.9 s"},
         {"jumps forward", "unrelated clocks"}},
        {"flagged forward PCR jump",
         [] {
             // From 266400 to 9090000 are 8823600 ticks, 98.04 s, and that is the jump reported.
             // The total stays 3.9 s as in the case before, since the gap is not counted as play
             // time.
             return joined(90000 + 100 * kTicksPerSecond, true);
         },
         true,
         {"warning: the PCR clock jumps forward 1 time (1 flagged by discontinuity_indicator), by up to 98.0 s",
          "the plug-in starts a segment of its timeline at each restart (2 segments), laid end to end: the play time, "
          "the total time (3.9 s) and the pacing run on across them",
          "segment     2: offsets 94376-186496, PCR 9090000-9266400, 1.9 s from 2.0 s", "time span   3.9 s"},
         {"steps back"}},
        {"partial packet",
         [] {
             Bytes bytes = programme();
             bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + 100);
             return bytes;
         },
         true,
         {"warning: the last 100 bytes are not a whole packet and are not played (the host drops them)"},
         {}},
        {"two PCRs far apart",
         [] {
             // 24416 s are 2,197,440,000 ticks, more than a signed 32-bit number holds but under
             // half of the 33-bit range. With one interval, and that a jump, no usual PCR distance
             // is left to print, hence the absent text.
             return twoPcrsApart(24416 * kTicksPerSecond);
         },
         true,
         {"PCR         PID 0x0100 (video), 2 PCRs, 1 jump\n", "warning: the PCR clock jumps forward 1 time",
          "by up to 24416.0 s", "time span   24416.0 s"},
         {"every 0.0 ms"}},
        {"single PCR",
         [] {
             return onePcr();
         },
         true,
         {"PCR         PID 0x0100 (video), 1 PCRs\n", "time span   0.0 s",
          "warning: a single PCR: the span is 0.0 s, so there is no pacing and no seeking"},
         {}},
        {"mixed clocks",
         [] {
             return interleavedClocks();
         },
         true,
         {"programme   2: PMT PID 0x1100, PCR PID 0x0200, video PID 0x0200\n",
          "timing PID  0x0100 (the followed programme's PCR PID)",
          "warning: PCRs of 2 PIDs (0x0100, 0x0200) on unrelated clocks: the plug-in times the play by PID 0x0100, the "
          "followed programme's PCR PID, alone and passes the others through; the total time is 1.9 s"},
         {"steps back"}},
        {"empty file",
         [] {
             return Bytes{};
         },
         false,
         {"file        ", "warning: an empty file (0 bytes)"},
         {"no run of 0x47"}},
        {"junk before the first PAT",
         [] {
             // The null packets at the start let the framing be recognised, so the failure told is
             // the PAT search and not a lack of sync bytes.
             Bytes bytes = nullPackets(10);
             // Longer than the 9400 bytes (50 * 188) after which the search gives up, so the good
             // programme behind it is not reached.
             tsw::append(bytes, tsw::garbage(20000));
             tsw::append(bytes, programme());
             return bytes;
         },
         false,
         {"open        fails with ",
          "(14416): no PAT found: the search met 9400 bytes without three sync bytes 188 apart"},
         {"no run of 0x47", "seek   "}},
        {"junk between the PAT and the first PCR",
         [] {
             Bytes bytes;
             uint8_t counter = 0;
             tsw::append(bytes, tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter));
             // This time a PAT comes before the junk, so the PAT search succeeds and the one for
             // the first PCR is what fails.
             tsw::append(bytes, nullPackets(9));
             tsw::append(bytes, tsw::garbage(20000));
             tsw::append(bytes, programme());
             return bytes;
         },
         false,
         {"warning: no PCR after the first PAT, so no begin time: the search met 9400 bytes without three sync "
          "bytes 188 apart"},
         {"no run of 0x47"}},
        {"junk before the last packets",
         [] {
             Bytes bytes;
             uint8_t counter = 0;
             tsw::append(bytes, tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter));
             tsw::append(bytes, tsw::pcrOnlyPacket(0x0100, 0, {90000, 0}));
             tsw::append(bytes, nullPackets(3));
             tsw::append(bytes, tsw::garbage(1000));
             tsw::append(bytes, nullPackets(10));
             return bytes;
         },
         // The walk over the end resynchronises over the junk and finds the one PCR.
         true,
         {"warning: a single PCR: the span is 0.0 s, so there is no pacing and no seeking"},
         {"no run of 0x47"}},
        {"no PCR at all",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 r.withPcr = false;
             });
         },
         false,
         {"warning: no PCR after the first PAT, so no begin time: the search reached the end of the file first"},
         {}},
    };
}

TEST(ProbeWarningsTest, EachFactAndRefusalIsToldWithWhatTheUserWillSee)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        tsw::TempDir dir;
        const std::string path = dir.write("fault.ts", c.make());
        host::StreamScan scan;
        std::string error;
        ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
        const host::DryRun dry = host::dryRun(path, scan.fileSize);
        EXPECT_EQ(dry.opened(), c.usable) << host::whyNotUsable(scan, dry);
        const std::string report = host::probeReport(path, scan, dry);
        for (const std::string& text : c.expected)
            EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
        for (const std::string& text : c.absent)
            EXPECT_EQ(report.find(text), std::string::npos) << text << "\n" << report;
    }
}

// A file longer than the head scan: its clock facts take in its tail, where
// the clock jumps once; no interval spans the gap between head and tail.
TEST(ProbeWarningsTest, ClockFactsOfALongFileTakeInItsTail)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = (40u << 20) / tsw::kPacketSize;
    recipe.psiInterval = 5000;
    Bytes bytes = tsw::buildProgramme(recipe).bytes;
    tsw::ProgrammeRecipe tail;
    // The long part's clock has run about 892 s by its end, so a start two hours on is a clear
    // jump forward.
    tail.firstPcrBase = 90000 + 7200 * kTicksPerSecond;
    const Bytes later = tsw::buildProgramme(tail).bytes;
    bytes.insert(bytes.end(), later.begin(), later.end());
    tsw::TempDir dir;
    const std::string path = dir.write("long.ts", bytes);
    host::StreamScan scan;
    std::string error;
    ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
    // If the scan ever covers the whole file, the checks below no longer test the tail, so this
    // stops the test.
    ASSERT_FALSE(scan.wholeFileScanned);
    ASSERT_FALSE(scan.pcrPids.empty());
    // 32 MiB hold 178481 packets, so 17848 PCRs at one in ten. Over 1000 more can only come from
    // the tail.
    const size_t headPcrs = (32u << 20) / tsw::kPacketSize / recipe.pcrInterval;
    EXPECT_GT(scan.pcrPids.front().count, headPcrs + 1000);
    EXPECT_EQ(scan.pcrPids.front().jumps, 1u);
    ASSERT_EQ(scan.clockJumps.size(), 1u);
    // One less than the start of the appended part, so that a jump exactly at its start passes
    // too.
    EXPECT_GT(scan.clockJumps.front().offset, bytes.size() - later.size() - 1);
}

// The warnings about play, each from one outcome of the dry run.
TEST(ProbeWarningsTest, PlayWarningsFollowTheDryRun)
{
    // No file is read here: the scan holds just the facts the warnings need, and its single PAT at
    // offset 0 is what the text on unmoving trick play quotes.
    host::StreamScan scan;
    scan.framing = host::Framing::kTs188;
    scan.fileSize = 1000000;
    scan.pcrCount = 100;
    scan.patCount = 1;
    scan.firstPatOffset = 0;
    const auto base = probetest::wellPlayedDryRun;
    struct PlayCase
    {
        const char* name;
        std::function<void(host::DryRun&)> adjust;
        const char* warning;  // nullptr: none
    };
    const std::vector<PlayCase> playCases = {
        {"all well", [](host::DryRun&) {}, nullptr},
        {"a seek fails",
         [](host::DryRun& d) {
             // Targets are six seconds apart in the dry run, so entry 3 is the one to 18 s; the
             // two empty values say it landed nowhere.
             d.seeks[3] = {18, ts::kErrSearchOrClockFailed, std::nullopt, std::nullopt};
         },
         "seeks fail: to 18 s ("},
        {"every seek lands at one offset",
         [](host::DryRun& d) {
             for (auto& seek : d.seeks)
                 seek = {seek.targetSeconds, 0, 0, 0};
         },
         "every seek lands at offset 0, so trick play cannot move (a single PAT, at offset 0"},
        {"seeks land late",
         [](host::DryRun& d) {
             // Entry 2 aims at 12 s, 120 tenths; landing at 145 is 2.5 s late.
             d.seeks[2].landedTenths = 12 * 10 + 25;
         },
         "seeks land up to 2.5 s after their target"},
        {"fast forward stops",
         [](host::DryRun& d) {
             d.fastForward = {true, false, 2.0, ts::kErrSearchOrClockFailed};
         },
         "fast forward at 16x does not reach the end: it stops with "},
        {"fast forward unpaced",
         [](host::DryRun& d) {
             d.fastForward.seconds = 0.1;
         },
         "fast forward at 16x is not paced: it plays the 60.0 s in 0.1 s"},
        {"backward play from the end stops",
         [](host::DryRun& d) {
             d.backwardFromEnd = {true, false, 1.0, ts::kErrSearchOrClockFailed};
         },
         "backward play at 16x from the end does not reach the beginning"},
        {"backward play from the middle stops",
         [](host::DryRun& d) {
             d.backwardFromMiddle = {true, false, 1.0, ts::kErrReadFailed};
         },
         "backward play at 1x from the middle does not reach the beginning"},
        {"pause does not hold",
         [](host::DryRun& d) {
             d.pauseAfterFastForwardHolds = false;
         },
         "a pause after fast forward does not hold"},
        {"step refused",
         [](host::DryRun& d) {
             d.step = {true, false, ts::kErrSearchOrClockFailed, 0.0, "no frame"};
         },
         "a step from the middle is not made: no frame"},
        {"backward step refused",
         [](host::DryRun& d) {
             d.stepBack = {true, false, ts::kErrSearchOrClockFailed, 0.0, "no frame"};
         },
         "a backward step from the middle is not made: no frame"},
    };
    for (const PlayCase& c : playCases) {
        SCOPED_TRACE(c.name);
        // A fresh dry run for each case, so that one adjustment never shows in the next.
        host::DryRun dry = base();
        c.adjust(dry);
        const std::vector<std::string> warnings = host::playbackWarnings(scan, dry);
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        // Each adjustment has to set off one warning and no other; the check also keeps front()
        // off an empty list.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings.front().find(c.warning), std::string::npos) << warnings.front();
    }
}

}  // namespace
