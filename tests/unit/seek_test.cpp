// Seeking by time: the request and what it refuses, the bisection and its
// tolerance and probe limit, resuming at a PAT (after the PCR, or before it
// when none follows), the end of the file, jumps while paused, and what a
// failed jump leaves behind.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivered_runs.h"
#include "playback_fixture.h"

using namespace ts;
using tsfix::slice;
using tsplay::Stream;

namespace {

// Units of ten packets: a PAT, a PMT and a PCR of the unit's time, then filler.
constexpr int64_t kUnitPackets = 10;
constexpr int64_t kUnitSize = kUnitPackets * kPacketSize;
constexpr int64_t kUnitPcrOffset = 2 * kPacketSize;

Stream unitStream(const std::vector<int64_t>& times)
{
    Stream stream;
    for (const int64_t dlMs : times)
        stream.pat().pmt().pcr(dlMs).filler(kUnitPackets - 3);
    return stream;
}

// Sixteen units, dlStepMs apart: the first probe, at the middle, finds unit 8's PCR.
std::vector<int64_t> sixteenUnits(int64_t dlStepMs)
{
    std::vector<int64_t> times;
    for (int64_t i = 0; i < 16; ++i)
        times.push_back(i * dlStepMs);
    return times;
}

class SeekTest : public tsplay::OpenFilterTest
{
protected:
    // A file of the given span: two PCRs, the second dlSpanMs after the first.
    void openSpan(int64_t dlSpanMs)
    {
        Stream stream;
        stream.pat().pmt().filler(2).pcr(0).filler(4).pcr(dlSpanMs);
        ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    }

    // The lines with this code from that function, as "level message".
    static std::vector<std::string> lines(uint32_t ulCode, const std::string& strFunction)
    {
        std::vector<std::string> found;
        for (const fake::LogLine& line : fake::logLines())
            if (line.code == ulCode && line.function == strFunction)
                found.push_back(std::to_string(line.level) + " " + line.message);
        return found;
    }

    // Where the last jump landed, as it reports it: its play time and read position.
    using Landing = std::pair<int64_t, int64_t>;
    static std::optional<Landing> landing()
    {
        static const std::string kReport = "after jumping is ";
        std::optional<Landing> landed;
        for (const fake::LogLine& line : fake::logLines()) {
            const size_t at = line.message.find(kReport);
            if (line.function == "CTsSrcFilter::jumpFileByTime" && at != std::string::npos)
                landed = Landing(std::stoll(line.message.substr(at + kReport.size())),
                                 std::stoll(line.message.substr(line.message.rfind(' ') + 1)));
        }
        return landed;
    }
};

// ---- the request ----

TEST_F(SeekTest, TheRequestIsCheckedAgainstTheSpan)
{
    ASSERT_NO_FATAL_FAILURE(openSpan(3600000));
    struct Case
    {
        const char* text;
        uint32_t result;
        int64_t pending;
        const char* line;  // level and message of the refusal
    };
    const Case cases[] = {
        {"0", kOk, 0, nullptr},
        {"3600", kOk, 3600000, nullptr},
        {"12.7", kOk, 12000, nullptr},
        {"3601", kErrJumpOutOfRange, -1,
         "4 [CTsSrcFilter::jumpByTime] The jump time 3601000 isn't in range[begintime 0 -- endtime 3600000]!"},
        {"-5", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time -5000 is invalid!"},
        // The leading whole seconds count, after white space and a sign; what
        // follows them is not read.
        {" 5", kOk, 5000, nullptr},
        {"\t+7", kOk, 7000, nullptr},
        {"5s", kOk, 5000, nullptr},
        {"0x5", kOk, 0, nullptr},
        // A text that starts with no number names no time.
        {"abc", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [abc] is not a number!"},
        {"", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [] is not a number!"},
        {"  ", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [  ] is not a number!"},
        {"-", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [-] is not a number!"},
        {"+ 5", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [+ 5] is not a number!"},
        {".5", kErrInvalidParam, -1, "4 [CTsSrcFilter::jumpByTime] The jump time [.5] is not a number!"},
    };
    for (const Case& c : cases) {
        testView(m_filter).givenPendingJump(-1);
        fake::clearLog();
        EXPECT_EQ(m_filter.jumpByTime(c.text), c.result) << c.text;
        if (c.line == nullptr) {
            EXPECT_TRUE(fake::logLines().empty()) << c.text;
        } else {
            EXPECT_EQ(lines(c.result, "CTsSrcFilter::jumpByTime"), std::vector<std::string>{c.line}) << c.text;
        }
        EXPECT_EQ(playTime(), c.pending == -1 ? "0" : jumpUnderWay()) << c.text;
        if (c.pending != -1) {
            // Every jump in this file of two PCRs lands on its one PAT: only the request shows the time taken.
            EXPECT_EQ(testView(m_filter).state().pendingJumpTime, c.pending) << c.text;
        }
    }
}

TEST_F(SeekTest, OneJumpAtATime)
{
    ASSERT_NO_FATAL_FAILURE(open(unitStream(sixteenUnits(2000)).bytes()));
    ASSERT_EQ(m_filter.jumpByTime("16"), kOk);
    EXPECT_EQ(m_filter.jumpByTime("4"), kErrJumpPending);
    const auto refused = lines(kErrJumpPending, "CTsSrcFilter::jumpByTime");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].substr(0, 2), "1 ");
    EXPECT_NE(refused[0].find(kPath), std::string::npos) << refused[0];

    // The first request is made and the second dropped, not queued: the read
    // lands at 16 s and leaves no jump under way.
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 9 * kUnitSize, 3 * kPacketSize));
    EXPECT_EQ(playTime(), "18");
    EXPECT_EQ(m_filter.jumpByTime("4"), kOk) << "after the jump the next one is taken";
}

TEST_F(SeekTest, AJumpNotYetMadeGoesWithTheFile)
{
    ASSERT_NO_FATAL_FAILURE(open(unitStream(sixteenUnits(2000)).bytes()));
    ASSERT_EQ(m_filter.jumpByTime("16"), kOk);
    m_filter.releaseSource();
    ASSERT_EQ(m_driver.open(kPath), kOk) << logText();

    // The next file neither refuses its first jump nor makes the old one: it
    // plays from its beginning.
    EXPECT_EQ(playTime(), "0");
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 0, 3 * kPacketSize));
    EXPECT_EQ(m_filter.jumpByTime("4"), kOk);
    EXPECT_EQ(testView(m_filter).state().pendingJumpTime, 4000);
}

TEST_F(SeekTest, TheRequestNeedsAFileAndTheLock)
{
    m_filter.setFilePath(kPath, 0);
    EXPECT_EQ(m_filter.jumpByTime("1"), kErrNotOpen);
    EXPECT_EQ(
        lines(kErrNotOpen, "CTsSrcFilter::jumpByTime"),
        std::vector<std::string>{"4 [CTsSrcFilter::jumpByTime] File hasn't been opened before setting jump time!"});

    ASSERT_NO_FATAL_FAILURE(openSpan(30000));
    EXPECT_EQ(playTime(), "0") << "no jump kept for the file opened after the refusal";
    fake::failNth(fake::Call::LockAcquire, 1);
    EXPECT_EQ(m_filter.jumpByTime("1"), kErrLockFailed);
    EXPECT_TRUE(fake::logLines().empty());
    EXPECT_EQ(playTime(), "0");
}

// ---- the jump ----

TEST_F(SeekTest, TimeZeroResumesAtTheFirstPat)
{
    Stream stream;
    stream.nulls(3);
    for (const int64_t dlMs : sixteenUnits(2000))
        stream.pat().pmt().pcr(dlMs).filler(kUnitPackets - 3);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    for (int32_t lBlock = 0; lBlock < 8; ++lBlock)
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_FALSE(m_driver.delivered().pcrBases.empty());
    const int64_t dlFirstPat = 3 * kPacketSize;
    const int64_t dlPosBefore = dlFirstPat + int64_t(m_driver.delivered().bytes);
    const int64_t dlTimeBefore = int64_t(m_driver.delivered().pcrBases.back() / tsw::kTicksPerMs) - tsplay::kOriginMs;
    ASSERT_GT(dlTimeBefore, 0);
    testView(m_filter).givenEnds(true, true);
    fake::clearLog();

    ASSERT_EQ(m_filter.jumpByTime("0"), kOk);
    // The block that goes out clears the ends as well: only a call refused
    // before the read shows that the jump did.
    ASSERT_EQ(tsfix::readWithoutDelivery(m_driver), kErrNoMemory);
    EXPECT_EQ(playTime(), "0");
    EXPECT_EQ(m_filter.isReadEnd(), 0);
    EXPECT_EQ(m_filter.isReadBegin(), 0);
    const std::string strState = "[CTsSrcFilter::jumpFileByTime] [PortID: 7] the time of the file[memory/playback.ts] ";
    EXPECT_EQ(lines(kOk, "CTsSrcFilter::jumpFileByTime"),
              (std::vector<std::string>{"2 " + strState + "before jumping is " + std::to_string(dlTimeBefore) +
                                            ", and the pos is " + std::to_string(dlPosBefore) + "!",
                                        "2 " + strState + "after jumping is 0, and the pos is 564!"}));
    ASSERT_EQ(m_driver.read(), kOk) << "the jump's position is due at once";
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, dlFirstPat, 3 * kPacketSize)) << "from the PAT to its PCR";
}

TEST_F(SeekTest, TheBisectionStopsOnceTheBoundsAre20PacketsApart)
{
    // 2n packets: the first probe, at packet n, finds a PCR too late and makes it
    // the upper bound; for n = 20 the bounds are then 3760 bytes apart.
    struct Case
    {
        int64_t halfPackets;
        int64_t resumePat;  // packet
        int64_t resumeTime;
    };
    for (const Case& c : {Case{20, 21, 60000}, Case{22, 12, 30000}}) {
        const int64_t n = c.halfPackets;
        Stream stream;
        stream.pat().pmt().pcr(0).filler(size_t(n / 2 - 3)).pcr(20000).pat().pmt().filler(size_t(n / 2 - 3));
        stream.pcr(30000).pat().pmt().filler(size_t(n - 4)).pcr(60000);
        ASSERT_EQ(stream.size(), 2 * n * kPacketSize);
        ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
        ASSERT_EQ(m_filter.jumpByTime("5"), kOk);
        ASSERT_EQ(m_driver.read(), kOk) << n;
        EXPECT_EQ(landing(), Landing(c.resumeTime, c.resumePat * kPacketSize)) << n;
        EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, c.resumePat * kPacketSize, kBlockSize)) << n;
        m_filter.releaseSource();
    }
}

TEST_F(SeekTest, AJumpWhilePlayingGoesOnAtOnceFromTheNewTime)
{
    ASSERT_NO_FATAL_FAILURE(open(unitStream(sixteenUnits(2000)).bytes()));
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    ASSERT_EQ(m_filter.jumpByTime("16"), kOk);
    ASSERT_EQ(m_driver.read(), kOk) << "the new position is due at once";
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 9 * kUnitSize, 3 * kPacketSize));
    EXPECT_EQ(playTime(), "18");
    // Blocks up to the next PCR follow at once, as the jump's PCR is due; the
    // block after that waits for the next PCR, 2000 ms on.
    const int64_t dlJumped = fake::now();
    while (playTime() == "18")
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(playTime(), "20");
    EXPECT_EQ(fake::now(), dlJumped);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(fake::now() - dlJumped, 2000);
}

struct ToleranceCase
{
    const char* name;
    int64_t stepMs;     // span / 15
    int64_t seconds;    // the request
    int64_t pcrOffset;  // of the middle PCR from the target
    bool accepted;
};

class Tolerance : public SeekTest, public ::testing::WithParamInterface<ToleranceCase>
{
};

TEST_P(Tolerance, APcrWithinItIsTakenAtTheFirstProbe)
{
    const ToleranceCase& c = GetParam();
    std::vector<int64_t> times = sixteenUnits(c.stepMs);
    times[8] = c.seconds * 1000 + c.pcrOffset;
    ASSERT_NO_FATAL_FAILURE(open(unitStream(times).bytes()));
    const int32_t lSeeksBefore = fake::callCount(fake::Call::Seek);

    ASSERT_EQ(m_filter.jumpByTime(std::to_string(c.seconds)), kOk);
    ASSERT_EQ(tsfix::readWithoutDelivery(m_driver), kErrNoMemory);
    const std::optional<Landing> landed = landing();
    ASSERT_TRUE(landed.has_value());
    if (c.accepted) {
        // Accepted, it sends the jump on to the PAT after it.
        EXPECT_EQ(landed, Landing(times[9], 9 * kUnitSize));
        // The one probe's seek and search, the PAT, its PCR and the seek back.
        EXPECT_EQ(fake::callCount(fake::Call::Seek) - lSeeksBefore, 5);
    } else {
        EXPECT_NE(landed->second, 9 * kUnitSize);
        EXPECT_GT(fake::callCount(fake::Call::Seek) - lSeeksBefore, 5);
    }
    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, landed->second, 3 * kPacketSize)) << "from the PAT to its PCR";
}

// Tolerances: a thousandth of the span, at least 50 ms.
INSTANTIATE_TEST_SUITE_P(Spans, Tolerance,
                         ::testing::Values(ToleranceCase{"Span30s_Late50", 2000, 16, 50, true},
                                           ToleranceCase{"Span30s_Early50", 2000, 16, -50, true},
                                           ToleranceCase{"Span30s_Late51", 2000, 16, 51, false},
                                           ToleranceCase{"Span30s_Early51", 2000, 16, -51, false},
                                           ToleranceCase{"Span51s_Late51", 3400, 27, 51, true},
                                           ToleranceCase{"Span51s_Early51", 3400, 27, -51, true},
                                           ToleranceCase{"Span51s_Late52", 3400, 27, 52, false},
                                           ToleranceCase{"Span51s_Early52", 3400, 27, -52, false},
                                           ToleranceCase{"Span1h_Late3000", 240000, 1920, 3000, true},
                                           ToleranceCase{"Span1h_Late3600", 240000, 1920, 3600, true},
                                           ToleranceCase{"Span1h_Early3600", 240000, 1920, -3600, true},
                                           ToleranceCase{"Span1h_Late3601", 240000, 1920, 3601, false},
                                           ToleranceCase{"Span1h_Early3601", 240000, 1920, -3601, false}),
                         [](const ::testing::TestParamInfo<ToleranceCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST_F(SeekTest, TheProbesEndWhenAProbeFindsThePcrBoundingTheBracket)
{
    // Between the PCR at 0 ms and the next one, at 60 s, lie 117 packets: every
    // probe from the middle down finds the same late PCR, and the bounds never
    // close. The second probe finds the PCR the first set as the upper bound;
    // the hundred probes the count allows would each repeat it.
    Stream stream;
    stream.pat().pmt().pcr(0).filler(117).pcr(60000).pat().pmt().pcr(60000).filler(76);
    ASSERT_EQ(stream.size(), 200 * kPacketSize);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    const int32_t lSeeksBefore = fake::callCount(fake::Call::Seek);

    ASSERT_EQ(m_filter.jumpByTime("1"), kOk);
    ASSERT_EQ(tsfix::readWithoutDelivery(m_driver), kErrNoMemory);
    // Each probe is a seek and the search's seek to the PCR found (the first
    // probe's own seek is the one to the middle); then the PAT, its PCR and the
    // seek back.
    constexpr int32_t kProbes = 2;
    EXPECT_EQ(fake::callCount(fake::Call::Seek) - lSeeksBefore, 2 * kProbes + 3);
    EXPECT_EQ(landing(), Landing(60000, 121 * kPacketSize)) << "the PAT after the last PCR probed";
}

TEST_F(SeekTest, WithNoPatAfterTheAcceptedPcrTheJumpResumesAtOneBeforeIt)
{
    Stream stream;
    stream.pat().pmt().pcr(0).filler(47).pat().pmt().filler(48).pcr(30000).filler(89).pcr(60000).filler(9);
    ASSERT_EQ(stream.pcrOffsets()[1], 100 * kPacketSize) << "the middle of the file";
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));

    ASSERT_EQ(m_filter.jumpByTime("30"), kOk);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 50 * kPacketSize, kBlockSize));
    EXPECT_EQ(landing(), Landing(30000, 50 * kPacketSize)) << "the time of the PCR after that PAT";
    EXPECT_EQ(playTime(), "30");
}

TEST_F(SeekTest, AJumpThatFailsLeavesTheChannelWhereItWas)
{
    // The only PAT is the first packet; the walk back from the accepted PCR
    // meets a damaged packet in the second block and counts as having reached
    // the beginning, so the jump finds no PAT to land on.
    Stream stream;
    stream.pat().pmt().pcr(0).filler(97).pcr(30000).filler(89).pcr(60000).filler(9);
    tsw::Bytes bytes = stream.bytes();
    bytes[7 * kPacketSize] = 0x00;
    ASSERT_NO_FATAL_FAILURE(open(bytes));
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    const int64_t dlPosBefore = int64_t(m_driver.delivered().bytes);  // delivered from the PAT at 0
    fake::clearLog();

    ASSERT_EQ(m_filter.jumpByTime("30"), kOk);
    EXPECT_EQ(m_driver.read(), kBeginOfFile);
    EXPECT_EQ(m_filter.isReadBegin(), 0);
    EXPECT_EQ(m_filter.isReadEnd(), 0);
    // The PCRs lie 30 s apart, past the re-anchor gap: no delivery's timing shows the speed.
    EXPECT_EQ(testView(m_filter).playMode().speed, kThousandthsAtNormalSpeed) << "the mode is kept";
    EXPECT_EQ(playTime(), "0") << "no jump under way and the time of the block delivered before it";
    EXPECT_EQ(lines(kBeginOfFile, "CTsSrcFilter::readControl"),
              std::vector<std::string>{"4 [CTsSrcFilter::readControl] Failed to jump to the time 30000, the file is "
                                       "memory/playback.ts"});
    EXPECT_EQ(lines(kBeginOfFile, "CTsSrcFilter::jumpFileByTime"),
              std::vector<std::string>{"2 [CTsSrcFilter::jumpFileByTime] Failed to get PAT backward, the file is "
                                       "memory/playback.ts!"});

    // Reading on goes on after the block delivered before the jump; the
    // synchronizer drops the damaged block that follows it.
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, dlPosBefore + kBlockSize, m_driver.lastBlock().size()));
}

TEST_F(SeekTest, AProbePastTheLastPcrNarrowsTheBracketAndLands)
{
    // 126 units up to 5000 ms, then null packets to twice the length of the
    // units: the first probe finds unit 100 (4000 ms) too early, the second
    // lands in the nulls, where no PCR follows: the target lies before it.
    std::vector<int64_t> times;
    for (int64_t i = 0; i <= 125; ++i)
        times.push_back(i * 40);
    Stream stream = unitStream(times);
    stream.nulls(740);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    fake::clearLog();

    ASSERT_EQ(m_filter.jumpByTime("5"), kOk);
    EXPECT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_TRUE(tshost::isPatAt(m_driver.lastBlock(), 0)) << "play resumes at a PAT";
    EXPECT_EQ(tsplay::pcrMsOf(m_driver.lastBlock()), 4960) << "the unit within the tolerance of the target";
    EXPECT_EQ(playTime(), "4");
    EXPECT_EQ(m_filter.isReadEnd(), 0);
    EXPECT_TRUE(fake::logLinesContaining("Failed to jump").empty());
}

TEST_F(SeekTest, AJumpWhilePausedOutputsOneFrameUnpaced)
{
    ASSERT_NO_FATAL_FAILURE(open(unitStream(sixteenUnits(2000)).bytes()));
    ASSERT_EQ(m_filter.setReadSpeed(ts::kSpeedPause), kOk);
    ASSERT_EQ(m_filter.jumpByTime("16"), kOk);

    tsw::Bytes frame;
    uint32_t ulResult = kOk;
    while ((ulResult = m_driver.read()) == kOk)
        tsw::append(frame, m_driver.lastBlock());
    EXPECT_EQ(ulResult, kPaused);
    // From unit 9's PAT to the block with unit 10's PCR, the first video PCR of a new value.
    EXPECT_EQ(frame, slice(m_bytes, 9 * kUnitSize, kUnitSize + kUnitPcrOffset + kPacketSize));
    EXPECT_EQ(playTime(), "20");
    EXPECT_EQ(fake::sleeps(), std::vector<uint32_t>{30}) << "only the pause sleeps";
    EXPECT_EQ(m_driver.read(), kPaused) << "the frame is out: the pause delivers nothing more";
}

// ---- failed jumps ----

struct SeekFaultCase
{
    const char* name;
    bool tinyFile;  // twenty packets: the bisection ends at the first probe
    const char* seconds;
    int32_t failingSeek;
    const char* line;  // logged by jumpFileByTime
    int64_t resumeAt;  // -1: where reading was before the jump
};

class FailedJump : public SeekTest, public ::testing::WithParamInterface<SeekFaultCase>
{
};

TEST_P(FailedJump, IsForgottenAndReadingGoesOnFromThePositionKept)
{
    const SeekFaultCase& c = GetParam();
    Stream stream;
    if (c.tinyFile)
        stream.pat().pmt().pcr(0).filler(7).pcr(1000).filler(9);
    else
        stream = unitStream(sixteenUnits(2000));
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    for (int32_t lBlock = 0; lBlock < 2; ++lBlock)
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    // Both files begin with their PAT: what was delivered is where reading stands.
    const int64_t dlResumeAt = c.resumeAt == -1 ? int64_t(m_driver.delivered().bytes) : c.resumeAt;
    fake::clearLog();

    ASSERT_EQ(m_filter.jumpByTime(c.seconds), kOk);
    fake::failNth(fake::Call::Seek, c.failingSeek);
    EXPECT_EQ(m_driver.read(), kErrSeekFailed);
    EXPECT_EQ(lines(kErrSeekFailed, "CTsSrcFilter::jumpFileByTime"), std::vector<std::string>{c.line});
    const std::string strJumpTime = std::to_string(std::stoll(c.seconds) * 1000);
    EXPECT_EQ(lines(kErrSeekFailed, "CTsSrcFilter::readControl"),
              std::vector<std::string>{"4 [CTsSrcFilter::readControl] Failed to jump to the time " + strJumpTime +
                                       ", the file is memory/playback.ts"});
    EXPECT_EQ(lines(kErrSeekFailed, "CTsSrcFilter::readDataPacket"),
              std::vector<std::string>{"4 [CTsSrcFilter::readDataPacket] [PortID: 7] read control failed in "
                                       "memory/playback.ts file."});
    EXPECT_EQ(playTime(), "0") << "the jump is forgotten and the time kept";

    // Wherever the searches left the file pointer, reading goes on from the
    // position kept, without skipping or repeating a byte.
    tsw::Bytes played;
    uint32_t ulResult = kOk;
    while ((ulResult = tsplay::readPaced(m_driver)) == kOk)
        tsw::append(played, m_driver.lastBlock());
    EXPECT_EQ(ulResult, kEndOfFile);
    EXPECT_EQ(played, slice(m_bytes, dlResumeAt, stream.size() - dlResumeAt));
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, FailedJump,
    ::testing::Values(
        SeekFaultCase{"ToTheMiddle", false, "2", 1,
                      "4 [CTsSrcFilter::jumpFileByTime] Failed to move point of file to middle point [15040] in "
                      "memory/playback.ts file, system error is 5",
                      -1},
        // The middle PCR is too late: the next probe is halfway to it.
        SeekFaultCase{"ToTheNextProbe", false, "2", 3,
                      "4 [CTsSrcFilter::jumpFileByTime] Failed to move point of file[memory/playback.ts] to dest "
                      "position[7708], system error is 5",
                      -1},
        // A jump to 0 goes straight to the first PAT, as the open does.
        SeekFaultCase{"ToTheBeginning", true, "0", 1,
                      "4 [CTsSrcFilter::jumpFileByTime] Failed to move point of file[memory/playback.ts] to the "
                      "beginning of the file, system error is 5",
                      -1},
        // The PAT was reached, but the failed jump keeps the read position.
        SeekFaultCase{"BackToThePat", false, "16", 5,
                      "4 [CTsSrcFilter::jumpFileByTime] Failed to move file point to dest position[16920], system "
                      "error is 5",
                      -1}),
    [](const ::testing::TestParamInfo<SeekFaultCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST_F(SeekTest, WithoutTheLockTheJumpWaitsOrFails)
{
    struct Case
    {
        int32_t failingLock;  // the copy, the commit of the new time, the re-anchor, the clear
        bool pendingAfter;
    };
    ASSERT_NO_FATAL_FAILURE(open(unitStream(sixteenUnits(2000)).bytes()));
    for (const Case& c : {Case{1, true}, Case{2, false}, Case{4, true}}) {
        testView(m_filter).givenPendingJump(-1);
        ASSERT_EQ(m_filter.jumpByTime("16"), kOk);
        testView(m_filter).givenCurTime(0);
        fake::clearLog();
        fake::failNth(fake::Call::LockAcquire, c.failingLock);
        EXPECT_EQ(m_driver.read(), kErrLockFailed) << c.failingLock;
        EXPECT_EQ(playTime(), c.pendingAfter ? jumpUnderWay() : "0") << c.failingLock;
        // Only the jump that got past the commit landed, at 18 s.
        EXPECT_EQ(landing(), c.failingLock == 4 ? std::optional<Landing>(Landing(18000, 9 * kUnitSize)) : std::nullopt)
            << c.failingLock;
    }
    // The jump left pending is made by the next call, which delivers from its PAT at once.
    ASSERT_EQ(m_driver.read(), kOk);
    EXPECT_EQ(playTime(), "18");
    EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, 9 * kUnitSize, 3 * kPacketSize));
}

}  // namespace
