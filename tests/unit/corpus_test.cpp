// The scripted session over every recording of the sample corpus, and what is
// particular about some of them: what is refused and how fast, where play
// begins and ends, how odd clocks and odd PIDs play.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "media_fixtures.h"
#include "playback_fixture.h"
#include "session_script.h"
#include "trick_judge.h"
#include "ts_writer.h"

namespace {

// Sets var to the sample's path, or skips the test when the corpus or the file is absent.
#define SAMPLE_OR_SKIP(var, name)                                                                                      \
    const std::string var = tsmedia::samplePath(name);                                                                 \
    if (var.empty())                                                                                                   \
    GTEST_SKIP() << "the sample corpus has no " << (name)

std::vector<std::string> corpusFiles()
{
    std::vector<std::string> names;
    const std::string strDir = tsmedia::samplesDir();
    if (!strDir.empty())
        for (const auto& entry : std::filesystem::directory_iterator(strDir)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".ts" || ext == ".m2ts")
                names.push_back(entry.path().filename().string());
        }
    std::sort(names.begin(), names.end());
    if (names.empty())
        names.push_back("");  // one case, which skips
    return names;
}

// Milliseconds from the first PCR at or after the first PAT to the file's last PCR,
// on a clock that wraps at 2^33 ticks.
int64_t pcrSpanMs(const tssession::Bytes& bytes)
{
    std::optional<uint64_t> first;
    uint64_t last = 0;
    bool bPatSeen = false;
    for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize) {
        bPatSeen = bPatSeen || tssession::isPatAt(bytes, int64_t(off));
        if (const std::optional<tsw::Pcr> pcr = tsw::readPcr(bytes.data() + off); pcr && bPatSeen) {
            first = first ? first : pcr->base;
            last = pcr->base;
        }
    }
    return first ? int64_t((last + tsw::kPcrBaseModulus - *first) % tsw::kPcrBaseModulus / tsw::kTicksPerMs) : -1;
}

std::string totalTimeOf(CTsSrcFilter& filter)
{
    std::string strText;
    EXPECT_EQ(filter.getTotalTime(strText), ts::kOk);
    return strText;
}

class CorpusSession : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(CorpusSession, EndsWithDocumentedCodes)
{
    if (GetParam().empty())
        GTEST_SKIP() << "no sample corpus here";
    const std::string strPath = tsmedia::samplesDir() + "/" + GetParam();
    const tssession::Bytes bytes = tsw::readWholeFile(strPath);
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 1, "corpus");
    tssession::Watchdog watchdog(std::chrono::seconds(120), "the session on " + GetParam());
    const tssession::Report report = tssession::Session(driver, strPath, bytes, tssession::Script{}).run();
    EXPECT_TRUE(report.violations.empty()) << report.summary();
    EXPECT_EQ(fake::openHandles(), 0);
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param.empty() ? "none" : info.param;
    std::replace_if(
        name.begin(), name.end(),
        [](char c) {
            return !std::isalnum(static_cast<unsigned char>(c));
        },
        '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Samples, CorpusSession, ::testing::ValuesIn(corpusFiles()), caseName);

class Corpus : public ::testing::Test
{
protected:
    void SetUp() override { fake::reset(); }

    tssession::Bytes open(const std::string& strPath)
    {
        const uint32_t ulResult = m_driver.open(strPath);
        EXPECT_EQ(ulResult, ts::kOk) << strPath;
        return ulResult == ts::kOk ? tsw::readWholeFile(strPath) : tssession::Bytes{};
    }

    uint32_t read() { return m_driver.read(); }

    // Where the packet's bytes after the last read call lie in the file.
    int64_t blockStart() { return testView(m_filter).state().curPos - int64_t(m_driver.lastLength()); }

    // Reads until a block is delivered, within a bound; its result.
    uint32_t readBlock() { return tsplay::readPaced(m_driver, 100); }

    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), 1, "corpus"};
    CTsSrcFilter& m_filter = tsfix::filterOf(m_driver);
};

TEST_F(Corpus, RecordingWithoutPcrIsRefusedAfterOneScan)
{
    SAMPLE_OR_SKIP(strPath, "prog0_nopcr_nulls.ts");
    m_filter.setFilePath(strPath, 0);
    EXPECT_EQ(m_filter.openDestSource(), ts::kErrSearchOrClockFailed);
    EXPECT_EQ(testView(m_filter).state().fileHandle, -1);
    EXPECT_EQ(testView(m_filter).state().workBuffer, nullptr);
    EXPECT_EQ(fake::openHandles(), 0);
    // One pass from the first PAT to the end of the file, not a search up to the limit.
    const auto fileBlocks = int32_t(std::filesystem::file_size(strPath) / ts::kBlockSize);
    EXPECT_LE(fake::callCount(fake::Call::Read), fileBlocks + 8);
    EXPECT_EQ(fake::logLinesContaining("Failed to read begin time").size(), 1u);
}

TEST_F(Corpus, M2tsRecordingsAreRefusedAtTheirFirstBlocks)
{
    // 192-byte packets never show three sync bytes 188 apart.
    for (const char* pszName : {"m2ts_tiny.m2ts", "m2ts_from_h264_clean.m2ts"}) {
        SCOPED_TRACE(pszName);
        SAMPLE_OR_SKIP(strPath, pszName);
        fake::reset();
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 2, "m2ts");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        filter.setFilePath(strPath, 0);
        EXPECT_EQ(filter.openDestSource(), ts::kErrSearchOrClockFailed);
        EXPECT_EQ(testView(filter).state().fileHandle, -1);
        EXPECT_EQ(fake::openHandles(), 0);
        EXPECT_LE(fake::callCount(fake::Call::Read), 2) << "refused after one block and one region";
        EXPECT_EQ(fake::logLinesContaining("Failed to read begin time").size(), 1u);
    }
    SAMPLE_OR_SKIP(strLarge, "m2ts_from_h264_clean.m2ts");
    fake::reset();
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 3, "m2ts");
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    filter.setFilePath(strLarge, 0);
    filter.openDestSource();
    EXPECT_EQ(fake::logLinesContaining("Cann't find synchronous byte").size(), 1u)
        << "a file this long is named as no transport stream";
}

// At 1x on the virtual clock, playing the whole file takes its PCR span: the
// pacing follows a wrap, irregular PCR gaps and long files alike.
TEST_F(Corpus, PacedPlayTakesThePcrSpanAndDeliversTheWholeFile)
{
    for (const char* pszName : {"hls_wrap_start_bframes.ts", "mpeg2_bbb_2500ms.ts", "h264_clean_10s.ts",
                                "hls_60s_partial.ts", "dvb_mpeg2_service.ts"}) {
        SCOPED_TRACE(pszName);
        SAMPLE_OR_SKIP(strPath, pszName);
        fake::reset();
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 4, "paced");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        filter.setFilePath(strPath, 0);
        ASSERT_EQ(filter.openDestSource(), ts::kOk);
        const tssession::Bytes bytes = tsw::readWholeFile(strPath);
        const int64_t dlBegin = testView(filter).state().beginPos;
        const tssession::PlayThrough play = tssession::playThrough(driver, bytes, ts::kSpeedNormal);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(filter.isReadEnd(), 1);
        EXPECT_TRUE(tssession::isPatAt(bytes, play.firstStart));
        EXPECT_EQ(play.firstStart, dlBegin);
        EXPECT_EQ(play.gaps, 0);
        EXPECT_EQ(play.foreignBlocks, 0);
        EXPECT_EQ(play.delivered, int64_t(bytes.size()) - dlBegin)
            << "every byte from the first PAT on, a partial last packet too";
        EXPECT_NEAR(double(play.virtualMs), double(pcrSpanMs(bytes)), 100.0);
        ASSERT_FALSE(play.seconds.empty());
        EXPECT_TRUE(tssession::nonDecreasing(play.seconds));
        EXPECT_EQ(play.seconds.front(), 0u);
        EXPECT_EQ(std::to_string(play.seconds.back()), totalTimeOf(filter));
        filter.releaseSource();
    }
}

TEST_F(Corpus, LatePatIsWherePlayBegins)
{
    SAMPLE_OR_SKIP(strPath, "dvbs_mpts_prog0.ts");
    const tssession::Bytes bytes = open(strPath);
    EXPECT_EQ(testView(m_filter).state().beginPos, 1079 * 188);
    ASSERT_EQ(readBlock(), ts::kOk);
    EXPECT_EQ(blockStart(), 1079 * 188);
    // Twenty programmes with unrelated clocks: each block's PCR is another
    // programme's, so the pacing re-anchors at every jump of more than 3 s.
    const tssession::PlayThrough play = tssession::playThrough(m_driver, bytes, ts::kSpeedNormal);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.foreignBlocks, 0);
    EXPECT_EQ(play.endPosition, int64_t(bytes.size())) << "the 100-byte partial packet is read too";
}

// Frames end at the PCRs carried in video packets, and where the PCR has a PID
// of its own, or there is no video, at the PCRs of whatever PID carries them:
// a forward step ends within a few blocks everywhere.
TEST_F(Corpus, ForwardStepEndsWhereverThePcrIs)
{
    struct Case
    {
        const char* name;
        bool stepEnds;
    };
    for (const Case& c :
         {Case{"mpeg2_pcrpid_sep.ts", true}, Case{"mpeg2_mpe_pcrpid_sep.ts", true}, Case{"h264_clean_10s.ts", true},
          Case{"mp4v_type0x10.ts", true}, Case{"hls_hevc_12s.ts", true}, Case{"hls_aac_audio_only.ts", true}}) {
        SCOPED_TRACE(c.name);
        SAMPLE_OR_SKIP(strPath, c.name);
        fake::reset();
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 5, "step");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        ASSERT_EQ(driver.open(strPath), ts::kOk);
        // Play until the PAT has named the PMT.
        ASSERT_EQ(driver.speed(ts::kSpeedNormal), ts::kOk);
        driver.readUntil(
            [&filter](uint32_t) {
                return testView(filter).state().pmtPid != 0;
            },
            400);
        ASSERT_EQ(driver.step(false), ts::kOk);
        int32_t lDelivered = 0;
        uint32_t ulResult = ts::kOk;
        while (lDelivered < 100 && ulResult == ts::kOk) {
            ulResult = driver.read();
            lDelivered += ulResult == ts::kOk ? 1 : 0;
        }
        if (c.stepEnds) {
            EXPECT_EQ(ulResult, ts::kPaused);
            EXPECT_LT(lDelivered, 100);
        } else {
            EXPECT_EQ(ulResult, ts::kOk);
            EXPECT_EQ(lDelivered, 100);
        }
        filter.releaseSource();
    }
}

TEST_F(Corpus, SpanShorterThanASecond)
{
    SAMPLE_OR_SKIP(strPath, "prog0_mpeg2_sparsepcr.ts");
    const tssession::Bytes bytes = open(strPath);
    EXPECT_EQ(totalTimeOf(m_filter), "0");
    EXPECT_EQ(m_filter.jumpByTime("1"), ts::kErrJumpOutOfRange);
    EXPECT_EQ(m_filter.jumpByTime("0"), ts::kOk);
    ASSERT_EQ(readBlock(), ts::kOk);
    EXPECT_TRUE(tssession::isPatAt(bytes, blockStart()));
}

TEST_F(Corpus, SinglePatRecordingMovesByItsKeyPictures)
{
    SAMPLE_OR_SKIP(strPath, "h264_pcrpid_1fff.ts");
    const tssession::Bytes bytes = open(strPath);
    ASSERT_TRUE(tssession::isPatAt(bytes, 0));
    const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(bytes);
    ASSERT_TRUE(video);
    const std::vector<size_t> pictures = tsmedia::randomAccessPictures(bytes, *video);
    ASSERT_GE(pictures.size(), 3u);

    // A jump anywhere resumes at the one PAT, at the start.
    ASSERT_EQ(m_filter.jumpByTime("6"), ts::kOk);
    ASSERT_EQ(readBlock(), ts::kOk);
    EXPECT_EQ(blockStart(), 0);

    // Each move of fast forward and backward play goes to a key picture with
    // no PAT before it: the file's own PAT and PMT go out first, unchanged,
    // then the picture. Returns the pictures moved to.
    auto movesUntil = [&](uint32_t ulStop) {
        std::vector<size_t> reached;
        for (int32_t i = 0; i < 200000; ++i) {
            const uint32_t ulResult = read();
            if (ulResult == ulStop)
                break;
            const std::vector<uint8_t> block = m_driver.lastBlock();
            if (ulResult != ts::kOk || !tssession::isTablesCopy(tssession::contentOf(bytes), block, video->pmtPid,
                                                                testView(m_filter).state().curPos))
                continue;
            // The PAT and the PMT at the start, the only ones.
            EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin()));
            const auto at = size_t(testView(m_filter).state().curPos);
            EXPECT_TRUE(std::binary_search(pictures.begin(), pictures.end(), at)) << at;
            reached.push_back(at);
        }
        return reached;
    };
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedFastForward16x), ts::kOk);
    const std::vector<size_t> forwards = movesUntil(ts::kEndOfFile);
    EXPECT_EQ(forwards, std::vector<size_t>(pictures.begin() + 1, pictures.end()));

    // Backward play walks back over them, the last one shown excepted, to the
    // first, which its PAT at the start precedes.
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedBackward16x), ts::kOk);
    const std::vector<size_t> backwards = movesUntil(ts::kBeginOfFile);
    EXPECT_EQ(backwards, std::vector<size_t>(pictures.rbegin() + 1, pictures.rend() - 1));
    EXPECT_EQ(m_filter.isReadBegin(), 1);
    EXPECT_EQ(read(), ts::kPaused);
}

TEST_F(Corpus, SparsePatsAreWhereJumpsResume)
{
    SAMPLE_OR_SKIP(strPath, "hls_60s_partial.ts");
    const tssession::Bytes bytes = open(strPath);
    EXPECT_EQ(totalTimeOf(m_filter), "60");
    for (const char* pszSeconds : {"0", "13", "31", "47", "60"}) {
        SCOPED_TRACE(pszSeconds);
        ASSERT_EQ(m_filter.jumpByTime(pszSeconds), ts::kOk);
        ASSERT_EQ(readBlock(), ts::kOk);
        EXPECT_TRUE(tssession::isPatAt(bytes, blockStart())) << "at " << blockStart();
    }
}

TEST_F(Corpus, CleanRecordingsKeepTheRulesOfACleanSession)
{
    for (const char* pszName : {"h264_clean_10s.ts", "h264_bars_nulls.ts", "dvb_mpeg2_service.ts",
                                "mpeg2_bbb_2500ms.ts", "hls_h264_seg.ts"}) {
        SCOPED_TRACE(pszName);
        SAMPLE_OR_SKIP(strPath, pszName);
        fake::reset();
        const tssession::Bytes bytes = tsw::readWholeFile(strPath);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 6, "clean");
        CTsSrcFilter& filter = tsfix::filterOf(driver);
        tssession::Script script;
        script.cleanFile = true;
        const tssession::Report report = tssession::Session(driver, strPath, bytes, script).run();
        EXPECT_EQ(report.openResult, ts::kOk);
        EXPECT_TRUE(report.violations.empty()) << report.summary();
        if (tsmedia::haveFfmpeg()) {
            filter.setFilePath(strPath, 0);
            ASSERT_EQ(filter.openDestSource(), ts::kOk);
            const std::optional<double> duration = tsmedia::ffprobeDuration(strPath);
            ASSERT_TRUE(duration.has_value());
            EXPECT_NEAR(std::stod(totalTimeOf(filter)), std::floor(*duration), 1.0);
            filter.releaseSource();
        }
    }
}

TEST_F(Corpus, CorruptPcrValuesNeitherStallNorStopPlay)
{
    SAMPLE_OR_SKIP(strFuzzed, "h264_fuzzed.ts");
    const tssession::Bytes bytes = open(strFuzzed);
    const tssession::PlayThrough play = tssession::playThrough(m_driver, bytes, ts::kSpeedNormal);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.gaps, 0);
    EXPECT_EQ(play.foreignBlocks, 0);
    EXPECT_EQ(play.delivered, int64_t(bytes.size()));
    // A bogus PCR more than 3 s off re-anchors the pacing instead of making it wait.
    EXPECT_NEAR(double(play.virtualMs), double(pcrSpanMs(bytes)), 3000.0);
}

}  // namespace
