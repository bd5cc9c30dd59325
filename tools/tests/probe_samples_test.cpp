// What the probe reports for each real recording of the sample folder, pinned
// from what the files contain (checked with ffprobe), and that the plug-in
// opens exactly the ones the probe calls usable and follows the same PIDs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "plugin_side.h"
#include "ts_file_source_codes.h"
#include "ts_scan.h"
#include "ts_writer.h"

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

// The table is built at the first call and kept until the program ends, so callers get a reference
// to one and the same list.
const std::vector<Sample>& samples()
{
    // clang-format off
    static const std::vector<Sample> all = {
        // file, framing, usable, why not, programme, PMT, video, PMT's PCR_PID, most PCRs, programmes, span, warnings
        {"dvb_mpeg2_service.ts", Framing::kTs188, true, "", 4352, 0x01F4, 0x01F5, 0x01F5, 0x01F5, 1, "4.9 s", {}},
        {"dvbs_mpts_prog0.ts", Framing::kTs188, true, "", 2004, 0x0218, 0x0219, 0x0219, 0x0219, 21, "86467.8 s",
         {"PCRs of 18 PIDs (0x0219, ", "on unrelated clocks", "the total time (86467.8 s) and the pacing mean nothing",
          "the last 100 bytes are not a whole packet"}},
        {"h264_bars_nulls.ts", Framing::kTs188, true, "", 1, 0x0100, 0x1000, 0x1000, 0x1000, 1, "10.1 s", {}},
        {"h264_clean_10s.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "9.9 s",
         {"PATs every 38.5 ms, closer than two video PCRs"}},
        {"h264_fuzzed.ts", Framing::kTs188, true, "", 1, 0x0063, 0x0065, 0x1FFF, 0x0065, 1, "12.0 s",
         {"a single PAT", "the PCR clock steps back 2 times (0 flagged", "the PCR clock jumps forward 2 times",
          "the total time (12.0 s) still holds, the clock comes back"}},
        {"h264_pcrpid_1fff.ts", Framing::kTs188, true, "", 1, 0x0063, 0x0065, 0x1FFF, 0x0065, 1, "12.0 s",
         {"a single PAT, at offset 0"}},
        {"hls_60s_partial.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0102, 0x0102, 0x0102, 1, "60.8 s",
         {"PATs (the key positions) up to 10.0 s apart", "the last 57 bytes are not a whole packet"}},
        {"hls_h264_seg.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0101, 0x0101, 0x0101, 1, "6.0 s",
         {"a single PAT"}},
        {"hls_wrap_start_bframes.ts", Framing::kTs188, true, "", 1, 0x0100, 0x0102, 0x0102, 0x0102, 1, "5.7 s",
         {"a single PAT"}},
        {"mp4v_type0x10.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "1.0 s", {}},
        {"mpeg2_bbb_2500ms.ts", Framing::kTs188, true, "", 1, 0x1000, 0x0100, 0x0100, 0x0100, 1, "2.5 s",
         {"PATs every 10.3 ms, closer than two video PCRs"}},
        {"mpeg2_mpe_pcrpid_sep.ts", Framing::kTs188, true, "", 560, 0x0102, 0x090A, 0x0905, 0x0905, 1, "1.2 s",
         {"the PCR is not carried on the video PID 0x090A (it is on 0x0905)"}},
        {"mpeg2_pcrpid_sep.ts", Framing::kTs188, true, "", 2064, 0x0810, 0x1000, 0x0100, 0x0100, 1, "2.9 s",
         {"the PCR is not carried on the video PID 0x1000 (it is on 0x0100)"}},
        {"prog0_mpeg2_sparsepcr.ts", Framing::kTs188, true, "", 1, 0x0100, 0x1011, 0x1001, 0x1001, 2, "0.1 s",
         {"the PCR is not carried on the video PID 0x1011 (it is on 0x1001)"}},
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

// Each row is checked in three stages: the facts of the scan, the texts of the report and the
// warnings, then the plug-in over the same bytes. Most checks are EXPECTs, so one run shows all
// differences of a recording.
TEST_P(ProbeSamplesTest, ReportPinsWhatTheRecordingHolds)
{
    const std::string dir = tsmedia::samplesDir();
    // The recordings may not be on the machine; the test then counts as skipped and not as failed.
    if (dir.empty())
        GTEST_SKIP() << "the sample folder is absent";
    const Sample& s = GetParam();
    const std::string path = dir + "/" + s.file;
    host::StreamScan scan;
    std::string error;
    ASSERT_TRUE(host::scanStream(path, scan, error)) << error;
    const std::string report = host::probeReport(path, scan);

    EXPECT_EQ(scan.framing, s.framing) << report;
    EXPECT_EQ(host::looksUsable(scan), s.usable) << report;
    if (!s.usable) {
        EXPECT_NE(host::whyNotUsable(scan).find(s.why), std::string::npos) << report;
    }
    EXPECT_EQ(scan.firstProgramNumber, s.programNumber) << report;
    EXPECT_EQ(scan.pmtPid, s.pmtPid) << report;
    EXPECT_EQ(scan.videoPid, s.videoPid) << report;
    EXPECT_EQ(scan.pmtPcrPid, s.pcrPid) << report;
    // front() is the PID with most PCRs. It must not be called on an empty list, so a recording
    // without PCRs is turned into an empty optional first.
    EXPECT_EQ(scan.pcrPids.empty() ? std::nullopt : std::optional<uint32_t>(scan.pcrPids.front().pid), s.mainPcr)
        << report;
    EXPECT_EQ(scan.programmes.size(), s.programmes) << report;
    // The label in front and the line end behind pin the whole figure: an expected "0.1 s" does
    // not match a line that says "10.1 s".
    if (s.framing == Framing::kTs188) {
        EXPECT_NE(report.find(std::string("time span   ") + s.span + "\n"), std::string::npos) << report;
    }
    // Called without a dry run, so these warnings come from the scan alone.
    const std::vector<std::string> warnings = host::playbackWarnings(scan);
    for (const std::string& text : s.warnings)
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& warning) {
                                    return warning.find(text) != std::string::npos;
                                }))
            << text << "\n"
            << report;
    if (s.usable && s.warnings.empty()) {
        EXPECT_TRUE(warnings.empty()) << report;
    }

    // The plug-in opens what the probe calls usable and follows the same PIDs.
    const tsw::Bytes bytes = tsw::readWholeFile(path);
    // The unusable rows have different causes, 192-byte packets or no PCR after the first PAT, yet
    // the plug-in must answer each with the same code.
    EXPECT_EQ(probetest::pluginOpenResult(bytes), s.usable ? ts::kOk : ts::kErrSearchOrClockFailed);
    // pluginLearnedPids expects the open to succeed and would report a failure of its own for an
    // unusable file.
    if (s.usable) {
        const probetest::LearnedPids learned = probetest::pluginLearnedPids(bytes);
        // The plug-in keeps 0 where it has learned nothing, so an empty optional is compared as 0.
        EXPECT_EQ(learned.pmtPid, scan.pmtPid.value_or(0));
        EXPECT_EQ(learned.videoPid, scan.videoPid.value_or(0));
    }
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
