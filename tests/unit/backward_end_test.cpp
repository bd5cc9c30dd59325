// Backward play chosen at the end of a recording whose last PAT comes after its
// last video PCR: the frame output from the key position before the end runs
// into the end before a second video PCR completes it. The end completes that
// frame and backward play goes on to the beginning; what every other mode does
// at the end stays as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivered_runs.h"
#include "playback_fixture.h"

using namespace ts;

namespace {

constexpr int32_t kFrameGroups = 10;

// A PAT every 12 packets, each followed by two video PCRs 40 ms apart, but the
// last group with one PCR only; then a last PAT and PMT with no PCR after them.
tsw::Bytes patAfterTheLastVideoPcr()
{
    tsplay::Stream stream;
    for (int32_t k = 0; k + 1 < kFrameGroups; ++k)
        stream.pat().pmt().pcr(100 * k).filler(4).pcr(100 * k + 40).filler(4);
    stream.pat().pmt().pcr(100 * (kFrameGroups - 1)).filler(4);
    stream.pat().pmt().filler(4);
    return stream.bytes();
}

std::vector<int64_t> patOffsets(const tsw::Bytes& bytes)
{
    std::vector<int64_t> offsets;
    for (size_t off = 0; off + kPacketSize <= bytes.size(); off += kPacketSize)
        if (tshost::isPatAt(bytes, int64_t(off)))
            offsets.push_back(int64_t(off));
    return offsets;
}

class BackwardFromTheEnd : public tsfix::PlatformTest
{
protected:
    static constexpr const char* kPath = "memory/backward_end.ts";

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startAtTheEnd()); }

    // A fresh platform and filter with the recording fast-forwarded to its end:
    // the frame from the last video PCR's PAT runs into the end there.
    void startAtTheEnd()
    {
        m_channel.reset();
        fake::reset();
        m_channel.emplace(tsdriver::linkedExports(), tsfix::kTestPort, "backward-end", m_bytes);
        fake::addMemoryFile(kPath, m_bytes);
        ASSERT_EQ(driver().open(kPath), kOk);
        ASSERT_EQ(driver().speed(kSpeedFastForward16x), kOk);
        ASSERT_FALSE(tshost::readToTheEnd(driver(), 10000).budgetSpent);
        ASSERT_TRUE(driver().readEnd());
        m_channel->clear();
        fake::clearLog();
    }

    tsdriver::ChannelDriver& driver() { return m_channel->driver; }
    tshost::DeliveredRuns& located() { return m_channel->runs; }
    CTsSrcFilter& filter() { return static_cast<CTsSrcFilter&>(driver().source()); }

    const tsw::Bytes m_bytes = patAfterTheLastVideoPcr();
    std::optional<tshost::LocatedChannel> m_channel;
};

TEST_F(BackwardFromTheEnd, BackwardPlayWalksBackFrameByFrameToTheBeginning)
{
    const std::vector<int64_t> pats = patOffsets(m_bytes);
    ASSERT_EQ(pats.size(), size_t(kFrameGroups + 1));
    // One frame from each PAT that a video PCR follows, the last first.
    const std::vector<int64_t> expected(pats.rbegin() + 1, pats.rend());
    for (const uint32_t code : {kSpeedBackward1x, kSpeedBackward16x}) {
        SCOPED_TRACE("code " + std::to_string(code));
        ASSERT_NO_FATAL_FAILURE(startAtTheEnd());
        ASSERT_EQ(filter().setReadSpeed(code), kOk);
        const int64_t dlStarted = fake::now();
        const tsdriver::ReadOutcome stop = driver().readUntilStopped(10000);
        EXPECT_EQ(stop.code, kBeginOfFile);
        EXPECT_EQ(filter().isReadBegin(), 1);
        EXPECT_EQ(filter().isReadEnd(), 0);
        EXPECT_EQ(located().runStarts(), expected);
        EXPECT_EQ(located().unlocatedBlocks(), 0);
        // The frame from the last PCR's PAT met the end, and the same call
        // moved on: the host never saw the end.
        EXPECT_EQ(driver().delivered().count(kEndOfFile), 0u);
        EXPECT_EQ(driver().delivered().count(kPaused), 0u);
        EXPECT_EQ(tsfix::logCount(kEndOfFile, "file has read to end!"), 1u);
        EXPECT_EQ(driver().currentSeconds(), 0u);
        // Paced backwards from the last PCR, 900 ms of play time, at the selected speed.
        const double dWalkMs = 900.0 * 1000 / (code == kSpeedBackward1x ? 1000 : 16000);
        EXPECT_NEAR(double(fake::now() - dlStarted), dWalkMs, dWalkMs / 10 + 10);
        EXPECT_EQ(driver().read(), kPaused) << "paused at the beginning";
    }
}

// What follows the end for every other choice, as before: forward modes and
// steps meet the end again and stop there; backward steps move back.
TEST_F(BackwardFromTheEnd, OtherModesAtTheEndStayAsTheyWere)
{
    struct Case
    {
        uint32_t code;
        std::vector<uint32_t> results;  // of the first read calls that are no pacing wait
        int32_t readEnd;                // isReadEnd after them
    };
    const Case cases[] = {
        {kSpeedNormal, {kEndOfFile, kPaused}, 1},                      // play forwards
        {kSpeedFastForward16x, {kEndOfFile, kEndOfFile, kPaused}, 1},  // fast forward: no PAT ahead, then the end
        {kSpeedStepForward, {kEndOfFile, kPaused}, 1},                 // step forwards
        {kSpeedPause, {kPaused}, 1},                                   // pause
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        ASSERT_NO_FATAL_FAILURE(startAtTheEnd());
        ASSERT_EQ(filter().setReadSpeed(c.code), kOk);
        std::vector<uint32_t> results;
        while (results.size() < c.results.size()) {
            const uint32_t ulResult = driver().read();
            if (ulResult != kPacingWait)
                results.push_back(ulResult);
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(filter().isReadEnd(), c.readEnd);
        EXPECT_TRUE(located().runs().empty());
    }
}

// A pause chosen while backward play outputs the frame before the end lets
// that frame out unpaced; meeting the end then stops the filter there as it
// does in every mode but backward play.
TEST_F(BackwardFromTheEnd, PauseDuringTheLastFrameStopsAtTheEnd)
{
    ASSERT_EQ(filter().setReadSpeed(kSpeedBackward1x), kOk);
    ASSERT_EQ(driver()
                  .readUntil(
                      [](uint32_t ulResult) {
                          return ulResult == kOk;
                      },
                      100)
                  .code,
              kOk);
    ASSERT_EQ(filter().setReadSpeed(kSpeedPause), kOk);
    const tsdriver::ReadOutcome stop = driver().readUntil(
        [](uint32_t ulResult) {
            return ulResult != kOk;
        },
        100);
    EXPECT_EQ(stop.code, kEndOfFile);
    EXPECT_EQ(filter().isReadEnd(), 1);
    EXPECT_EQ(driver().read(), kPaused);
    ASSERT_EQ(located().runs().size(), 1u);
    EXPECT_EQ(located().runs()[0].end, int64_t(m_bytes.size()));
}

}  // namespace
