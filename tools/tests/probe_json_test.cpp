// ts_play probe --json: the report as one JSON document a file, one a line,
// with the same programmes, PIDs, dry run and warnings as the text report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host_run.h"
#include "ts_writer.h"

namespace {

using hosttest::runTsPlay;

// The warning lines of the text report, without their prefix.
std::vector<std::string> warningLines(const std::string& report)
{
    std::vector<std::string> warnings;
    std::istringstream lines(report);
    const std::string prefix = "warning: ";
    // rfind with position 0 matches only at the start of a line, so the same word further in is
    // passed over; the nine characters of the prefix are then cut off.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            warnings.push_back(line.substr(prefix.size()));
    return warnings;
}

// Runs one file through both forms of the report and checks the JSON against the text, so a change
// to one form alone fails here.
TEST(ProbeJsonTest, DocumentHoldsWhatTheReportSays)
{
    tsw::ProgrammeRecipe recipe;
    // Program 0 comes first in the PAT, so index 0 below is the network entry and index 1 the
    // programme that is followed.
    recipe.pat = tsw::PatRecipe{1, 0, {{0, 0x0010}, {1, 0x1000}}};
    recipe.pcrPid = 0x0200;
    tsw::Bytes bytes = tsw::buildProgramme(recipe).bytes;
    bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + 100);  // a cut last packet
    tsw::TempDir dir;
    const std::string path = dir.write("prog0.ts", bytes);

    const auto text = runTsPlay({"probe", path});
    const auto json = runTsPlay({"probe", "--json", path});
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);

    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["file"], path);
    EXPECT_EQ(doc["size"], bytes.size());
    EXPECT_EQ(doc["framing"], "ts188");
    EXPECT_EQ(doc["trailing_bytes"], 100);
    EXPECT_EQ(doc["usable"], true);
    ASSERT_EQ(doc["programmes"].size(), 2u);
    EXPECT_EQ(doc["programmes"][0]["program_number"], 0);
    EXPECT_EQ(doc["programmes"][0]["pmt_pid_is_nit"], true);
    EXPECT_EQ(doc["programmes"][1]["pmt_pid_is_nit"], false);
    // The old name stays beside it while the schema version is 1.
    EXPECT_EQ(doc["programmes"][0]["network_pid"], doc["programmes"][0]["pmt_pid_is_nit"]);
    EXPECT_EQ(doc["programmes"][0]["pmt_pid"], 0x0010);
    EXPECT_EQ(doc["programmes"][0]["followed"], false);
    EXPECT_EQ(doc["programmes"][1]["followed"], true);
    EXPECT_EQ(doc["programmes"][1]["pcr_pid"], 0x0200);
    EXPECT_EQ(doc["followed"]["pmt_pid"], 0x1000);
    EXPECT_EQ(doc["followed"]["video_pid"], 0x0100);
    ASSERT_EQ(doc["pcr_pids"].size(), 1u);
    EXPECT_EQ(doc["pcr_pids"][0]["pid"], 0x0200);

    const std::vector<std::string> warnings = warningLines(text.out);
    // Without this minimum two empty lists would compare equal; the comparison itself pins wording
    // and order.
    ASSERT_GE(warnings.size(), 2u) << text.out;
    EXPECT_EQ(doc["warnings"].get<std::vector<std::string>>(), warnings);
    EXPECT_NE(text.out.find("network PID 0x0010 (NIT), not a PMT"), std::string::npos) << text.out;
    // the span of the text report, to the tenth of a second
    const size_t span = text.out.find("time span   ");
    ASSERT_NE(span, std::string::npos) << text.out;
    // The label is 12 characters long and stod stops at the unit after the number. Text with one
    // decimal can be off by half a tenth, hence 0.05; the 1e-9 takes up floating-point error.
    EXPECT_NEAR(doc["time_span_s"].get<double>(), std::stod(text.out.substr(span + 12)), 0.05 + 1e-9);

    // The dry run says in JSON what its sentences say; a target that a short
    // span repeats is one sentence.
    const nlohmann::json& dry = doc["dry_run"];
    // Ten targets in whole seconds over about two seconds of play have to repeat. The next check
    // makes sure of it, since the loop's count of one sentence says something about merging only
    // when there are duplicates.
    ASSERT_EQ(dry["seeks"].size(), 10u);
    ASSERT_EQ(dry["seeks"][0]["target_s"], dry["seeks"][1]["target_s"]) << "the span repeats no target";
    for (const auto& seek : dry["seeks"]) {
        // The unit after the number keeps a target of 1 from matching the sentence for 10.
        const std::string sentence = "seek        to " + std::to_string(seek["target_s"].get<int>()) + " s ";
        size_t times = 0;
        for (size_t at = text.out.find(sentence); at != std::string::npos; at = text.out.find(sentence, at + 1))
            ++times;
        EXPECT_EQ(times, 1u) << sentence << text.out;
    }
    // The JSON flag picks which of two wordings must follow the label directly, so a label with
    // the opposite outcome fails.
    const auto says = [&](const std::string& line, bool yes, const std::string& ifYes, const std::string& ifNo) {
        EXPECT_NE(text.out.find(line + (yes ? ifYes : ifNo)), std::string::npos) << line << "\n" << text.out;
    };
    says("16x         ", dry["fast_forward"]["reaches_end"], "reaches the end", "does not reach the end");
    says("-16x at end ", dry["backward_from_end"]["reaches_beginning"], "reaches", "does not reach");
    says("-1x midway  ", dry["backward_from_middle"]["reaches_beginning"], "reaches", "does not reach");
    if (dry["pause_after_fast_forward"]["tried"]) {
        says("pause       after 16x ", dry["pause_after_fast_forward"]["holds"], "holds", "does not hold");
    }
    // Both wordings are built before the call, so "reason" has to be a string even when the step
    // was made.
    says("step        ", dry["step"]["made"], "made", "refused: " + dry["step"]["reason"].get<std::string>());
    says("step back   ", dry["step_back"]["made"], "made", "refused: " + dry["step_back"]["reason"].get<std::string>());
    EXPECT_GT(dry["fast_forward"]["bytes_share"].get<double>(), 0.0);
}

TEST(ProbeJsonTest, EachFileIsOneDocumentOnALineAlsoWhenItCannotBeRead)
{
    tsw::TempDir dir;
    const std::string good = dir.write("good.ts", tsw::buildProgramme({}).bytes);
    const std::string missing = dir.path() + "/missing.ts";
    const auto json = runTsPlay({"probe", "--json", good, missing, good});
    // One file that cannot be read sets the exit status for the whole run, yet the file after it
    // is still probed.
    EXPECT_EQ(json.exitStatus, 4) << json.err;
    std::istringstream lines(json.out);
    std::vector<nlohmann::json> docs;
    for (std::string line; std::getline(lines, line);)
        docs.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(docs.size(), 3u) << json.out;
    EXPECT_EQ(docs[0]["usable"], true);
    EXPECT_EQ(docs[1]["file"], missing);
    EXPECT_EQ(docs[1]["usable"], false);
    EXPECT_EQ(docs[1]["schema_version"], 1);
    EXPECT_NE(docs[1]["why_not_usable"].get<std::string>().find("no such file"), std::string::npos) << json.out;
    // The same file probed again after a failure gives an equal document: nothing carries over
    // from one file to the next.
    EXPECT_EQ(docs[2], docs[0]);

    const auto text = runTsPlay({"probe", good, good});
    EXPECT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_EQ(text.out.find("file        " + good), 0u) << text.out;
    // Searching from position 1 passes over the match at 0, so this finds the second file's
    // report.
    EXPECT_NE(text.out.find("file        " + good, 1), std::string::npos) << text.out;

    // FILE before the subcommand, as the usage line shows it, is the first file.
    const auto fileFirst = runTsPlay({good, "probe", "--json", missing});
    EXPECT_EQ(fileFirst.exitStatus, 4) << fileFirst.err;
    std::istringstream firstLines(fileFirst.out);
    std::string first;
    std::string second;
    ASSERT_TRUE(std::getline(firstLines, first) && std::getline(firstLines, second)) << fileFirst.out;
    EXPECT_EQ(nlohmann::json::parse(first), docs[0]);
    EXPECT_EQ(nlohmann::json::parse(second), docs[1]);
    // With no file at all the run ends with 2, apart from the 4 of a missing file and the 5 of an
    // empty one.
    EXPECT_EQ(runTsPlay({"probe"}).exitStatus, 2);
}

// Unlike the missing file, an empty one has a size to report, 0, and an exit status of its own.
TEST(ProbeJsonTest, RefusalNamesItsCause)
{
    tsw::TempDir dir;
    const std::string path = dir.write("empty.ts", {});
    const auto json = runTsPlay({"probe", "--json", path});
    EXPECT_EQ(json.exitStatus, 5) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["usable"], false);
    EXPECT_EQ(doc["size"], 0);
    EXPECT_NE(doc["why_not_usable"].get<std::string>().find("an empty file"), std::string::npos) << json.out;
}

}  // namespace

namespace {

// The probe's span, the stats' total and the end event's position are one
// figure: the plug-in's end time in tenths.
TEST(ProbeJsonTest, ProbeStatsAndEventsGiveTheSameTenths)
{
    // With the default fifty PCRs the span is 49 steps of 38 ms, 1862 ms: 1.9 when rounded, 1.8
    // when cut. An output that turns it into tenths in another way than the rest shows up here.
    tsw::ProgrammeRecipe recipe;
    recipe.pcrStepMs = 38;  // an end time of 1.862 s: rounded and cut to tenths differ
    tsw::TempDir dir;
    const std::string path = dir.write("tenths.ts", tsw::buildProgramme(recipe).bytes);
    const auto probe = runTsPlay({"probe", "--json", path});
    ASSERT_EQ(probe.exitStatus, 0) << probe.err;
    const double span = nlohmann::json::parse(probe.out)["time_span_s"].get<double>();

    const std::string stats = dir.file("stats.json");
    const std::string events = dir.file("events.jsonl");
    const auto run = runTsPlay({path, "--null", "--speed", "4", "--stats", stats, "--events", events});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Exact comparison of doubles works here because equal decimal text parses to the same double.
    EXPECT_EQ(nlohmann::json::parse(hosttest::readFile(stats))["total"].get<double>(), span);
    const auto written = hosttest::readEvents(events);
    ASSERT_FALSE(written.empty());
    // Play runs to the end of the file, so the last event is the one with the final position.
    EXPECT_EQ(written.back().name, "end");
    EXPECT_EQ(std::stod(written.back().fields.at("position")), span);
}

}  // namespace
