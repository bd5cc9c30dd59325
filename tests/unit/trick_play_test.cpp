// Speed codes and the trick-play modes through the read cycle, on synthetic
// programmes whose PAT, PCR and frame-start offsets are known: the mode each
// code sets, the pacing re-anchor, key-position moves in both directions,
// frame steps and the step callback.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "trick_play_support.h"

using namespace ts;
using trickplay::Read;
using tsfix::kTestPort;
using tsfix::logCount;

namespace {

const std::string kPath = "memory/trick.ts";
constexpr uint16_t kVideoPid = 0x100;
constexpr int32_t kKept = -1;

// A filter over a synthetic programme, driven as the host drives it.
class TrickPlay : public tsfix::PlatformTest
{
protected:
    // A fresh filter with the programme, after the prefix bytes when there are
    // any, opened as the host opens it.
    void open(const tsw::ProgrammeRecipe& recipe, const tsw::Bytes& prefix = {})
    {
        m_programme = tsw::buildProgramme(recipe);
        tsw::Bytes bytes = prefix;
        tsw::append(bytes, m_programme.bytes);
        m_prefix = int64_t(prefix.size());
        m_driver.reset();
        m_driver.emplace(tsdriver::linkedExports(), tsfix::kTestPort, trickplay::kTrickPlayName);
        ASSERT_EQ(trickplay::openServed(driver(), kPath, bytes), kOk);
    }

    tsdriver::ChannelDriver& driver() { return *m_driver; }
    CTsSrcFilter& filter() { return tsfix::filterOf(*m_driver); }

    // File offset of a packet slot of the programme.
    int64_t slot(int64_t k) const { return m_prefix + k * kPacketSize; }

    // Plays blocks at normal speed until one ends at the offset.
    void playTo(int64_t dlPos)
    {
        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedNormal), kOk);
        m_lastPlayed = Read{};
        for (int i = 0; i < 1000 && m_lastPlayed.end() < dlPos; ++i) {
            m_lastPlayed = trickplay::nextBlock(driver());
            ASSERT_EQ(m_lastPlayed.result, kOk);
        }
        ASSERT_EQ(m_lastPlayed.end(), dlPos);
    }

    // The play time of the last video PCR in the bytes, from the programme's first PCR.
    int64_t lastPcrMs(const tsw::Bytes& bytes) const
    {
        const std::vector<uint64_t> bases = trickplay::pcrBasesOn(bytes, kVideoPid);
        return bases.empty() ? -1 : int64_t(bases.back() - m_programme.index.pcrs.front().base) / 90;
    }

    // Sleeps made from the mark on.
    std::vector<uint32_t> sleepsSince(size_t mark) const
    {
        const std::vector<uint32_t> all = fake::sleeps();
        return {all.begin() + long(mark), all.end()};
    }

    std::set<uint64_t> videoPcrs(const std::vector<Read>& reads) const
    {
        std::set<uint64_t> bases;
        for (const Read& outcome : reads)
            for (const uint64_t base : trickplay::pcrBasesOn(outcome.bytes, kVideoPid))
                bases.insert(base);
        return bases;
    }

    // Reads what a jump made while still shows: one whole frame, then the
    // pause; that frame.
    void readOneFrameThenThePause(trickplay::BlockRun& frame)
    {
        const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused, kBeginOfFile}, 200);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().result, kPaused) << "one frame of the jump's position, then the pause";
        const std::vector<trickplay::BlockRun> runs = trickplay::runsOf(reads);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(trickplay::pcrBasesOn(runs[0].bytes, kVideoPid).size(), 2u) << "one whole frame";
        frame = runs[0];
    }

    // What a still filter shows, through jumps to the start, of its direction
    // and of a key-position move it still owes. A move back due reaches the
    // beginning at once. With none due, the jump shows the frame at the first
    // PAT; after that frame a filter facing backwards owes the move back, and
    // the same jump again reaches the beginning.
    void expectStill(bool bForward, bool bMoveBackDue)
    {
        ASSERT_EQ(filter().jumpByTime("0"), kOk);
        if (bMoveBackDue) {
            EXPECT_EQ(trickplay::readOnce(driver()).result, kBeginOfFile) << "the move back was due";
            return;
        }
        const int64_t dlFirstPat = m_prefix + int64_t(m_programme.index.patOffsets.front());
        trickplay::BlockRun frame;
        ASSERT_NO_FATAL_FAILURE(readOneFrameThenThePause(frame));
        EXPECT_EQ(frame.start, dlFirstPat) << "no key-position move due";
        ASSERT_EQ(filter().jumpByTime("0"), kOk);
        if (bForward) {
            ASSERT_NO_FATAL_FAILURE(readOneFrameThenThePause(frame));
            EXPECT_EQ(frame.start, dlFirstPat) << "facing forwards";
        } else {
            EXPECT_EQ(trickplay::readOnce(driver()).result, kBeginOfFile) << "facing backwards";
        }
    }

    std::optional<tsdriver::ChannelDriver> m_driver;
    tsw::Programme m_programme;
    int64_t m_prefix = 0;
    Read m_lastPlayed;  // the block playTo ended with
};

// ---- speed codes ----

struct ModeRow
{
    uint32_t code;
    uint32_t speed;
    int32_t forward;  // kKept: the direction the filter had
    int32_t seekKeyPos;
    int32_t singleFrame;
};

const ModeRow kModes[] = {
    {kSpeedStepForward, 0, 1, 0, 1},       {kSpeedStepBackward, 0, 0, 1, 1},       {kSpeedPause, 0, kKept, 0, 0},
    {kSpeedBackward16x, 16000, 0, 1, 0},   {kSpeedBackward8x, 8000, 0, 1, 0},      {kSpeedBackward4x, 4000, 0, 1, 0},
    {kSpeedBackward2x, 2000, 0, 1, 0},     {kSpeedBackward1x, 1000, 0, 1, 0},      {kSpeedBackwardHalf, 500, 0, 1, 0},
    {kSpeedBackwardQuarter, 250, 0, 1, 0}, {kSpeedForwardQuarter, 250, 1, 0, 0},   {kSpeedForwardHalf, 500, 1, 0, 0},
    {kSpeedNormal, 1000, 1, 0, 0},         {kSpeedForward2x, 2000, 1, 0, 0},       {kSpeedForward4x, 4000, 1, 0, 0},
    {kSpeedFastForward8x, 8000, 1, 1, 0},  {kSpeedFastForward16x, 16000, 1, 1, 0},
};

// A filter in the middle of everything a speed code either clears or must
// keep, with frame times that none of the file's PCRs has.
void makeBusy(CTsSrcFilter& filter, int32_t bForward)
{
    PlayModeState busy = testView(filter).playMode();
    busy.forward = bForward != 0;
    busy.keyPositionDue = true;
    busy.stepRequested = true;
    busy.stepNotifyDue = true;
    busy.oneFrameTime = 5000;
    busy.outputOneFrame = true;
    busy.readEnd = true;
    busy.readBegin = true;
    testView(filter).givenPlayMode(busy);
    testView(filter).givenLastFrameTime(4960);
}

class SpeedCodes : public TrickPlay
{
protected:
    // What a moving code shows in its first blocks from slot 123, between the
    // PATs at 100 and 150: where they start, the one frame a key-frame mode puts
    // out before its next move, and the pacing at the code's speed. The blocks
    // up to the first PCR are due at once; the next one once that PCR's
    // play-time distance from the position reached is covered.
    void expectMovingCode(const ModeRow& row)
    {
        std::vector<Read> reads;
        std::vector<int64_t> deliveredAt;
        for (int block = 0; block < 5; ++block) {
            reads.push_back(trickplay::nextBlock(driver()));
            ASSERT_EQ(reads.back().result, kOk);
            deliveredAt.push_back(fake::now());
        }
        const int64_t dlStart = row.seekKeyPos == 0 ? slot(123) : row.forward == 1 ? slot(150) : slot(50);
        EXPECT_EQ(reads[0].start, dlStart);
        const std::vector<trickplay::BlockRun> runs = trickplay::runsOf(reads);
        if (row.seekKeyPos == 1) {
            ASSERT_EQ(runs.size(), 2u) << "one frame, then the next move";
            EXPECT_EQ(trickplay::pcrBasesOn(runs[0].bytes, kVideoPid).size(), 2u) << "one whole frame";
        } else {
            EXPECT_EQ(runs.size(), 1u);
        }
        const auto firstTimed = std::find_if(reads.begin(), reads.end(), [this](const Read& block) {
            return lastPcrMs(block.bytes) >= 0;
        });
        ASSERT_LT(firstTimed + 1, reads.end());
        const int64_t dlDistance = std::abs(lastPcrMs(firstTimed->bytes) - lastPcrMs(m_lastPlayed.bytes));
        const size_t next = size_t(firstTimed - reads.begin()) + 1;
        EXPECT_NEAR(double(deliveredAt[next] - deliveredAt[0]), double(dlDistance * 1000 / row.speed), 1.0);
    }
};

TEST_F(SpeedCodes, EveryCodeSetsItsModeAndClearsTheRequests)
{
    for (const ModeRow& row : kModes) {
        for (const int32_t bWasForward : {0, 1}) {
            SCOPED_TRACE("code " + std::to_string(row.code) + (bWasForward ? " after forwards" : " after backwards"));
            fake::reset();
            ASSERT_NO_FATAL_FAILURE(open(tsw::ProgrammeRecipe{}));
            trickplay::watchSteps(driver());
            ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));
            makeBusy(filter(), bWasForward);
            fake::clearLog();
            const size_t sleepMark = fake::sleeps().size();

            EXPECT_EQ(filter().setReadSpeed(row.code), kOk);
            EXPECT_TRUE(fake::logLines().empty());
            EXPECT_EQ(filter().isReadEnd(), 1);
            EXPECT_EQ(filter().isReadBegin(), 1);
            // As values (play_mode_test has the rows' transition) what the reads
            // below cannot show: the frame under way and its time where the mode
            // reads on regardless of them or a move starts a frame anew; the step
            // request left by a code that is no step (a backward step from here
            // first goes out from where backward play does); the callback
            // request that a backward step's move makes anew; and the frame time
            // kept by the reading side, which shows only when a PCR of that time comes.
            if (row.speed != 0) {
                EXPECT_EQ(testView(filter()).playMode().outputOneFrame, 1);
            }
            if ((row.speed != 0 && row.seekKeyPos == 0) || row.singleFrame == 1) {
                EXPECT_EQ(testView(filter()).playMode().oneFrameTime, -1);
            }
            if (row.singleFrame == 0) {
                EXPECT_EQ(testView(filter()).playMode().stepRequested, 0);
            }
            if (row.code == kSpeedStepBackward) {
                EXPECT_EQ(testView(filter()).playMode().stepNotifyDue, 0);
            }
            EXPECT_EQ(testView(filter()).state().lastFrameTime, 4960);

            if (row.speed != 0) {
                ASSERT_NO_FATAL_FAILURE(expectMovingCode(row));
                EXPECT_TRUE(trickplay::g_stepCalls.empty()) << "no step callback left due";
                continue;
            }
            // The still codes go out unpaced and stop: a step after its frame,
            // a pause after the frame under way, which the pause lets finish.
            const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused, kBeginOfFile}, 50);
            EXPECT_EQ(reads.back().result, kPaused);
            EXPECT_EQ(sleepsSince(sleepMark), std::vector<uint32_t>{kPauseSleepMs});
            const bool bStepBack = row.singleFrame == 1 && row.forward == 0;
            EXPECT_EQ(trickplay::runStarts(trickplay::runsOf(reads)),
                      std::vector<int64_t>{bStepBack ? slot(50) : slot(123)});
            EXPECT_EQ(trickplay::g_stepCalls.size(), bStepBack ? 1u : 0u);
            if (!bStepBack) {
                EXPECT_EQ(videoPcrs(reads).size(), row.singleFrame == 1 ? 1u : 2u) << "the frame under way";
            }
            const bool bForward = row.forward == kKept ? bWasForward == 1 : row.forward == 1;
            // A pause facing backwards asks for the next move as the frame ends.
            ASSERT_NO_FATAL_FAILURE(expectStill(bForward, row.code == kSpeedPause && !bForward));
        }
    }
}

// The pacing anchor after a code at a play time, with the clock at T: the
// forward anchor as T plus an offset, the backward origin (kKept: untouched).
struct AnchorCase
{
    uint32_t code;
    int64_t playTime;
    std::optional<int64_t> beginReadOffset;  // unset: untouched
    int64_t backBeginTime;
};

constexpr int64_t kOldAnchor = 777;
constexpr int64_t kOldBackBegin = 555;

const AnchorCase kAnchorCases[] = {
    {kSpeedNormal, 10000, -10000, kKept},          // 1x: 10 s of play time took 10 s
    {kSpeedForward2x, 10000, -5000, kKept},        // 2x
    {kSpeedForwardQuarter, 10000, -40000, kKept},  // 1/4x
    {kSpeedFastForward16x, 10000, -625, kKept},    // 16x
    {kSpeedBackward1x, 60000, 0, 60000},           // backwards: the origin is the position reached
    {kSpeedBackward16x, 60000, 0, 60000},
    {kSpeedPause, 60000, std::nullopt, kKept},  // still modes keep the old anchor
    {kSpeedStepForward, 60000, std::nullopt, kKept},
    {kSpeedStepBackward, 60000, std::nullopt, kKept},
};

// As values, without a file: when the blocks after a moving code go out is
// checked above; the old anchor that a still code keeps shows in no delivery.
TEST_F(SpeedCodes, ReanchorMakesThePositionReachedDueNow)
{
    for (const AnchorCase& c : kAnchorCases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        CTsSrcFilter filter(kTestPort, "anchor");
        testView(filter).givenPlayTime(0, c.playTime);
        testView(filter).givenPacing(kOldAnchor, kOldBackBegin);
        fake::advance(123456);
        const int64_t dlNow = fake::now();
        ASSERT_EQ(filter.setReadSpeed(c.code), kOk);
        EXPECT_EQ(testView(filter).state().pacingAnchor, c.beginReadOffset ? dlNow + *c.beginReadOffset : kOldAnchor);
        EXPECT_EQ(testView(filter).state().backwardPacingOrigin,
                  c.backBeginTime == kKept ? kOldBackBegin : c.backBeginTime);
    }
}

TEST_F(SpeedCodes, WithoutTheLockTheModeChangesButTheAnchorStays)
{
    for (const uint32_t code : {kSpeedForward2x, kSpeedBackward1x}) {
        SCOPED_TRACE("code " + std::to_string(code));
        fake::reset();
        ASSERT_NO_FATAL_FAILURE(open(tsw::ProgrammeRecipe{}));
        ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));
        const int64_t dlAnchor = testView(filter()).state().pacingAnchor;
        const int64_t dlBackBegin = testView(filter()).state().backwardPacingOrigin;
        int64_t dlPlayedMs = lastPcrMs(m_lastPlayed.bytes);
        fake::clearLog();
        fake::failNth(fake::Call::LockAcquire, 1);

        EXPECT_EQ(filter().setReadSpeed(code), kErrLockFailed);
        EXPECT_TRUE(fake::logLines().empty());
        // Backward play from the forward anchor is due at once whatever the
        // anchor and the origin hold: only the values show them kept.
        EXPECT_EQ(testView(filter()).state().backwardPacingOrigin, dlBackBegin);
        if (code == kSpeedBackward1x) {
            EXPECT_EQ(testView(filter()).state().pacingAnchor, dlAnchor);
            const Read block = trickplay::nextBlock(driver());
            EXPECT_EQ(block.start, slot(50)) << "the move back to the PAT before";
            dlPlayedMs = lastPcrMs(block.bytes);
        } else {
            // Play goes on where it stood, at 2x from the anchor that 1x set:
            // each block goes out once the last PCR before it is due at 2x
            // from there, or at once.
            const int64_t dlChanged = fake::now();
            for (int i = 0; i < 40; ++i) {
                const Read block = trickplay::nextBlock(driver());
                ASSERT_EQ(block.result, kOk);
                if (i == 0) {
                    EXPECT_EQ(block.start, slot(123));
                }
                EXPECT_EQ(fake::now(), std::max(dlChanged, dlAnchor + dlPlayedMs / 2)) << "block at " << block.start;
                dlPlayedMs = std::max(dlPlayedMs, lastPcrMs(block.bytes));
            }
            EXPECT_GT(fake::now(), dlChanged) << "the pacing caught up";
        }

        // With the lock back, the same code re-anchors.
        EXPECT_EQ(filter().setReadSpeed(code), kOk);
        EXPECT_EQ(testView(filter()).state().pacingAnchor,
                  code == kSpeedForward2x ? fake::now() - dlPlayedMs / 2 : fake::now());
    }
}

// ---- the modes through the read cycle ----

TEST_F(TrickPlay, InvalidCodesPauseKeepTheDirectionAndTheAnchor)
{
    for (const auto& [code, text] :
         {std::pair<uint32_t, const char*>{kHighestSpeedCode + 1, "17"}, {uint32_t(-1), "-1"}}) {
        SCOPED_TRACE(text);
        fake::reset();
        ASSERT_NO_FATAL_FAILURE(open(tsw::ProgrammeRecipe{}));
        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward1x), kOk);
        const int64_t dlAnchor = testView(filter()).state().pacingAnchor;
        const int64_t dlBackBegin = testView(filter()).state().backwardPacingOrigin;
        fake::clearLog();

        EXPECT_EQ(filter().setReadSpeed(code), kErrInvalidParam);
        const std::vector<fake::LogLine> lines = fake::logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4);
        EXPECT_EQ(lines[0].code, kErrInvalidParam);
        EXPECT_EQ(lines[0].message, std::string("[CTsSrcFilter::setReadSpeed] [PortID: 7] The parameter of speed[") +
                                        text + "] is invalid.");
        // The anchor shows only in when a block is due, and paused none is.
        EXPECT_EQ(testView(filter()).state().pacingAnchor, dlAnchor);
        EXPECT_EQ(testView(filter()).state().backwardPacingOrigin, dlBackBegin);

        EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
        EXPECT_EQ(fake::sleeps(), std::vector<uint32_t>{kPauseSleepMs});
        EXPECT_EQ(driver().delivered().blocks, 0u) << "nothing was read";
        // Facing backwards still, without the move backward play asked for.
        ASSERT_NO_FATAL_FAILURE(expectStill(false, false));
    }
}

TEST_F(TrickPlay, FastForwardMovesToAPatAtThePositionItself)
{
    // PCRs in the packets just before the PATs, so that normal play stops right on one.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 300;
    recipe.pcrPhase = 9;
    ASSERT_NO_FATAL_FAILURE(open(recipe));
    ASSERT_EQ(m_programme.index.patOffsets[1], 50u * kPacketSize);
    ASSERT_NO_FATAL_FAILURE(playTo(slot(50)));

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedFastForward8x), kOk);
    std::vector<Read> reads;
    for (int block = 0; block < 6; ++block)
        reads.push_back(trickplay::nextBlock(driver()));
    EXPECT_EQ(reads[0].start, slot(50));
    // One whole frame goes out from there before the next move.
    const std::vector<trickplay::BlockRun> runs = trickplay::runsOf(reads);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(trickplay::pcrBasesOn(runs[0].bytes, kVideoPid).size(), 2u);
    EXPECT_EQ(runs[1].start, slot(100));
}

TEST_F(TrickPlay, BackwardPlayStepsBackOnePatIntervalPerCycleToTheBeginning)
{
    // 4 s of programme, a PAT every 100 packets (400 ms of play time).
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.psiInterval = 100;
    for (const auto& [code, speed] :
         {std::pair<uint32_t, int64_t>{kSpeedBackward1x, 1000}, {kSpeedBackward16x, 16000}}) {
        SCOPED_TRACE("code " + std::to_string(code));
        fake::reset();
        ASSERT_NO_FATAL_FAILURE(open(recipe));
        const std::vector<size_t>& pats = m_programme.index.patOffsets;
        ASSERT_EQ(filter().jumpByTime("3"), kOk);
        const Read landed = trickplay::nextBlock(driver());
        const auto landedPat = std::find(pats.begin(), pats.end(), size_t(landed.start));
        ASSERT_NE(landedPat, pats.end()) << "a jump resumes at a PAT";
        ASSERT_GE(landedPat - pats.begin(), 3);

        // The play time reached: the last PCR delivered, from the first one.
        const std::vector<uint64_t> landedPcrs = trickplay::pcrBasesOn(landed.bytes, kVideoPid);
        ASSERT_FALSE(landedPcrs.empty());
        const int64_t dlOrigin = int64_t(landedPcrs.back() - m_programme.index.pcrs.front().base) / 90;

        ASSERT_EQ(filter().setReadSpeed(code), kOk);
        const int64_t dlStarted = fake::now();
        const std::vector<Read> reads = trickplay::readUntil(driver(), {kBeginOfFile, kPaused}, 5000);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().result, kBeginOfFile);

        // Every cycle goes out forwards from the PAT one interval before the last.
        std::vector<int64_t> expected;
        for (auto it = landedPat; it != pats.begin();)
            expected.push_back(int64_t(*--it));
        const std::vector<trickplay::BlockRun> runs = trickplay::runsOf(reads);
        EXPECT_EQ(trickplay::runStarts(runs), expected);
        for (const trickplay::BlockRun& run : runs) {
            EXPECT_FALSE(trickplay::pcrBasesOn(run.lastBlock, kVideoPid).empty()) << "run at " << run.start;
            EXPECT_EQ(trickplay::pcrBasesOn(run.bytes, kVideoPid).size(), 2u) << "one frame from " << run.start;
        }
        for (size_t i = 0; i + 1 < reads.size(); ++i)
            EXPECT_EQ(reads[i].result, kOk) << "call " << i;

        EXPECT_EQ(filter().isReadBegin(), 1);
        EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);

        // The walk back to the first PCR took its play time at the selected speed.
        const int64_t dlWalked = dlOrigin * 1000 / speed;
        EXPECT_NEAR(double(fake::now() - dlStarted), double(dlWalked), double(dlWalked) / 10 + 10);
        ASSERT_NO_FATAL_FAILURE(expectStill(false, false));
    }
}

TEST_F(TrickPlay, BackwardPlayMovesBackWhenPatsLieCloserThanAFrame)
{
    // A PAT every 15 packets and a video PCR every 10, as muxers write by
    // default: the frame from a PAT ends past the next PAT, so the two steps
    // back from there land on the PAT the last frame began at.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.psiInterval = 15;
    ASSERT_NO_FATAL_FAILURE(open(recipe));
    const std::vector<size_t>& pats = m_programme.index.patOffsets;
    ASSERT_EQ(filter().jumpByTime("3"), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).result, kOk);

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward1x), kOk);
    const std::vector<Read> reads = trickplay::readUntil(driver(), {kBeginOfFile, kPaused}, 20000);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().result, kBeginOfFile);
    const std::vector<int64_t> starts = trickplay::runStarts(trickplay::runsOf(reads));
    ASSERT_GT(starts.size(), 5u);
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NE(std::find(pats.begin(), pats.end(), size_t(starts[i])), pats.end()) << "run " << i << " at a PAT";
        if (i > 0) {
            EXPECT_LT(starts[i], starts[i - 1]) << "run " << i << " begins before the last one";
        }
    }
    EXPECT_EQ(filter().isReadBegin(), 1);
}

TEST_F(TrickPlay, BackwardPlayFromAPatInTheSecondPacketEndsAtOnce)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 300;
    recipe.psiInterval = 100;
    uint8_t counter = 0;
    tsw::Bytes nullFirst;
    tsw::append(nullFirst, tsw::nullPacket(counter));
    ASSERT_NO_FATAL_FAILURE(open(recipe, nullFirst));
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedNormal), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).start, kPacketSize) << "play starts at the PAT in the second packet";
    // The frame that begins at that PAT goes out.
    ASSERT_NO_FATAL_FAILURE(playTo(slot(13)));

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward1x), kOk);
    fake::clearLog();
    EXPECT_EQ(trickplay::readOnce(driver()).result, kBeginOfFile);
    EXPECT_EQ(filter().isReadBegin(), 1);
    EXPECT_EQ(logCount(kBeginOfFile,
                       "[CTsSrcFilter::seekPosition] The " + kPath + " file has read to the beginning backward!"),
              1u);
    EXPECT_EQ(logCount(kBeginOfFile, "[CTsSrcFilter::readControl] The " + kPath + " file has read to begin!"), 1u);
    EXPECT_EQ(logCount(kBeginOfFile, "[CTsSrcFilter::readControl] [PortID: 7] seek position failed."), 1u);
    EXPECT_TRUE(fake::logLinesContaining("Failed to get PAT backward").empty());
    EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
}

TEST_F(TrickPlay, StepForwardsEndsWithTheFirstBlockOfANewVideoPcr)
{
    // From the first PAT, blocks end after the PCRs in slots 2, 12, 22 ...:
    // one block in, the next one carries no PCR; two blocks in, it does.
    for (const auto& [blocksPlayed, stepBlocks] : {std::pair<int, size_t>{1, 2}, {2, 1}}) {
        SCOPED_TRACE(std::to_string(blocksPlayed) + " blocks played");
        fake::reset();
        ASSERT_NO_FATAL_FAILURE(open(tsw::ProgrammeRecipe{}));
        std::vector<Read> played;
        for (int i = 0; i < blocksPlayed; ++i)
            played.push_back(trickplay::nextBlock(driver()));
        ASSERT_FALSE(videoPcrs(played).empty()) << "a frame went out";
        const int64_t dlLastFrameTime = testView(filter()).state().lastFrameTime;

        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepForward), kOk);
        const size_t sleepMark = fake::sleeps().size();
        const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused}, 50);
        ASSERT_EQ(reads.size(), stepBlocks + 1);
        for (size_t i = 0; i < stepBlocks; ++i) {
            ASSERT_EQ(reads[i].result, kOk);
            EXPECT_EQ(trickplay::pcrBasesOn(reads[i].bytes, kVideoPid).size(), i + 1 == stepBlocks ? 1u : 0u);
        }
        // The frame time a step compares with shows only when a PCR of that time comes again.
        EXPECT_NE(testView(filter()).state().lastFrameTime, dlLastFrameTime);
        EXPECT_EQ(sleepsSince(sleepMark), std::vector<uint32_t>{kPauseSleepMs}) << "a step is not paced";
    }
}

// Frame starts right after the PCR packets, so that blocks delivered from a
// PAT end exactly on frame starts.
tsw::ProgrammeRecipe recipeWithFramesAfterPcrs()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 200;
    recipe.frameInterval = 10;
    recipe.framePhase = 3;
    return recipe;
}

TEST_F(TrickPlay, StepBackwardsCallsBackOnceOneBlockPastTheStepEnd)
{
    ASSERT_NO_FATAL_FAILURE(open(recipeWithFramesAfterPcrs()));
    trickplay::watchSteps(driver());
    ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
    const size_t sleepMark = fake::sleeps().size();
    const Read moved = trickplay::readOnce(driver());
    ASSERT_EQ(moved.result, kOk);
    // The frame before the current one (at 113) starts at 103; it decodes from
    // the PAT before the one at 93.
    EXPECT_EQ(moved.start, slot(50));
    // The step's frame ends at its first PCR whether the move cleared the
    // request or not: nothing delivered shows it.
    EXPECT_EQ(testView(filter()).playMode().stepRequested, 0);

    // The step end shows where the callback comes: not up to a block that
    // ends on it, then with the first block past it.
    bool bStoppedOnTheStepEnd = false;
    int64_t dlFirstPastEnd = -1;
    std::vector<Read> reads = {moved};
    for (int i = 0; i < 100 && reads.back().result == kOk; ++i) {
        if (reads.back().end() <= slot(103)) {
            EXPECT_TRUE(trickplay::g_stepCalls.empty()) << "at " << reads.back().end();
            bStoppedOnTheStepEnd = bStoppedOnTheStepEnd || reads.back().end() == slot(103);
        } else if (dlFirstPastEnd < 0) {
            dlFirstPastEnd = reads.back().end();
        }
        reads.push_back(trickplay::readOnce(driver()));
    }
    EXPECT_TRUE(bStoppedOnTheStepEnd);
    EXPECT_EQ(reads.back().result, kPaused);
    EXPECT_EQ(trickplay::runStarts(trickplay::runsOf(reads)), std::vector<int64_t>{slot(50)}) << "one move only";
    ASSERT_EQ(trickplay::g_stepCalls.size(), 1u);
    EXPECT_EQ(trickplay::g_stepCalls[0].port, kTestPort);
    EXPECT_EQ(trickplay::g_stepCalls[0].position, dlFirstPastEnd);
    EXPECT_EQ(dlFirstPastEnd, slot(108));
    EXPECT_EQ(sleepsSince(sleepMark), std::vector<uint32_t>{kPauseSleepMs}) << "a step is not paced";
}

// A step asked for while a key frame is going out is a step: the frame left
// unfinished neither lengthens it nor turns it into a key-position move.
TEST_F(TrickPlay, StepForwardsDuringFastForwardIsOneStep)
{
    ASSERT_NO_FATAL_FAILURE(open(recipeWithFramesAfterPcrs()));
    ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedFastForward16x), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).start, slot(150));
    // Set-up: the key frame is under way; only reading on would show it, and
    // the step comes in its place.
    ASSERT_EQ(testView(filter()).playMode().outputOneFrame, 1);

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepForward), kOk);
    const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused}, 50);
    ASSERT_GE(reads.size(), 2u);
    // Blocks up to the first new video PCR, then the pause.
    for (size_t i = 0; i + 1 < reads.size(); ++i)
        EXPECT_EQ(trickplay::pcrBasesOn(reads[i].bytes, kVideoPid).size(), i + 2 == reads.size() ? 1u : 0u) << i;
    EXPECT_EQ(reads.back().result, kPaused) << "the key frame ended with the step";
}

TEST_F(TrickPlay, StepBackwardsDuringBackwardPlayEndsWithItsCallback)
{
    ASSERT_NO_FATAL_FAILURE(open(recipeWithFramesAfterPcrs()));
    trickplay::watchSteps(driver());
    ASSERT_NO_FATAL_FAILURE(playTo(slot(173)));
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward1x), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).start, slot(100));
    // Set-up: the key frame is under way; only reading on would show it, and
    // the step comes in its place.
    ASSERT_EQ(testView(filter()).playMode().outputOneFrame, 1);

    // From 103: the frame at 93 is current, the one at 83 is the step's; it
    // decodes from the PAT before the frame at 73.
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
    const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused, kBeginOfFile}, 100);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.back().result, kPaused);
    EXPECT_EQ(trickplay::runStarts(trickplay::runsOf(reads)), std::vector<int64_t>{slot(50)});
    // The callback came with the first block past the step end at 83.
    ASSERT_EQ(trickplay::g_stepCalls.size(), 1u);
    EXPECT_EQ(trickplay::g_stepCalls[0].position, slot(88));
    EXPECT_EQ(reads[reads.size() - 2].end(), slot(88));
    EXPECT_EQ(reads[reads.size() - 3].end(), slot(83));
    ASSERT_NO_FATAL_FAILURE(expectStill(false, false));
}

TEST_F(TrickPlay, StepBackwardsAfterTheEndLeavesTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(open(recipeWithFramesAfterPcrs()));
    trickplay::watchSteps(driver());
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedForward4x), kOk);
    ASSERT_EQ(trickplay::readUntil(driver(), {kEndOfFile}).back().result, kEndOfFile);
    ASSERT_EQ(filter().isReadEnd(), 1);

    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
    // The move alone, as the next read makes it: the block that read delivers
    // clears the end as well, so only a call refused before the read shows
    // that the move did.
    EXPECT_EQ(tsfix::readWithoutDelivery(driver()), kErrNoMemory);
    EXPECT_EQ(filter().isReadEnd(), 0);

    const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused}, 100);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(trickplay::runStarts(trickplay::runsOf(reads)), std::vector<int64_t>{slot(150)});
    // The callback came with the first block past the step end at 183.
    ASSERT_EQ(trickplay::g_stepCalls.size(), 1u);
    EXPECT_GT(trickplay::g_stepCalls[0].position, slot(183));
    EXPECT_EQ(reads[reads.size() - 2].end(), trickplay::g_stepCalls[0].position);
    EXPECT_LE(reads[reads.size() - 3].end(), slot(183));
}

TEST_F(TrickPlay, StepBackwardsAtTheBeginningPausesThere)
{
    ASSERT_NO_FATAL_FAILURE(open(recipeWithFramesAfterPcrs()));
    trickplay::watchSteps(driver());
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
    EXPECT_EQ(trickplay::readOnce(driver()).result, kBeginOfFile);
    EXPECT_EQ(filter().isReadBegin(), 1);
    EXPECT_EQ(logCount(kBeginOfFile, "[CTsSrcFilter::seekPosition] Failed to get the position of the Ts packet whose "
                                     "payload is gop begin pos, the file is " +
                                         kPath + "."),
              1u);
    // Still, with the step and its callback dropped.
    EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
    EXPECT_TRUE(trickplay::g_stepCalls.empty());
    ASSERT_NO_FATAL_FAILURE(expectStill(false, false));
}

TEST_F(TrickPlay, FailedStepBackwardsDropsTheStepAndPauses)
{
    // A PMT that names no video stream: the previous frame cannot be found.
    tsw::ProgrammeRecipe recipe = recipeWithFramesAfterPcrs();
    recipe.pmt = tsw::PmtRecipe{};
    recipe.pmt->streams = {tsw::PmtStream{0x03, 0x101, {}}};
    // What shows the step dropped where it stood: play resumed goes on from
    // there; a jump shows the frame where it lands, with no move owed.
    for (const bool bResume : {true, false}) {
        SCOPED_TRACE(bResume ? "resumed" : "jumped");
        fake::reset();
        ASSERT_NO_FATAL_FAILURE(open(recipe));
        trickplay::watchSteps(driver());
        ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));

        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
        EXPECT_EQ(trickplay::readOnce(driver()).result, kErrSearchOrClockFailed);
        EXPECT_EQ(logCount(kErrSearchOrClockFailed,
                           "[CTsSrcFilter::seekPosition] Failed to get the position of the Ts packet whose "
                           "payload is gop begin pos, the file is " +
                               kPath + "."),
                  1u);
        EXPECT_EQ(filter().isReadBegin(), 0);
        EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
        EXPECT_TRUE(trickplay::g_stepCalls.empty());
        if (bResume) {
            ASSERT_EQ(filter().setReadSpeed(ts::kSpeedNormal), kOk);
            EXPECT_EQ(trickplay::nextBlock(driver()).start, slot(123));
        } else {
            ASSERT_NO_FATAL_FAILURE(expectStill(false, false));
        }
    }
}

TEST_F(TrickPlay, PauseDuringKeyFrameOutputFinishesTheFrameUnpaced)
{
    // Fast forward keeps going forwards; backward play asks for its next move
    // but stays paused.
    for (const auto& [code, forward] : {std::pair<uint32_t, int32_t>{kSpeedFastForward16x, 1}, {kSpeedBackward1x, 0}}) {
        SCOPED_TRACE("code " + std::to_string(code));
        fake::reset();
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 300;
        ASSERT_NO_FATAL_FAILURE(open(recipe));
        ASSERT_NO_FATAL_FAILURE(playTo(slot(123)));
        ASSERT_EQ(filter().setReadSpeed(code), kOk);
        const Read keyBlock = trickplay::nextBlock(driver());
        ASSERT_EQ(keyBlock.result, kOk);
        ASSERT_FALSE(trickplay::pcrBasesOn(keyBlock.bytes, kVideoPid).empty()) << "the key frame's first PCR";

        ASSERT_EQ(filter().setReadSpeed(ts::kSpeedPause), kOk);
        const size_t sleepMark = fake::sleeps().size();
        const std::vector<Read> reads = trickplay::readUntil(driver(), {kPaused}, 50);
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(trickplay::runStarts(trickplay::runsOf(reads)), std::vector<int64_t>{keyBlock.end()});
        // The pause forgot the frame's first PCR: the frame ends at the second one after it.
        EXPECT_EQ(videoPcrs(reads).size(), 2u);
        EXPECT_FALSE(trickplay::pcrBasesOn(reads[reads.size() - 2].bytes, kVideoPid).empty());
        EXPECT_EQ(sleepsSince(sleepMark), std::vector<uint32_t>{kPauseSleepMs});
        EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
        ASSERT_NO_FATAL_FAILURE(expectStill(forward == 1, forward == 0));
    }
}

}  // namespace

namespace {

class JumpDuringTrickPlay : public TrickPlay
{
};

TEST_F(JumpDuringTrickPlay, AJumpSupersedesABackwardStepUnderWay)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    ASSERT_NO_FATAL_FAILURE(open(recipe));
    trickplay::watchSteps(driver());
    ASSERT_EQ(filter().jumpByTime("2"), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).result, kOk);
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedStepBackward), kOk);
    ASSERT_EQ(trickplay::readOnce(driver()).result, kOk) << "the step's move and its first block";
    // Set-up: the step's callback is due; only the callback would show it,
    // and the jump is to take it away.
    ASSERT_EQ(testView(filter()).playMode().stepNotifyDue, 1);

    ASSERT_EQ(filter().jumpByTime("1"), kOk);
    trickplay::BlockRun frame;
    ASSERT_NO_FATAL_FAILURE(readOneFrameThenThePause(frame));
    EXPECT_TRUE(trickplay::g_stepCalls.empty()) << "the superseded step is not reported";
    EXPECT_EQ(trickplay::readOnce(driver()).result, kPaused);
    EXPECT_TRUE(trickplay::g_stepCalls.empty());
}

// Backward play that reached the beginning leaves the filter paused there; a
// jump from there shows the one frame at the jump's PAT, as a jump made while
// paused anywhere does, and no key position found before it.
TEST_F(JumpDuringTrickPlay, AJumpAfterBackwardPlayReachedTheBeginningShowsTheFrameAtItsPat)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    recipe.psiInterval = 100;
    ASSERT_NO_FATAL_FAILURE(open(recipe));
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedPause), kOk);
    ASSERT_EQ(filter().jumpByTime("2"), kOk);
    trickplay::BlockRun whilePaused;
    ASSERT_NO_FATAL_FAILURE(readOneFrameThenThePause(whilePaused));
    const int64_t dlJumpPat = whilePaused.start;

    ASSERT_NO_FATAL_FAILURE(open(recipe));
    ASSERT_EQ(filter().jumpByTime("3"), kOk);
    ASSERT_EQ(trickplay::nextBlock(driver()).result, kOk);
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedBackward16x), kOk);
    ASSERT_EQ(trickplay::readUntil(driver(), {kBeginOfFile, kPaused}, 5000).back().result, kBeginOfFile);

    ASSERT_EQ(filter().jumpByTime("2"), kOk);
    trickplay::BlockRun frame;
    ASSERT_NO_FATAL_FAILURE(readOneFrameThenThePause(frame));
    EXPECT_EQ(frame.start, dlJumpPat) << "the frame at the jump's PAT";
    EXPECT_TRUE(
        std::count(m_programme.index.patOffsets.begin(), m_programme.index.patOffsets.end(), size_t(dlJumpPat)) == 1);
}

TEST_F(JumpDuringTrickPlay, AJumpDuringFastForwardOutputsAWholeFrameAtTheTarget)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 1000;
    ASSERT_NO_FATAL_FAILURE(open(recipe));
    ASSERT_EQ(filter().setReadSpeed(ts::kSpeedFastForward16x), kOk);
    std::vector<Read> played;
    for (int block = 0; block < 7; ++block)
        played.push_back(trickplay::nextBlock(driver()));
    const std::vector<trickplay::BlockRun> before = trickplay::runsOf(played);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(trickplay::pcrBasesOn(before.back().bytes, kVideoPid).size(), 1u) << "a frame is going out";

    ASSERT_EQ(filter().jumpByTime("3"), kOk);
    const std::vector<trickplay::BlockRun> runs = trickplay::runsOf(trickplay::readUntil(driver(), {kPaused}, 2000));
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(trickplay::pcrBasesOn(runs[0].bytes, kVideoPid).size(), 2u) << "the first frame after the jump is whole";
}

}  // namespace
