// ts_play end to end: the real binary loading the built plug-in, playing
// recordings made by ffmpeg, checked byte for byte and with ffprobe.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_writer.h"
#include "udp_probe.h"

namespace {

using hosttest::readFile;
using hosttest::runTsPlay;

constexpr double kRecordingSeconds = 4;
constexpr size_t kPacketSize = ts::kPacketSize;
constexpr size_t kMaxDatagram = 7 * kPacketSize;

class PlaybackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FFMPEG_RECORDING(m_recording, hosttest::shortRecording(kRecordingSeconds));
        m_expected = hosttest::fromFirstPat(readFile(m_recording));
        ASSERT_FALSE(m_expected.empty()) << "the recording has no PAT";
    }

    std::string m_recording;
    std::string m_expected;
    tsw::TempDir m_dir;
};

// Receives datagrams on 127.0.0.1 while ts_play sends them.
class UdpReceiver
{
public:
    UdpReceiver()
        : m_thread([this] {
              receive();
          })
    {}
    ~UdpReceiver() { stop(); }
    // Takes what is still queued, then stops.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t port() const { return m_socket.port(); }
    const std::vector<host::ReceivedDatagram>& datagrams() const { return m_datagrams; }

private:
    void receive()
    {
        for (;;) {
            if (auto datagram = m_socket.receive(100))
                m_datagrams.push_back(std::move(*datagram));
            else if (m_stop)
                return;
        }
    }

    host::LoopbackReceiver m_socket;
    std::atomic<bool> m_stop{false};
    std::vector<host::ReceivedDatagram> m_datagrams;
    std::thread m_thread;
};

enum class Output
{
    kFile,
    kStdout,
    kUdp
};

class OutputTest : public PlaybackTest, public ::testing::WithParamInterface<Output>
{
};

// Every output carries the recording from its first PAT on, whole, in real
// time at the chosen speed.
TEST_P(OutputTest, PlayingAtFourTimesSpeedDeliversTheRecordingFromItsFirstPat)
{
    const std::string outFile = m_dir.file("out.ts");
    const std::string stats = m_dir.file("stats.json");
    std::vector<std::string> args = {m_recording, "--speed", "4x", "--stats", stats};
    UdpReceiver receiver;
    if (GetParam() == Output::kFile)
        args.insert(args.end(), {"-o", outFile});
    if (GetParam() == Output::kUdp)
        args.insert(args.end(), {"--udp", "127.0.0.1:" + std::to_string(receiver.port())});

    const auto started = std::chrono::steady_clock::now();
    const auto run = runTsPlay(args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    receiver.stop();
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    std::string delivered;
    if (GetParam() == Output::kFile)
        delivered = readFile(outFile);
    if (GetParam() == Output::kStdout)
        delivered = run.out;
    for (const auto& datagram : receiver.datagrams()) {
        ASSERT_EQ(datagram.bytes.size() % kPacketSize, 0u);
        ASSERT_LE(datagram.bytes.size(), kMaxDatagram);
        delivered.append(datagram.bytes.begin(), datagram.bytes.end());
    }
    ASSERT_EQ(delivered.size(), m_expected.size());
    EXPECT_TRUE(delivered == m_expected) << "the bytes differ from the recording's";

    // Paced: a 4 s recording at 4x takes about a second, not a burst.
    EXPECT_GT(seconds, 0.6);
    EXPECT_LT(seconds, 3.0);

    const std::string json = readFile(stats);
    EXPECT_NE(json.find("\"end\":1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"failed\":0"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"samples\":0,"), std::string::npos) << "no block was timed: " << json;
}

std::string outputName(const ::testing::TestParamInfo<Output>& param)
{
    switch (param.param) {
    case Output::kFile:
        return "File";
    case Output::kStdout:
        return "Stdout";
    case Output::kUdp:
        return "Udp";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputTest, ::testing::Values(Output::kFile, Output::kStdout, Output::kUdp),
                         outputName);

// A recording dense enough that the packets between two PCRs fill several datagrams.
class UdpTimingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tsmedia::RecordingRecipe recipe = hosttest::shortRecording(3);
        recipe.videoKbps = 2000;
        ASSERT_FFMPEG_RECORDING(m_recording, recipe);
        m_expected = hosttest::fromFirstPat(readFile(m_recording));
        ASSERT_FALSE(m_expected.empty()) << "the recording has no PAT";
    }

    // Plays at 2x to a receiver; the whole recording from its first PAT must
    // arrive in datagrams of whole packets, at most seven.
    std::vector<host::ReceivedDatagram> playOverUdp(const std::vector<std::string>& extra)
    {
        UdpReceiver receiver;
        std::vector<std::string> args = {m_recording, "-q",    "--speed",
                                         "2x",        "--udp", "127.0.0.1:" + std::to_string(receiver.port())};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = runTsPlay(args);
        receiver.stop();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::string delivered;
        for (const auto& datagram : receiver.datagrams()) {
            EXPECT_EQ(datagram.bytes.size() % kPacketSize, 0u);
            EXPECT_LE(datagram.bytes.size(), kMaxDatagram);
            delivered.append(datagram.bytes.begin(), datagram.bytes.end());
        }
        EXPECT_EQ(delivered.size(), m_expected.size());
        EXPECT_TRUE(delivered == m_expected) << "the bytes differ from the recording's";
        return receiver.datagrams();
    }

    // The typical time from the first to the last datagram of a PCR interval,
    // over its time on the line: about 1 spread, about 0 in a burst.
    static double medianSpread(const std::vector<host::ReceivedDatagram>& datagrams)
    {
        std::vector<double> spreads = host::measureAgainstLine(datagrams, 2000).intervalSpreads;
        // A 3 s recording with a PCR every 40 ms; most intervals take several datagrams.
        EXPECT_GT(spreads.size(), 20u);
        if (spreads.empty())
            return 0;
        std::sort(spreads.begin(), spreads.end());
        return spreads[spreads.size() / 2];
    }

    std::string m_recording;
    std::string m_expected;
};

TEST_F(UdpTimingTest, PacketsBetweenTwoPcrsAreSpreadOverTheirInterval)
{
    const auto datagrams = playOverUdp({});
    EXPECT_GT(medianSpread(datagrams), 0.6);
    // Cut by the pacer, not as the plug-in's blocks of at most five packets.
    const bool largerThanABlock = std::any_of(datagrams.begin(), datagrams.end(), [](const auto& datagram) {
        return datagram.bytes.size() > 5 * kPacketSize;
    });
    EXPECT_TRUE(largerThanABlock);
}

TEST_F(UdpTimingTest, UdpBurstSendsEachBlockAsSoonAsItIsDelivered)
{
    const auto datagrams = playOverUdp({"--udp-burst"});
    EXPECT_LT(medianSpread(datagrams), 0.3);
    for (const auto& datagram : datagrams)
        ASSERT_LE(datagram.bytes.size(), 5 * kPacketSize) << "not one delivered block";
}

// The measuring program for the benchmark: it plays through ts_play's UDP
// output and reports the figures of the spread.
TEST_F(UdpTimingTest, PacingProbeMeasuresTheSpreadOutput)
{
    tsw::TempDir dir;
    const std::string json = dir.file("probe.json");
    const auto run = hosttest::runUdpPacingProbe(
        {"--ts-play", hosttest::tsPlayPath(), "--seconds", "2", "--json", json, m_recording});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("gap deviation from the line over "), std::string::npos) << run.out;
    const std::string figures = readFile(json);
    for (const char* field : {"\"timing\":\"spread\"", "\"ts_play_exit_status\":0", "\"whole_packets\":true",
                              "\"largest_datagram_packets\":7"})
        EXPECT_NE(figures.find(field), std::string::npos) << field << " in " << figures;
    std::smatch median;
    ASSERT_TRUE(std::regex_search(figures, median, std::regex(R"re("median_interval_spread":([0-9.]+))re"))) << figures;
    EXPECT_GT(std::stod(median[1]), 0.6) << figures;
    // Two seconds at a PCR every 40 ms and several datagrams between two.
    std::smatch samples;
    ASSERT_TRUE(std::regex_search(figures, samples, std::regex(R"re("samples":([0-9]+))re"))) << figures;
    EXPECT_GT(std::stoi(samples[1]), 100) << figures;
}

TEST(UdpOptions, UdpBurstWithoutUdpIsAUsageError)
{
    const auto run = runTsPlay({"recording.ts", "--udp-burst", "--null"});
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find("--udp-burst requires --udp"), std::string::npos) << run.err;
}

TEST_F(PlaybackTest, PlayedStreamHasTheRecordingsStreamsForFfprobe)
{
    const std::string out = m_dir.file("out.ts");
    const auto run = runTsPlay({m_recording, "--speed", "4x", "-o", out, "-q"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto streams = hosttest::codecNames(out);
    EXPECT_EQ(streams, hosttest::codecNames(m_recording));
    EXPECT_EQ(streams, (std::vector<std::string>{"h264", "aac"}));
}

TEST_F(PlaybackTest, StartOptionsJumpBeforeTheFirstBlock)
{
    const std::string out = m_dir.file("out.ts");
    const std::string events = m_dir.file("events.jsonl");
    const auto run = runTsPlay({m_recording, "--start", "2", "--speed", "4x", "-o", out, "--events", events});
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const auto names = hosttest::eventNames(hosttest::readEvents(events));
    EXPECT_EQ(names, (std::vector<std::string>{"opened", "speed", "jumped", "end"}));
    const std::string delivered = readFile(out);
    // Two of four seconds skipped, resuming at a PAT.
    EXPECT_GT(delivered.size(), m_expected.size() / 4);
    EXPECT_LT(delivered.size(), m_expected.size() * 3 / 4);
    ASSERT_GE(delivered.size(), kPacketSize);
    EXPECT_EQ(ts::pid(reinterpret_cast<const uint8_t*>(delivered.data())), ts::kPatPid);
    EXPECT_TRUE(m_expected.compare(m_expected.size() - delivered.size(), delivered.size(), delivered) == 0)
        << "after the jump the stream is not the recording's tail";
}

TEST_F(PlaybackTest, ChannelsPlayIndependentCopiesOnTheirOwnPorts)
{
    const std::string out = m_dir.file("out.ts");
    const std::string events = m_dir.file("events.jsonl");
    const auto run = runTsPlay({m_recording, "--channels", "3", "--speed", "4x", "-o", out, "--events", events});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (int port = 0; port < 3; ++port)
        EXPECT_TRUE(readFile(out + "." + std::to_string(port)) == m_expected) << "port " << port;

    std::vector<std::string> openedPorts;
    for (const auto& event : hosttest::readEvents(events))
        if (event.name == "opened")
            openedPorts.push_back(event.fields.at("port"));
    std::sort(openedPorts.begin(), openedPorts.end());
    EXPECT_EQ(openedPorts, (std::vector<std::string>{"0", "1", "2"}));
}

// Playing without a script, the control thread sleeps until a channel has news
// or it is time to look for a signal; only the reading thread wakes per PCR. A
// control loop that polls every few milliseconds would show here as several
// times the blocking waits.
TEST_F(PlaybackTest, IdleHostBlocksOnlyAFewTimesPerSecond)
{
    rusage before{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
    const auto run = runTsPlay({m_recording, "--null", "-q"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);

    // The reading thread sleeps once per PCR, 12.5 times a second in this
    // recording, unless a loaded machine makes it late enough to skip some.
    // With the control thread's wakes and the start, about 24 a second here;
    // a sanitizer build on a loaded machine has been seen at 30. A loop
    // polling every 5 ms would add 200 a second.
    const long blockingWaits = after.ru_nvcsw - before.ru_nvcsw;
    EXPECT_GT(blockingWaits, 5 * kRecordingSeconds);
    EXPECT_LT(blockingWaits, 50 * kRecordingSeconds);
}

// Files that the plug-in refuses, and what ts_play says about each.
struct Refusal
{
    const char* name;
    std::function<std::string(const tsw::TempDir&, const std::string& recording)> make;
    int exitStatus;
    const char* message;
};

std::string withoutPid(const std::string& recording, unsigned pid)
{
    std::string kept;
    for (size_t off = 0; off + kPacketSize <= recording.size(); off += kPacketSize) {
        if (ts::pid(reinterpret_cast<const uint8_t*>(recording.data() + off)) != pid)
            kept.append(recording, off, kPacketSize);
    }
    return kept;
}

std::string asM2ts(const std::string& recording)
{
    std::string m2ts;
    for (size_t off = 0; off + kPacketSize <= recording.size(); off += kPacketSize)
        m2ts += std::string(4, '\0') + recording.substr(off, kPacketSize);
    return m2ts;
}

tsw::Bytes bytesOf(const std::string& text)
{
    return tsw::Bytes(text.begin(), text.end());
}

const Refusal kRefusals[] = {
    {"Missing",
     [](const tsw::TempDir& dir, const std::string&) {
         return dir.file("absent.ts");
     },
     4, "no such file"},
    {"Directory",
     [](const tsw::TempDir& dir, const std::string&) {
         return dir.path();
     },
     4, "is a directory"},
    {"NotTs",
     [](const tsw::TempDir& dir, const std::string&) {
         return dir.write("text.ts", tsw::garbage(200000));
     },
     5, "not a transport stream"},
    {"M2ts",
     [](const tsw::TempDir& dir, const std::string& rec) {
         return dir.write("rec.m2ts", bytesOf(asM2ts(readFile(rec))));
     },
     5, "192-byte packets"},
    {"NoPat",
     [](const tsw::TempDir& dir, const std::string& rec) {
         return dir.write("nopat.ts", bytesOf(withoutPid(readFile(rec), 0)));
     },
     5, "no PAT found: the search reached the end of the file first"},
    {"NoPcr",
     [](const tsw::TempDir& dir, const std::string&) {
         tsw::ProgrammeRecipe recipe;
         recipe.withPcr = false;
         return dir.write("nopcr.ts", tsw::buildProgramme(recipe).bytes);
     },
     5, "no PCR after the first PAT, so no begin time"},
    {"Empty",
     [](const tsw::TempDir& dir, const std::string&) {
         return dir.write("empty.ts", tsw::Bytes{});
     },
     5, "an empty file (0 bytes)"},
    // A short run of packets, then more junk than the PAT search reads past.
    {"JunkBeforeThePat",
     [](const tsw::TempDir& dir, const std::string& rec) {
         tsw::Bytes bytes;
         for (int i = 0; i < 10; ++i)
             tsw::append(bytes, tsw::nullPacket());
         tsw::append(bytes, tsw::garbage(20000));
         tsw::append(bytes, bytesOf(readFile(rec)));
         return dir.write("junk.ts", bytes);
     },
     5, "no PAT found: the search "},
};

class RefusalTest : public PlaybackTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusalTest, OpenFailureIsExplainedWithItsExitStatus)
{
    const std::string path = GetParam().make(m_dir, m_recording);
    const std::string stats = m_dir.file("stats.json");
    const std::string events = m_dir.file("events.jsonl");
    const auto run = runTsPlay({path, "--null", "-q", "--stats", stats, "--events", events});
    EXPECT_EQ(run.exitStatus, GetParam().exitStatus) << run.err;
    EXPECT_NE(run.err.find("ts_play: " + path + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;

    // The failure leaves its trace in the stats and the events too.
    const std::string json = readFile(stats);
    EXPECT_NE(json.find("\"exit_status\":" + std::to_string(GetParam().exitStatus)), std::string::npos) << json;
    EXPECT_NE(json.find(GetParam().message), std::string::npos) << json;
    const auto written = hosttest::readEvents(events);
    ASSERT_EQ(hosttest::eventNames(written), std::vector<std::string>{"open_failed"});
    EXPECT_NE(written[0].fields.at("message").find(GetParam().message), std::string::npos);
    // The channel that did not open failed, with the open's code.
    const std::string code = written[0].fields.at("code");
    EXPECT_NE(code, "0");
    EXPECT_NE(json.find("\"state\":\"failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"failure_code\":" + code + "}"), std::string::npos) << json;

    // probe takes the same look without the plug-in.
    const auto probe = runTsPlay({"probe", path});
    EXPECT_EQ(probe.exitStatus, GetParam().exitStatus) << probe.out << probe.err;
    EXPECT_NE((probe.out + probe.err).find(GetParam().message), std::string::npos) << probe.out << probe.err;
}

std::string refusalName(const ::testing::TestParamInfo<Refusal>& param)
{
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Files, RefusalTest, ::testing::ValuesIn(kRefusals), refusalName);

TEST_F(PlaybackTest, PluginThatCannotBeLoadedIsNamedWithItsExitStatus)
{
    const std::string missing = m_dir.file("libnothing.so");
    const auto run = runTsPlay({m_recording, "--null", "--plugin", missing});
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    EXPECT_NE(run.err.find("the plug-in could not be loaded"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
}

TEST_F(PlaybackTest, ProbeReportsWhatThePluginWillFind)
{
    const auto probe = runTsPlay({"probe", m_recording});
    ASSERT_EQ(probe.exitStatus, 0) << probe.err;
    const size_t firstPat = readFile(m_recording).size() - m_expected.size();
    for (const std::string& expected :
         std::vector<std::string>{"packets     188 bytes", "first PAT   offset " + std::to_string(firstPat) + " ",
                                  "video PID   0x0100", "PCR         PID 0x0100 (video)"})
        EXPECT_NE(probe.out.find(expected), std::string::npos) << expected << "\n" << probe.out;
    EXPECT_EQ(probe.out.find("warning"), std::string::npos) << probe.out;

    const auto duration = tsmedia::ffprobeDuration(m_recording);
    ASSERT_TRUE(duration);
    const size_t span = probe.out.find("time span   ");
    ASSERT_NE(span, std::string::npos) << probe.out;
    EXPECT_NEAR(std::stod(probe.out.substr(span + 12)), *duration, 0.25) << probe.out;
}

// Whatever the plug-in makes of frames without video PCRs, a step it does not
// make is explained by where the PCR is.
TEST_F(PlaybackTest, ProbeExplainsARefusedStepByThePcrNotOnTheVideoPid)
{
    tsw::ProgrammeRecipe recipe;
    recipe.pcrPid = 0x0200;
    const std::string path = m_dir.write("pcrpid.ts", tsw::buildProgramme(recipe).bytes);
    const auto probe = runTsPlay({"probe", path});
    EXPECT_EQ(probe.exitStatus, 0) << probe.err;
    EXPECT_NE(probe.out.find("PCR         PID 0x0200,"), std::string::npos) << probe.out;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("step from the middle is not made") != std::string::npos) {
            EXPECT_NE(line.find("(the PCR is not carried on the video PID 0x0100)"), std::string::npos) << line;
        }
    }
}

}  // namespace
