// The probe's warnings at their thresholds: a dry run or a stream fact just
// past each limit warns, one just inside it does not.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "probe_dry_runs.h"
#include "probe_report.h"

namespace {

// A 60 s recording with PATs every 0.2 s whose dry run went well, 16x
// reaching the end at its pace (3.75 s).
struct Probed
{
    host::StreamScan scan;
    host::DryRun dry = probetest::wellPlayedDryRun();

    Probed()
    {
        scan.framing = host::Framing::kTs188;
        scan.fileSize = 1000000;
        scan.pcrCount = 100;
        scan.patCount = 300;
        scan.firstPatOffset = 0;
        scan.maxPatGapMs = 200;
        dry.fastForward.seconds = 3.75;
    }
};

struct ThresholdCase
{
    const char* name;
    std::function<void(Probed&)> adjust;
    const char* text;  // a warning holds it
    bool warns;
};

TEST(ProbeThresholdsTest, EachWarningStartsJustPastItsLimit)
{
    const auto lateSeek = [](Probed& p, int64_t tenthsLate) {
        p.dry.seeks[2].landedTenths = p.dry.seeks[2].targetSeconds * 10 + tenthsLate;
    };
    const auto sparsePats = [lateSeek](Probed& p, double gapMs) {
        lateSeek(p, 25);
        p.scan.maxPatGapMs = gapMs;
    };
    const std::vector<ThresholdCase> cases = {
        // A landing more than 1 s after its target.
        {"a seek 1.1 s late",
         [lateSeek](Probed& p) {
             lateSeek(p, 11);
         },
         "seeks land up to 1.1 s after their target", true},
        {"a seek 1.0 s late",
         [lateSeek](Probed& p) {
             lateSeek(p, 10);
         },
         "seeks land up to", false},
        // PATs more than 1 s apart explain a late landing.
        {"PATs 1.1 s apart",
         [sparsePats](Probed& p) {
             sparsePats(p, 1100);
         },
         "seeks land up to 2.5 s after their target (PATs, the key positions, up to 1.1 s apart)", true},
        {"PATs 0.9 s apart",
         [sparsePats](Probed& p) {
             sparsePats(p, 900);
         },
         "seeks land up to 2.5 s after their target\n", true},
        // 16x that ends in less than half of its paced 3.75 s.
        {"16x in 1.8 s",
         [](Probed& p) {
             p.dry.fastForward.seconds = 1.8;
         },
         "fast forward at 16x is not paced: it plays the 60.0 s in 1.8 s", true},
        {"16x in 1.9 s",
         [](Probed& p) {
             p.dry.fastForward.seconds = 1.9;
         },
         "is not paced", false},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.name);
        Probed probed;
        c.adjust(probed);
        std::string all;
        for (const std::string& warning : host::playbackWarnings(probed.scan, probed.dry))
            all += warning + "\n";
        EXPECT_EQ(all.find(c.text) != std::string::npos, c.warns) << all;
    }
}

}  // namespace
