// A recording that the recorder is still writing, on the test platform's
// virtual clock: the writer appends at the stream's PCR rate in chunks that
// end anywhere in a packet, and the channel plays behind it, catching up with
// it again and again.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "channel_driver.h"
#include "filter_fixture.h"
#include "ts_constants.h"
#include "ts_writer.h"
#include "virtual_time_writer.h"

using namespace ts;

namespace {

constexpr const char* kPath = "memory/growing.ts";
constexpr int64_t kHostWaitMs = 100;  // how long the host waits at the edge before it plays on
constexpr uint64_t kMaxCalls = 2000000;

// 4,000 packets, a PCR every 10 packets 40 ms apart: 16 s of play time.
tsw::Bytes sixteenSeconds()
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 4000;
    return tsw::buildProgramme(recipe).bytes;
}

// Where two byte strings first differ, or their common length when one is the
// start of the other; their length when equal.
size_t firstDifference(const tsw::Bytes& a, const tsw::Bytes& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

class GrowingRecording : public tsfix::PlatformTest
{
protected:
    // The writer has written the first openLength bytes when the channel opens.
    void startWriting(size_t openLength)
    {
        m_writer.emplace(kPath, m_recording, tsgrow::appendSchedule(m_recording, openLength, tsgrow::oddChunkSizes()));
        m_driver.keepData(true);
        ASSERT_EQ(m_driver.open(kPath), kOk);
    }

    // One read call, after the writer has written what is due by now.
    uint32_t read()
    {
        m_writer->catchUp();
        return m_driver.read();
    }

    // Plays at the speed behind the writer: at each end the host waits, then
    // chooses the speed again, until the writer has finished and the end comes
    // with nothing more to play. The number of times play met the edge.
    int32_t playBehindTheWriter(uint32_t ulSpeed)
    {
        EXPECT_EQ(m_driver.speed(ulSpeed), kOk);
        int32_t lEdges = 0;
        for (uint64_t call = 0; call < kMaxCalls; ++call) {
            const uint32_t ulResult = read();
            if (ulResult == kOk || ulResult == kPacingWait)
                continue;
            EXPECT_EQ(ulResult, kEndOfFile) << "after " << m_driver.delivered().bytes << " bytes";
            if (ulResult != kEndOfFile || m_writer->done())
                return lEdges;
            ++lEdges;
            // The edge keeps the contract of an end: the channel pauses there,
            // even once more has been written.
            EXPECT_TRUE(m_driver.readEnd());
            fake::advance(kHostWaitMs);
            EXPECT_EQ(read(), kPaused);
            m_writer->catchUp();
            EXPECT_EQ(m_driver.speed(ulSpeed), kOk);
        }
        ADD_FAILURE() << "no end after " << kMaxCalls << " calls";
        return lEdges;
    }

    const tsw::Bytes m_recording = sixteenSeconds();
    std::optional<tsgrow::VirtualTimeWriter> m_writer;
    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), tsfix::kTestPort, "growing"};
};

// Every catch-up ends inside a packet somewhere: what goes out is still the
// recording, byte for byte, nothing lost and no piece of a packet.
TEST_F(GrowingRecording, DeliveryBehindTheWriterEqualsTheFinishedFile)
{
    for (const uint32_t ulSpeed : {kSpeedForward2x, kSpeedForward4x}) {
        SCOPED_TRACE("speed code " + std::to_string(ulSpeed));
        fake::reset();
        m_driver.clearDelivered();
        m_driver.deleteFilter();
        ASSERT_TRUE(m_driver.createFilter());
        // Opened at a packet boundary: a piece of a packet at the length the open
        // saw is taken for the end of a finished file and goes out as it is.
        ASSERT_NO_FATAL_FAILURE(startWriting(40 * tsw::kPacketSize));
        const int32_t lEdges = playBehindTheWriter(ulSpeed);
        EXPECT_GT(lEdges, 20) << "play caught up with the writer again and again";
        const tsw::Bytes& delivered = m_driver.delivered().data;
        EXPECT_EQ(delivered.size(), m_recording.size());
        EXPECT_EQ(firstDifference(delivered, m_recording), m_recording.size());
    }
}

// While the file grows its total time follows it, within a second of the
// writer, and a jump to the new end is accepted.
TEST_F(GrowingRecording, TotalTimeAndJumpRangeFollowTheWriter)
{
    ASSERT_NO_FATAL_FAILURE(startWriting(400 * tsw::kPacketSize + 3));  // 1.6 s written
    EXPECT_EQ(m_driver.totalSeconds(), std::optional<uint32_t>(1u));
    ASSERT_EQ(m_driver.speed(kSpeedNormal), kOk);
    // Six seconds on, the writer has written 7.6 s; the total may lag by a second.
    // Play at 1x stays 1.6 s behind the writer: it never meets the edge.
    while (fake::now() - m_writer->startMs() < 6000) {
        const uint32_t ulResult = read();
        ASSERT_TRUE(ulResult == kOk || ulResult == kPacingWait) << ulResult;
    }
    m_writer->catchUp();
    const std::optional<uint32_t> total = m_driver.totalSeconds();
    ASSERT_TRUE(total.has_value());
    EXPECT_GE(*total, 6u);
    EXPECT_LE(*total, 7u);
    EXPECT_EQ(m_driver.jump(*total), kOk) << "a jump to the new end";
    // Measured again at most once a second of those six.
    EXPECT_LE(fake::logLinesContaining("has grown to").size(), 7u);
}

// The end time of a grown file is looked for in what was written since the
// last look: a tail without a PCR, after a long stretch without one, is read
// once, and the next look starts after it.
TEST_F(GrowingRecording, TheLookAtAGrownFileReadsOnlyItsTail)
{
    // Ten seconds of stream, then 200,000 bytes of null packets, when the channel opens.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2500;
    tsw::Bytes file = tsw::buildProgramme(recipe).bytes;
    const size_t kStretchPackets = 1064;
    const size_t kTailPackets = 100;
    for (size_t i = 0; i < kStretchPackets + 2 * kTailPackets; ++i) {
        const tsw::Packet packet = tsw::nullPacket(uint8_t(i));
        file.insert(file.end(), packet.begin(), packet.end());
    }
    const tsw::Bytes recording = file;
    const int64_t dlOpenLength = int64_t(file.size() - 2 * kTailPackets * tsw::kPacketSize);
    tsgrow::VirtualTimeWriter writer(kPath, recording, {{0, size_t(dlOpenLength)}});
    ASSERT_EQ(m_driver.open(kPath), kOk);
    const std::optional<uint32_t> total = m_driver.totalSeconds();
    ASSERT_EQ(m_driver.speed(kSpeedNormal), kOk);

    // The reads of the one call that makes the look, at a pacing wait once a second has passed.
    const auto readsOfTheLook = [&](int64_t dlGrownTo) {
        fake::growFile(kPath, dlGrownTo);
        fake::advance(kLengthRefreshMs);
        const size_t grownLines = fake::logLinesContaining("has grown to").size();
        for (int call = 0; call < 1000; ++call) {
            const int32_t lBefore = fake::callCount(fake::Call::Read);
            const uint32_t ulResult = m_driver.read();
            if (ulResult == kPacingWait && fake::logLinesContaining("has grown to").size() > grownLines)
                return fake::callCount(fake::Call::Read) - lBefore;
            EXPECT_TRUE(ulResult == kOk || ulResult == kPacingWait) << ulResult;
        }
        ADD_FAILURE() << "no look at the grown file";
        return 0;
    };
    // The tail's blocks and those of the work buffer before the old end.
    const int32_t lTailReads = int32_t((kTailPackets * tsw::kPacketSize + kRegionSize) / kBlockSize) + 1;
    EXPECT_LE(readsOfTheLook(dlOpenLength + int64_t(kTailPackets * tsw::kPacketSize)), lTailReads);
    EXPECT_LE(readsOfTheLook(int64_t(recording.size())), lTailReads) << "the second look re-read the first tail";
    EXPECT_EQ(m_driver.totalSeconds(), total) << "no PCR was written: the span stays";
}

}  // namespace
