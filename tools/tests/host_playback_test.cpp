// ts_play end to end: the real binary loading the built plug-in, playing
// recordings made by ffmpeg, checked byte for byte and with ffprobe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_writer.h"

namespace {

using hosttest::readFile;
using hosttest::runTsPlay;

constexpr double kRecordingSeconds = 4;
constexpr size_t kPacketSize = 188;
constexpr size_t kMaxDatagram = 7 * kPacketSize;

class PlaybackTest : public ::testing::Test {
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
class UdpReceiver {
public:
    UdpReceiver()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { receive(); });
    }
    ~UdpReceiver()
    {
        stop();
        ::close(m_socket);
    }
    // Takes what is still queued, then stops.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint16_t port() const { return m_port; }
    const std::vector<std::string>& datagrams() const { return m_datagrams; }

private:
    void receive()
    {
        char buffer[65536];
        for (;;) {
            pollfd wait{m_socket, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) {
                if (m_stop)
                    return;
                continue;
            }
            const ssize_t size = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (size > 0)
                m_datagrams.emplace_back(buffer, size_t(size));
        }
    }

    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::string> m_datagrams;
};

enum class Output { kFile, kStdout, kUdp };

class OutputTest : public PlaybackTest, public ::testing::WithParamInterface<Output> {};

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
        ASSERT_EQ(datagram.size() % kPacketSize, 0u);
        ASSERT_LE(datagram.size(), kMaxDatagram);
        delivered += datagram;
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
    case Output::kFile: return "File";
    case Output::kStdout: return "Stdout";
    case Output::kUdp: return "Udp";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputTest, ::testing::Values(Output::kFile, Output::kStdout, Output::kUdp),
                         outputName);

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
    EXPECT_EQ(delivered[1] & 0x1F, 0);
    EXPECT_EQ(delivered[2], 0);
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

// Files that the plug-in refuses, and what ts_play says about each.
struct Refusal {
    const char* name;
    std::function<std::string(const tsw::TempDir&, const std::string& recording)> make;
    int exitStatus;
    const char* message;
};

std::string withoutPid(const std::string& recording, unsigned pid)
{
    std::string kept;
    for (size_t off = 0; off + kPacketSize <= recording.size(); off += kPacketSize) {
        const auto* p = reinterpret_cast<const unsigned char*>(recording.data() + off);
        if ((unsigned(p[1] & 0x1F) << 8 | p[2]) != pid)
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

tsw::Bytes bytesOf(const std::string& text) { return tsw::Bytes(text.begin(), text.end()); }

const Refusal kRefusals[] = {
    {"Missing", [](const tsw::TempDir& dir, const std::string&) { return dir.file("absent.ts"); }, 4,
     "no such file"},
    {"Directory", [](const tsw::TempDir& dir, const std::string&) { return dir.path(); }, 4, "is a directory"},
    {"NotTs",
     [](const tsw::TempDir& dir, const std::string&) { return dir.write("text.ts", tsw::garbage(200000)); }, 5,
     "not a transport stream"},
    {"M2ts",
     [](const tsw::TempDir& dir, const std::string& rec) {
         return dir.write("rec.m2ts", bytesOf(asM2ts(readFile(rec))));
     },
     5, "192-byte packets"},
    {"NoPat",
     [](const tsw::TempDir& dir, const std::string& rec) {
         return dir.write("nopat.ts", bytesOf(withoutPid(readFile(rec), 0)));
     },
     5, "without a PAT"},
    {"NoPcr",
     [](const tsw::TempDir& dir, const std::string&) {
         tsw::ProgrammeSpec spec;
         spec.withPcr = false;
         return dir.write("nopcr.ts", tsw::buildProgramme(spec).bytes);
     },
     5, "without a PCR"},
};

class RefusalTest : public PlaybackTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, OpenFailureIsExplainedWithItsExitStatus)
{
    const std::string path = GetParam().make(m_dir, m_recording);
    const auto run = runTsPlay({path, "--null", "-q"});
    EXPECT_EQ(run.exitStatus, GetParam().exitStatus) << run.err;
    EXPECT_NE(run.err.find("ts_play: " + path + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;

    // probe takes the same look without the plug-in.
    const auto probe = runTsPlay({"probe", path});
    EXPECT_EQ(probe.exitStatus, GetParam().exitStatus) << probe.out << probe.err;
    EXPECT_NE((probe.out + probe.err).find(GetParam().message), std::string::npos) << probe.out << probe.err;
}

std::string refusalName(const ::testing::TestParamInfo<Refusal>& param) { return param.param.name; }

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
    for (const std::string& expected : std::vector<std::string>{
             "packets     188 bytes", "first PAT   offset " + std::to_string(firstPat) + " ",
          "video PID   0x0100", "PCR         PID 0x0100 (video)"})
        EXPECT_NE(probe.out.find(expected), std::string::npos) << expected << "\n" << probe.out;
    EXPECT_EQ(probe.out.find("warning"), std::string::npos) << probe.out;

    const auto duration = tsmedia::ffprobeDuration(m_recording);
    ASSERT_TRUE(duration);
    const size_t span = probe.out.find("time span   ");
    ASSERT_NE(span, std::string::npos) << probe.out;
    EXPECT_NEAR(std::stod(probe.out.substr(span + 12)), *duration, 0.25) << probe.out;
}

TEST_F(PlaybackTest, ProbeWarnsWhenThePcrIsNotOnTheVideoPid)
{
    tsw::ProgrammeSpec spec;
    spec.pcrPid = 0x0200;
    const std::string path = m_dir.write("pcrpid.ts", tsw::buildProgramme(spec).bytes);
    const auto probe = runTsPlay({"probe", path});
    EXPECT_EQ(probe.exitStatus, 0) << probe.err;
    EXPECT_NE(probe.out.find("PCR         PID 0x0200,"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("warning: the PCR is not carried on the video PID 0x0100"), std::string::npos)
        << probe.out;
}

}  // namespace
