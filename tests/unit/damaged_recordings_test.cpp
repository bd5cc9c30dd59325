// Damaged and unusual recordings through the scripted session: ffmpeg
// recordings made at test time, damaged in every way a disk, a transfer or an
// editor damages them, and streams laid out by the fixture writer in the
// shapes that real multiplexes take. Each session must end with documented
// codes, without a crash or a hang, delivering nothing but the file's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "media_fixtures.h"
#include "session_script.h"
#include "ts_writer.h"

namespace {

using tssession::Bytes;

constexpr const char* kPath = "memory/damaged.ts";

// A few key frames a second, so that the key-frame modes have somewhere to go.
tsmedia::RecordingRecipe baseRecording()
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 4.0;
    recipe.gop = 25;
    return recipe;
}

// Flips one random bit in about one byte out of every dlBytesPerFlip.
Bytes flipBits(Bytes bytes, double dlBytesPerFlip, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::geometric_distribution<size_t> gap(1.0 / dlBytesPerFlip);
    std::uniform_int_distribution<int> bit(0, 7);
    for (size_t pos = gap(generator); pos < bytes.size(); pos += 1 + gap(generator))
        bytes[pos] = uint8_t(bytes[pos] ^ (1u << bit(generator)));
    return bytes;
}

// Removes lCuts runs of 1 to 187 bytes, each starting inside a packet.
Bytes cutInsidePackets(Bytes bytes, int32_t lCuts, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<size_t> length(1, tsw::kPacketSize - 1);
    for (int32_t i = 0; i < lCuts; ++i) {
        std::uniform_int_distribution<size_t> at(tsw::kPacketSize, bytes.size() - tsw::kPacketSize);
        size_t pos = at(generator);
        pos += pos % tsw::kPacketSize == 0 ? 1 : 0;
        bytes.erase(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + length(generator)));
    }
    return bytes;
}

Bytes zeroStretch(Bytes bytes, size_t pos, size_t length)
{
    std::fill(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + length), uint8_t(0));
    return bytes;
}

// The stretch is written twice in a row, as a retried transfer leaves it.
Bytes duplicateStretch(Bytes bytes, size_t pos, size_t length)
{
    const Bytes copy(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + length));
    bytes.insert(bytes.begin() + std::ptrdiff_t(pos + length), copy.begin(), copy.end());
    return bytes;
}

// A clean programme of any length, made packet by packet when it is read, for
// files larger than memory: a PAT and a PMT every 50 packets, a frame start
// every 25, and a PCR on the video PID every 10 packets, 1 ms apart, on the
// packets from pcrFrom to pcrUntil.
class GeneratedProgramme
{
public:
    GeneratedProgramme(uint64_t packets, uint64_t pcrFrom, uint64_t pcrUntil)
        : m_packets(packets), m_pcrFrom(pcrFrom), m_pcrUntil(pcrUntil)
    {
        uint8_t counter = 0;
        m_pat = tsw::sectionPackets(tsw::kPatPid, tsw::patSection(tsw::PatRecipe{}), counter).front();
        counter = 0;
        m_pmt = tsw::sectionPackets(kPmtPid, tsw::pmtSection(tsw::PmtRecipe{}), counter).front();
        tsw::PesStart frame;
        frame.pid = kVideoPid;
        m_frameStart = tsw::pesStartPacket(frame);
        m_filler = tsw::pesContinuationPacket(kVideoPid, 0);
    }

    int64_t size() const { return int64_t(m_packets * tsw::kPacketSize); }

    // Registers the file with the test platform and returns its content.
    tssession::Content serve(const std::string& strPath) const
    {
        const tssession::Content content{size(), [this](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
                                             fill(dlOffset, pOut, ulCount);
                                         }};
        fake::addGeneratedFile(strPath, content.size, content.fill);
        return content;
    }

private:
    static constexpr uint16_t kPmtPid = 0x1000;
    static constexpr uint16_t kVideoPid = 0x0100;

    tsw::Packet packetAt(uint64_t index) const
    {
        if (index % 50 == 0)
            return m_pat;
        if (index % 50 == 1)
            return m_pmt;
        if (index % 10 == 2 && index >= m_pcrFrom && index < m_pcrUntil)
            return tsw::pesContinuationPacket(kVideoPid, uint8_t(index & 0x0F),
                                              tsw::Pcr{90000 + index / 10 * tsw::kTicksPerMs, 0});
        if (index % 25 == 3)
            return m_frameStart;
        return m_filler;
    }

    void fill(int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) const
    {
        while (ulCount > 0) {
            const uint64_t index = uint64_t(dlOffset) / tsw::kPacketSize;
            const size_t within = size_t(uint64_t(dlOffset) % tsw::kPacketSize);
            const uint32_t ulPart = uint32_t(std::min<size_t>(ulCount, tsw::kPacketSize - within));
            const tsw::Packet packet = packetAt(index);
            std::memcpy(pOut, packet.data() + within, ulPart);
            pOut += ulPart;
            dlOffset += ulPart;
            ulCount -= ulPart;
        }
    }

    uint64_t m_packets;
    uint64_t m_pcrFrom;
    uint64_t m_pcrUntil;
    tsw::Packet m_pat{};
    tsw::Packet m_pmt{};
    tsw::Packet m_frameStart{};
    tsw::Packet m_filler{};
};

class DamagedRecordings : public ::testing::Test
{
protected:
    void SetUp() override { fake::reset(); }

    // Runs the whole session over the bytes, as a file of the test platform.
    tssession::Report session(const Bytes& bytes, const std::string& strWhat, tssession::Script script = {})
    {
        fake::reset();
        fake::addMemoryFile(kPath, bytes);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 9, "damaged");
        tssession::Watchdog watchdog(std::chrono::seconds(120), "the session on " + strWhat);
        const tssession::Report report = tssession::Session(driver, kPath, bytes, script).run();
        EXPECT_TRUE(report.violations.empty()) << strWhat << ": " << report.summary();
        EXPECT_EQ(fake::openHandles(), 0) << strWhat;
        ++m_sessions;
        return report;
    }

    // Opens the bytes and plays them at 4x to the end, reading on after the
    // failures that damaged stretches cause.
    tssession::PlayThrough playToEnd(const Bytes& bytes, int64_t& dlFirstPat)
    {
        fake::reset();
        fake::addMemoryFile(kPath, bytes);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 10, "damaged");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        filter.setFilePath(kPath, 0);
        EXPECT_EQ(filter.openDestSource(), ts::kOk);
        dlFirstPat = testView(filter).state().beginPos;
        const tssession::PlayThrough play = tssession::playThrough(driver, bytes, ts::kSpeedForward4x, 100000, true);
        filter.releaseSource();
        return play;
    }

    void TearDown() override { RecordProperty("sessions", m_sessions); }

    int32_t m_sessions = 0;
};

TEST_F(DamagedRecordings, BitFlipsAtTwoRates)
{
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, baseRecording());
    const Bytes clean = tsw::readWholeFile(strPath);
    for (const double dlBytesPerFlip : {20000.0, 500.0})
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const std::string strWhat =
                "one flip in " + std::to_string(int(dlBytesPerFlip)) + " bytes, seed " + std::to_string(seed);
            tssession::Script script;
            script.seed = seed;
            session(flipBits(clean, dlBytesPerFlip, seed), strWhat, script);
        }
}

TEST_F(DamagedRecordings, CutsInsidePacketsAreResynchronised)
{
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, baseRecording());
    const Bytes clean = tsw::readWholeFile(strPath);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const Bytes cut = cutInsidePackets(clean, 8, seed);
        const std::string strWhat = "eight cuts, seed " + std::to_string(seed);
        session(cut, strWhat);
        // Each cut costs at most the block it spoils, the one before the region
        // searched and the packets before the next sync triple.
        int64_t dlFirstPat = 0;
        const tssession::PlayThrough play = playToEnd(cut, dlFirstPat);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile) << strWhat;
        EXPECT_EQ(play.endPosition, int64_t(cut.size())) << strWhat;
        EXPECT_EQ(play.foreignBlocks, 0) << strWhat;
        EXPECT_EQ(play.backwards, 0) << strWhat;
        EXPECT_LE(int64_t(cut.size()) - dlFirstPat - play.delivered, 8 * 3 * ts::kBlockSize) << strWhat;
    }
}

TEST_F(DamagedRecordings, ZeroedAndDuplicatedStretches)
{
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, baseRecording());
    const Bytes clean = tsw::readWholeFile(strPath);
    std::mt19937 generator(7);
    for (const size_t length : {size_t(1024), size_t(10 * 1024), size_t(100 * 1024)}) {
        std::uniform_int_distribution<size_t> at(clean.size() / 8, clean.size() - length - clean.size() / 8);
        const size_t pos = at(generator);
        const std::string strAt = std::to_string(length) + " bytes at " + std::to_string(pos);

        const Bytes zeroed = zeroStretch(clean, pos, length);
        session(zeroed, "zeroed " + strAt);
        int64_t dlFirstPat = 0;
        tssession::PlayThrough play = playToEnd(zeroed, dlFirstPat);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile) << "zeroed " << strAt;
        EXPECT_EQ(play.foreignBlocks, 0) << "zeroed " << strAt;
        // Play resumes at the first sync triple after the zeros: what is lost is
        // the zeros, the spoilt blocks around them and one region at most.
        const int64_t dlLost = int64_t(zeroed.size()) - dlFirstPat - play.delivered;
        EXPECT_GE(dlLost, int64_t(length) - ts::kPacketSize) << "zeroed " << strAt;
        EXPECT_LE(dlLost, int64_t(length) + ts::kRegionSize + 2 * ts::kBlockSize) << "zeroed " << strAt;

        const Bytes doubled = duplicateStretch(clean, pos, length);
        session(doubled, "duplicated " + strAt);
        play = playToEnd(doubled, dlFirstPat);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile) << "duplicated " << strAt;
        EXPECT_EQ(play.foreignBlocks, 0) << "duplicated " << strAt;
        EXPECT_LE(int64_t(doubled.size()) - dlFirstPat - play.delivered, ts::kRegionSize + 2 * ts::kBlockSize)
            << "duplicated " << strAt;
    }
}

// Truncated at every offset modulo 188: the file plays to its new end, every
// byte from the first PAT on delivered but for a last fragment of less than a
// packet, and a jump to its last second and a step back still work.
TEST_F(DamagedRecordings, TruncationAtEveryOffsetModulo188)
{
    tsmedia::RecordingRecipe recipe = baseRecording();
    recipe.seconds = 1.0;
    recipe.videoKbps = 200;
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, recipe);
    const Bytes full = tsw::readWholeFile(strPath);
    const size_t base = (full.size() * 3 / 4) / tsw::kPacketSize * tsw::kPacketSize;
    for (size_t rest = 0; rest < tsw::kPacketSize; ++rest) {
        const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(base + rest));
        SCOPED_TRACE("truncated to " + std::to_string(cut.size()) + " bytes");
        fake::reset();
        fake::addMemoryFile(kPath, cut);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 11, "truncated");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        ASSERT_EQ(driver.open(kPath), ts::kOk);
        const int64_t dlFirstPat = testView(filter).state().beginPos;
        const tssession::PlayThrough play = tssession::playThrough(driver, cut, ts::kSpeedForward4x, 20000);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(play.endPosition, int64_t(cut.size()));
        EXPECT_EQ(play.gaps, 0);
        EXPECT_EQ(play.foreignBlocks, 0);
        EXPECT_LT(int64_t(cut.size()) - dlFirstPat - play.delivered, ts::kPacketSize);

        std::string strTotal;
        ASSERT_EQ(filter.getTotalTime(strTotal), ts::kOk);
        ASSERT_EQ(filter.setReadSpeed(ts::kSpeedNormal), ts::kOk);
        ASSERT_EQ(filter.jumpByTime(strTotal), ts::kOk);
        const uint32_t ulJump = driver.read();
        EXPECT_TRUE(ulJump == ts::kOk || ulJump == ts::kEndOfFile) << ulJump;
        ASSERT_EQ(filter.setReadSpeed(ts::kSpeedStepBackward), ts::kOk);
        const uint32_t ulStep = driver
                                    .readUntil(
                                        [](uint32_t ulResult) {
                                            return ulResult != ts::kOk;
                                        },
                                        200)
                                    .code;
        EXPECT_TRUE(ulStep == ts::kPaused || ulStep == ts::kBeginOfFile) << ulStep;
        filter.releaseSource();
        EXPECT_EQ(fake::openHandles(), 0);
    }
}

// Recordings joined end to end: the PCR jumps forwards by 990 s, then back by
// 900 s. The pacing re-anchors at each jump instead of waiting for it.
TEST_F(DamagedRecordings, SplicedRecordingsWithPcrJumpingBothWays)
{
    Bytes spliced;
    for (const char* pszOffset : {"10", "1000", "100"}) {
        tsmedia::RecordingRecipe recipe = baseRecording();
        recipe.seconds = 3.0;
        recipe.muxerArgs = {"-output_ts_offset", pszOffset};
        std::string strPath;
        ASSERT_FFMPEG_RECORDING(strPath, recipe);
        const Bytes part = tsw::readWholeFile(strPath);
        spliced.insert(spliced.end(), part.begin(), part.end());
    }
    session(spliced, "three spliced recordings");

    fake::reset();
    fake::addMemoryFile(kPath, spliced);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 12, "spliced");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    filter.setFilePath(kPath, 0);
    ASSERT_EQ(filter.openDestSource(), ts::kOk);
    const tssession::PlayThrough play = tssession::playThrough(driver, spliced, ts::kSpeedNormal);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.gaps, 0);
    EXPECT_EQ(play.foreignBlocks, 0);
    EXPECT_GT(play.virtualMs, 3 * 2000) << "each part is paced";
    EXPECT_LT(play.virtualMs, 3 * 4000) << "the jumps between the parts are not waited for";
    filter.releaseSource();
}

// ffmpeg's -output_ts_offset puts the 33-bit wrap of the PCR base 2.4 s into
// the recording: the clock runs on across it.
TEST_F(DamagedRecordings, PcrWrapInTheMiddle)
{
    tsmedia::RecordingRecipe recipe = baseRecording();
    recipe.seconds = 6.0;
    recipe.muxerArgs = {"-output_ts_offset", "95440.7"};
    std::string strPath;
    ASSERT_FFMPEG_RECORDING(strPath, recipe);
    const Bytes bytes = tsw::readWholeFile(strPath);
    tssession::Script script;
    script.cleanFile = true;
    const tssession::Report report = session(bytes, "a PCR wrap in the middle", script);
    EXPECT_EQ(report.openResult, ts::kOk);

    fake::reset();
    fake::addMemoryFile(kPath, bytes);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 13, "wrap");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    filter.setFilePath(kPath, 0);
    ASSERT_EQ(filter.openDestSource(), ts::kOk);
    std::string strTotal;
    ASSERT_EQ(filter.getTotalTime(strTotal), ts::kOk);
    EXPECT_EQ(strTotal, "5") << "the span is measured across the wrap";
    const tssession::PlayThrough play = tssession::playThrough(driver, bytes, ts::kSpeedNormal);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_TRUE(tssession::nonDecreasing(play.seconds));
    EXPECT_NEAR(double(play.virtualMs), 5500.0, 600.0);
    filter.releaseSource();
}

// Multiplex shapes: several programmes (ffmpeg's -program), the PCR on a PID of
// its own, program 0 listed first, a PMT that needs more than one packet.
TEST_F(DamagedRecordings, UnusualProgrammeLayouts)
{
    struct Layout
    {
        std::string name;
        Bytes bytes;
    };
    std::vector<Layout> layouts;
    for (const bool bVideoFirst : {true, false}) {
        tsmedia::RecordingRecipe recipe = baseRecording();
        recipe.muxerArgs = {"-map",     "0:v",
                            "-map",     "1:a",
                            "-program", bVideoFirst ? "title=V:st=0" : "title=A:st=1",
                            "-program", bVideoFirst ? "title=A:st=1" : "title=V:st=0"};
        std::string strPath;
        ASSERT_FFMPEG_RECORDING(strPath, recipe);
        layouts.push_back(
            {bVideoFirst ? "two programmes, video first" : "two programmes, audio first", tsw::readWholeFile(strPath)});
    }

    tsw::ProgrammeRecipe programme;
    programme.packets = 4000;
    programme.audioPid = 0x0101;

    tsw::ProgrammeRecipe ownPcrPid = programme;
    ownPcrPid.pcrPid = 0x01FF;
    layouts.push_back({"PCR on a PID of its own", tsw::buildProgramme(ownPcrPid).bytes});

    tsw::ProgrammeRecipe programZeroFirst = programme;
    programZeroFirst.pat = tsw::PatRecipe{1, 0, {tsw::PatEntry{0, 0x0010}, tsw::PatEntry{1, programme.pmtPid}}};
    layouts.push_back({"program 0 first in the PAT", tsw::buildProgramme(programZeroFirst).bytes});

    tsw::ProgrammeRecipe longPmt = programme;
    tsw::PmtRecipe pmt;
    pmt.programInfo = tsw::descriptors(300);
    pmt.streams = {tsw::PmtStream{0x1B, programme.videoPid, {}}, tsw::PmtStream{0x03, 0x0101, {}}};
    longPmt.pmt = pmt;
    longPmt.psiInterval = 100;
    layouts.push_back({"a PMT longer than one packet", tsw::buildProgramme(longPmt).bytes});

    for (const Layout& layout : layouts) {
        const tssession::Report report = session(layout.bytes, layout.name);
        EXPECT_EQ(report.openResult, ts::kOk) << layout.name;
        EXPECT_GT(report.blocks, 0) << layout.name;
    }
}

// Offsets past 2^32: the whole session on a 4.5 GiB file, then a jump to its
// last seconds, every block checked against the bytes generated for it.
TEST_F(DamagedRecordings, RecordingLargerThanFourGibibytes)
{
    constexpr uint64_t kPackets = (uint64_t(9) << 29) / tsw::kPacketSize;
    const GeneratedProgramme programme(kPackets, 0, kPackets);
    const tssession::Content content = programme.serve(kPath);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 14, "large");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    tssession::Watchdog watchdog(std::chrono::seconds(120), "the session on a 4.5 GiB file");
    tssession::Script script;
    script.cleanFile = true;
    const tssession::Report report = tssession::Session(driver, kPath, content, script).run();
    EXPECT_EQ(report.openResult, ts::kOk);
    EXPECT_TRUE(report.violations.empty()) << report.summary();

    ASSERT_EQ(driver.open(kPath), ts::kOk);
    EXPECT_EQ(testView(filter).state().fileLength, programme.size());
    std::string strTotal;
    ASSERT_EQ(filter.getTotalTime(strTotal), ts::kOk);
    EXPECT_EQ(std::stoll(strTotal), int64_t(kPackets / 10 / 1000));
    ASSERT_EQ(filter.jumpByTime(std::to_string(std::stoll(strTotal) - 5)), ts::kOk);
    ASSERT_EQ(driver.read(), ts::kOk);
    const tssession::Bytes block = driver.lastBlock();
    const int64_t dlStart = testView(filter).state().curPos - int64_t(block.size());
    EXPECT_GT(dlStart, int64_t(1) << 32);
    EXPECT_TRUE(content.holds(dlStart, block.data(), block.size()));
    EXPECT_TRUE(tssession::isPatAt(block, 0));
    filter.releaseSource();
}

// 400 MB in which the PCRs stop after the first packets, or begin only in
// the last ones: the search that meets the gap gives up after 188,000,000
// bytes of blocks instead of reading on, and the open is refused.
TEST_F(DamagedRecordings, SearchesGiveUpAtTheirLimit)
{
    constexpr uint64_t kPackets = 400000000 / tsw::kPacketSize;
    constexpr int32_t kBlocksAtTheLimit = int32_t(ts::kSearchLimit / ts::kBlockSize) + 1;
    struct Case
    {
        const char* name;
        uint64_t pcrFrom;
        uint64_t pcrUntil;
    };
    for (const Case& c :
         {Case{"PCRs only at the start", 0, 10000}, Case{"PCRs only at the end", kPackets - 10000, kPackets}}) {
        SCOPED_TRACE(c.name);
        fake::reset();
        const GeneratedProgramme programme(kPackets, c.pcrFrom, c.pcrUntil);
        programme.serve(kPath);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 15, "gap");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        tssession::Watchdog watchdog(std::chrono::seconds(120), std::string("opening a file with ") + c.name);
        filter.setFilePath(kPath, 0);
        EXPECT_EQ(filter.openDestSource(), ts::kErrSearchOrClockFailed);
        EXPECT_EQ(fake::logLinesContaining("Cann't find PCR").size(), 1u);
        EXPECT_GE(fake::callCount(fake::Call::Read), kBlocksAtTheLimit);
        EXPECT_LE(fake::callCount(fake::Call::Read), kBlocksAtTheLimit + 100);
        EXPECT_EQ(fake::openHandles(), 0);
    }
}

}  // namespace
