// What the probe reports for each real recording of the sample folder: the
// stream facts, pinned from what the files contain (checked with ffprobe),
// and the warnings that come from those facts. What the plug-in does with
// each file is checked against a real run in dry_run_agreement_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "probe_report.h"

namespace {

// One row of the table. The rows are filled by position, so a field that is added or moved here
// shifts the meaning of all rows. An optional without a value is an expectation too: the scan must
// have found nothing there.
struct Sample
{
    const char* file;
    host::Framing framing;
    bool usable;
    // A part of the text is enough. It is not looked at for usable rows, which leave it empty.
    const char* why;  // in whyNotUsable when not usable
    std::optional<uint32_t> programNumber;
    std::optional<uint32_t> pmtPid;
    std::optional<uint32_t> videoPid;
    // Kept apart from mainPcr because the two can differ: h264_pcrpid_1fff.ts declares 0x1FFF,
    // which in MPEG-2 systems means no PCR, while its PCRs come on 0x0065.
    std::optional<uint32_t> pcrPid;   // declared by the PMT
    std::optional<uint32_t> mainPcr;  // the PID with most PCRs
    size_t programmes;
    // Compared only for 188-byte framing, so the 192-byte rows leave it empty.
    const char* span;  // as reported
    // Each text must occur in some warning, and further warnings are allowed. An empty list is
    // strict for a usable row, which must then have no warnings at all; for an unusable row it
    // checks nothing.
    std::vector<std::string> warnings;
};

using host::Framing;
constexpr auto kNone = std::nullopt;

const std::vector<Sample>& samples()
{
    // clang-format off
    static const std::vector<Sample> all = {
        // file, framing, usable, why not, programme, PMT, video, PMT's PCR_PID, most PCRs, programmes, span, warnings
        {"dvb_mpeg2_service.ts", Framing::kTs188, true, "", 4352, 0x01F4, 0x01F5, 0x01F5, 0x01F5, 1, "4.9 s", {}},
        // The followed programme's clock alone: five PCRs 90 ms apart after the PAT.
        {"dvbs_mpts_prog0.ts", Framing::kTs188, true, "", 2004, 0x0218, 0x0219, 0x0219, 0x0219, 21, "0.0 s",
         {"PCRs of 18 PIDs (0x0219, ", "on unrelated clocks", "the plug-in times the play by PID 0x0219",
          "the last 100 bytes are not a whole packet"}},
        {"h264_bars_nulls.ts", Framing::kTs188, true, "", 1, 0x0100, 0x1000, 0x1000, 0x1000, 1, "10.1 s", {}},
        {"h264_clean_10s.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "9.9 s", {}},
        {"h264_fuzzed.ts", Framing::kTs188, true, "", 1, 0x0063, 0x0065, 0x1FFF, 0x0065, 1, "11.9 s",
         {"the PCR clock steps back 2 times (0 flagged", "the PCR clock jumps forward 2 times",
          "the total time (11.9 s) still holds, the clock comes back"}},
        {"h264_pcrpid_1fff.ts", Framing::kTs188, true, "", 1, 0x0063, 0x0065, 0x1FFF, 0x0065, 1, "11.9 s", {}},
        // The end is the last PCR of a whole packet, past the block grid counted from the cut end.
        {"hls_60s_partial.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0102, 0x0102, 0x0102, 1, "60.8 s",
         {"the last 57 bytes are not a whole packet"}},
        {"hls_h264_seg.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0101, 0x0101, 0x0101, 1, "5.9 s", {}},
        {"hls_wrap_start_bframes.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0102, 0x0102, 0x0102, 1, "5.7 s", {}},
        {"mp4v_type0x10.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "0.9 s", {}},
        {"mpeg2_bbb_2500ms.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "2.5 s", {}},
        {"mpeg2_mpe_pcrpid_sep.ts", Framing::kTs188, true, "", 560, 0x0102, 0x090A, 0x0905, 0x0905, 1, "1.1 s", {}},
        {"mpeg2_pcrpid_sep.ts", Framing::kTs188, true, "", 2064, 0x0810, 0x1000, 0x0100, 0x0100, 1, "2.8 s", {}},
        {"prog0_mpeg2_sparsepcr.ts", Framing::kTs188, true, "", 1, 0x0100, 0x1011, 0x1001, 0x1001, 2, "0.0 s", {}},
        {"prog0_nopcr_nulls.ts", Framing::kTs188, false, "no PCR after the first PAT", 1, 0x0020, 0x0021, 0x1FFF,
         kNone, 3, "unknown", {}},
        {"m2ts_from_h264_clean.m2ts", Framing::kM2ts192, false, "192-byte packets", kNone, kNone, kNone, kNone,
         kNone, 0, "", {}},
        {"m2ts_tiny.m2ts", Framing::kM2ts192, false, "192-byte packets", kNone, kNone, kNone, kNone, kNone, 0, "",
         {}},
    };
    // clang-format on
    return all;
}

// GoogleTest finds this function through the namespace of Sample and so prints the file name in
// failures; without it the output would be a dump of the object's bytes.
void PrintTo(const Sample& sample, std::ostream* out)
{
    *out << sample.file;
}

class ProbeSamplesTest : public ::testing::TestWithParam<Sample>
{
};

TEST_P(ProbeSamplesTest, ReportPinsWhatTheRecordingHolds)
{
    const std::string dir = tsmedia::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "the sample folder is absent";
    const Sample& s = GetParam();
    const std::string path = dir + "/" + s.file;
    host::StreamScan scan;
    std::string error;
    ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
    const host::DryRun dry = host::dryRun(path, scan.fileSize);
    const std::string report = host::probeReport(path, scan, dry);

    EXPECT_EQ(scan.framing, s.framing) << report;
    EXPECT_EQ(s.framing == Framing::kTs188 && dry.opened(), s.usable) << report;
    if (!s.usable) {
        EXPECT_NE(host::whyNotUsable(scan, dry).find(s.why), std::string::npos) << report;
    }
    EXPECT_EQ(scan.firstProgramNumber, s.programNumber) << report;
    EXPECT_EQ(scan.pmtPid, s.pmtPid) << report;
    EXPECT_EQ(scan.videoPid, s.videoPid) << report;
    EXPECT_EQ(scan.pmtPcrPid, s.pcrPid) << report;
    EXPECT_EQ(scan.pcrPids.empty() ? std::nullopt : std::optional<uint32_t>(scan.pcrPids.front().pid), s.mainPcr)
        << report;
    EXPECT_EQ(scan.programmes.size(), s.programmes) << report;
    if (s.framing == Framing::kTs188) {
        EXPECT_NE(report.find(std::string("time span   ") + s.span), std::string::npos) << report;
    }
    const std::vector<std::string> warnings = host::playbackWarnings(scan, dry);
    for (const std::string& text : s.warnings)
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& warning) {
                                    return warning.find(text) != std::string::npos;
                                }))
            << text << "\n"
            << report;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and no name
// twice. "m2ts_tiny.m2ts" becomes "m2ts_tiny_m2ts"; two files that differ only in punctuation
// would collide.
std::string sampleName(const ::testing::TestParamInfo<Sample>& param)
{
    std::string name;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have.
    for (const char* c = param.param.file; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Samples, ProbeSamplesTest, ::testing::ValuesIn(samples()), sampleName);

}  // namespace

// Which kind of key position trick play moves between on each layout: the
// key pictures of the span (ffprobe's I pictures from the first PAT on),
// else the PATs and why.
TEST(ProbeKeyPositions, KindAndCountOfEachLayout)
{
    const std::string dir = tsmedia::samplesDir();
    if (dir.empty())
        GTEST_SKIP() << "the sample folder is absent";
    struct Case
    {
        const char* file;
        std::optional<uint64_t> keyPictures;
        const char* whyPats;
    };
    const Case cases[] = {
        {"dvb_mpeg2_service.ts", 3, ""},  // its first I picture comes before the first PAT
        {"h264_pcrpid_1fff.ts", 6, ""},   // one PAT: every move but the first sends the tables
        {"hls_hevc_12s.ts", 5, ""},
        {"hls_aac_audio_only.ts", std::nullopt, "no video stream"},
        {"dvb_2prog_h264_095.ts", std::nullopt, "the video is scrambled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        host::StreamScan scan;
        std::string error;
        ASSERT_TRUE(host::scanStream(dir + "/" + c.file, scan, error)) << error;
        EXPECT_EQ(scan.keyPictures, c.keyPictures);
        EXPECT_EQ(scan.keyPositionsWhy, c.whyPats);
        const std::string report = host::probeReport(c.file, scan, host::dryRun(dir + "/" + c.file, scan.fileSize));
        EXPECT_NE(report.find(c.keyPictures ? "key pos     key pictures: " : "key pos     PATs ("), std::string::npos)
            << report;
        if (c.keyPictures) {
            EXPECT_NE(report.find(" pictures/s"), std::string::npos) << report;
        }
    }
}
