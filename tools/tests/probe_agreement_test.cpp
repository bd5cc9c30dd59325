// The probe and the plug-in agree on the PMT PID and the video PID, over
// stream layouts where a naive reading of the tables would differ: program 0
// first, two programmes, the PCR on its own PID, a PMT longer than a packet, no
// video type the plug-in knows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_side.h"
#include "ts_scan.h"
#include "ts_writer.h"

namespace {

struct Layout
{
    const char* name;
    tsw::ProgrammeRecipe recipe;
    uint32_t pmtPid;
    uint32_t videoPid;  // 0: none learned
};

std::vector<Layout> layouts()
{
    std::vector<Layout> all;
    all.push_back({"one programme", {}, 0x1000, 0x0100});

    Layout programZeroFirst{"program 0 first", {}, 0x1000, 0x0100};
    programZeroFirst.recipe.pat = tsw::PatRecipe{1, 0, {{0, 0x0010}, {1, 0x1000}}};
    all.push_back(programZeroFirst);

    Layout twoProgrammes{"two programmes", {}, 0x1000, 0x0100};
    twoProgrammes.recipe.pat = tsw::PatRecipe{1, 0, {{1, 0x1000}, {2, 0x1100}}};
    all.push_back(twoProgrammes);

    // The first programme's PMT is not in the file: nothing tells the video PID.
    Layout absentFirst{"two programmes, the first without its PMT", {}, 0x1100, 0};
    absentFirst.recipe.pat = tsw::PatRecipe{1, 0, {{2, 0x1100}, {1, 0x1000}}};
    all.push_back(absentFirst);

    Layout pcrPid{"PCR on its own PID", {}, 0x1000, 0x0100};
    pcrPid.recipe.pcrPid = 0x0200;
    all.push_back(pcrPid);

    // The second video entry lies past the PMT's first packet, which is all the
    // plug-in reads.
    Layout longPmt{"PMT longer than a packet", {}, 0x1000, 0x0100};
    tsw::PmtRecipe pmt;
    pmt.streams = {{0x1B, 0x0100, {}}, {0x03, 0x0101, tsw::descriptors(160)}, {0x02, 0x0102, {}}};
    longPmt.recipe.pmt = pmt;
    all.push_back(longPmt);

    Layout unknownVideo{"no known video type", {}, 0x1000, 0};
    unknownVideo.recipe.videoStreamType = 0x33;
    all.push_back(unknownVideo);
    return all;
}

TEST(ProbeAgreementTest, ProbeAndPluginLearnTheSamePmtAndVideoPid)
{
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const tsw::Bytes bytes = tsw::buildProgramme(layout.recipe).bytes;
        tsw::TempDir dir;
        const std::string path = dir.write("layout.ts", bytes);
        host::StreamScan scan;
        std::string error;
        ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
        ASSERT_EQ(scan.framing, host::Framing::kTs188);
        ASSERT_EQ(probetest::pluginOpenResult(bytes), 0u);

        const probetest::LearnedPids plugin = probetest::pluginLearnedPids(bytes);
        EXPECT_EQ(plugin.pmtPid, layout.pmtPid);
        EXPECT_EQ(plugin.videoPid, layout.videoPid);
        EXPECT_EQ(scan.pmtPid.value_or(0), plugin.pmtPid);
        EXPECT_EQ(scan.videoPid.value_or(0), plugin.videoPid);
    }
}

}  // namespace
