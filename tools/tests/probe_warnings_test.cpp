// What the probe tells about small synthetic files, one fault each: the
// warnings that say what the user will see, and the refusals that name the
// search of the plug-in that fails.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin_side.h"
#include "ts_file_source_codes.h"
#include "ts_scan.h"
#include "ts_writer.h"

namespace {

using tsw::Bytes;

constexpr uint64_t kTicksPerSecond = 90000;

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
    bytes[offset + 5] |= 0x80;
}

// One recording after another: the second's clock starts where it starts.
Bytes joined(uint64_t secondFirstPcrBase, bool flagged)
{
    Bytes bytes = programme();
    tsw::ProgrammeRecipe recipe;
    recipe.firstPcrBase = secondFirstPcrBase;
    const tsw::Programme second = tsw::buildProgramme(recipe);
    const size_t join = bytes.size();
    bytes.insert(bytes.end(), second.bytes.begin(), second.bytes.end());
    if (flagged)
        flagDiscontinuity(bytes, join + second.index.pcrs.front().offset);
    return bytes;
}

// Two PCRs only, far apart.
Bytes twoPcrsApart(uint64_t ticks)
{
    Bytes bytes;
    uint8_t counter = 0;
    tsw::append(bytes, tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter));
    counter = 0;
    tsw::append(bytes, tsw::sectionPackets(0x1000, tsw::pmtSection({}), counter));
    tsw::append(bytes, tsw::pcrOnlyPacket(0x0100, 0, {90000, 0}));
    for (uint8_t i = 0; i < 10; ++i)
        tsw::append(bytes, tsw::pesContinuationPacket(0x0100, i));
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
    second.firstPcrBase = 24 * 3600 * kTicksPerSecond;
    const Bytes a = tsw::buildProgramme(first).bytes;
    const Bytes b = tsw::buildProgramme(second).bytes;
    Bytes out;
    for (size_t off = 0; off + tsw::kPacketSize <= a.size(); off += tsw::kPacketSize) {
        out.insert(out.end(), a.begin() + long(off), a.begin() + long(off + tsw::kPacketSize));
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

struct Case
{
    const char* name;
    std::function<Bytes()> make;
    bool usable;
    std::vector<std::string> expected;  // each in the report
    std::vector<std::string> absent;    // none in the report
};

std::vector<Case> cases()
{
    return {
        {"clean",
         [] {
             return programme();
         },
         true,
         {"programme   1: PMT PID 0x1000, PCR PID 0x0100, video PID 0x0100  <- the plug-in follows this one",
          "PCR         PID 0x0100 (video), 50 PCRs, every 40.0 ms (at most 40.0 ms)", "time span   2.0 s"},
         {"warning"}},
        {"single PAT",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 r.psiInterval = 0;
             });
         },
         true,
         {"warning: a single PAT, at offset 0: the file has one key position, so every seek lands there and trick "
          "play cannot move"},
         {"PATs (the key positions)"}},
        {"sparse PATs",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 r.packets = 1000;
                 r.psiInterval = 400;  // 40 ms per 10 packets: 1.6 s
             });
         },
         true,
         {"3 PATs", "warning: PATs (the key positions) up to 1.6 s apart: seeks land up to that much late, and trick "
                    "play moves in steps that long"},
         {"single PAT"}},
        {"PCR not on the video PID",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 r.pcrPid = 0x0200;
             });
         },
         true,
         {"warning: the PCR is not carried on the video PID 0x0100 (it is on 0x0200): frame steps and one-frame "
          "output do not stop after a frame but run on to the end of the file"},
         {}},
        {"backward PCR jump",
         [] {
             return joined(90000, false);
         },
         true,
         {"1 jump",
          "warning: the PCR clock steps back 1 time (0 flagged by discontinuity_indicator), by up to 2.0 s, "
          "first at offset 94376",
          "after a step back of 3 s or less the blocks go out at once until the clock has caught up",
          "the total time (2.0 s, end PCR minus begin PCR) does not measure the recording, whose clock runs about 3.9 "
          "s",
          "time span   2.0 s"},
         {"jumps forward", "unrelated clocks"}},
        {"flagged forward PCR jump",
         [] {
             return joined(90000 + 100 * kTicksPerSecond, true);
         },
         true,
         {"warning: the PCR clock jumps forward 1 time (1 flagged by discontinuity_indicator), by up to 98.0 s",
          "at a jump of more than 3 s the pacing starts afresh, so playback goes on at its pace",
          "the total time (102.0 s, end PCR minus begin PCR) does not measure the recording, whose clock runs about "
          "3.9 s",
          "time span   102.0 s"},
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
             return twoPcrsApart(24416 * kTicksPerSecond);
         },
         true,
         {"PCR         PID 0x0100 (video), 2 PCRs, 1 jump\n", "warning: the PCR clock jumps forward 1 time",
          "by up to 24416.0 s", "time span   24416.0 s"},
         {"every 0.0 ms"}},
        {"mixed clocks",
         [] {
             return interleavedClocks();
         },
         true,
         {"programme   2: PMT PID 0x1100, PCR PID 0x0200, video PID 0x0200\n",
          "warning: PCRs of 2 PIDs (0x0100, 0x0200) on unrelated clocks: the plug-in times each block by its first "
          "PCR, whatever its programme, so the play time jumps between the clocks and the total time (",
          "the PCRs of PID 0x0100 alone cover 2.0 s"},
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
             Bytes bytes = nullPackets(10);
             tsw::append(bytes, tsw::garbage(20000));
             tsw::append(bytes, programme());
             return bytes;
         },
         false,
         {"warning: no PAT found: the plug-in's PAT search stops at offset 12220, after 9400 bytes without three "
          "sync bytes 188 apart"},
         {"no run of 0x47"}},
        {"junk between the PAT and the first PCR",
         [] {
             Bytes bytes;
             uint8_t counter = 0;
             tsw::append(bytes, tsw::sectionPackets(tsw::kPatPid, tsw::patSection({}), counter));
             tsw::append(bytes, nullPackets(9));
             tsw::append(bytes, tsw::garbage(20000));
             tsw::append(bytes, programme());
             return bytes;
         },
         false,
         {"warning: no PCR after the first PAT: the plug-in's PCR search stops at offset 12220"},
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
         false,
         {"warning: no PCR near the end: the plug-in's backward search from the end of the file reaches its start"},
         {"no run of 0x47"}},
        {"no PCR at all",
         [] {
             return programme([](tsw::ProgrammeRecipe& r) {
                 r.withPcr = false;
             });
         },
         false,
         {"warning: no PCR after the first PAT: a transport stream without a PCR after its first PAT"},
         {}},
    };
}

TEST(ProbeWarningsTest, EachFaultIsToldWithWhatTheUserWillSee)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        tsw::TempDir dir;
        const std::string path = dir.write("fault.ts", c.make());
        host::StreamScan scan;
        std::string error;
        ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
        EXPECT_EQ(host::looksUsable(scan), c.usable) << host::whyNotUsable(scan);
        // The plug-in opens what the probe calls usable, and refuses the rest with kErrSearchOrClockFailed.
        EXPECT_EQ(probetest::pluginOpenResult(c.make()), c.usable ? ts::kOk : ts::kErrSearchOrClockFailed);
        const std::string report = host::probeReport(path, scan);
        for (const std::string& text : c.expected)
            EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
        for (const std::string& text : c.absent)
            EXPECT_EQ(report.find(text), std::string::npos) << text << "\n" << report;
    }
}

}  // namespace
