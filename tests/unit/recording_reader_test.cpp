// The reading side on its own: a reader with a lock of its own opens a file
// the test platform serves, learns its span and clock, probes for PCRs the
// way a jump's bisection does, lands jumps on PATs, and forgets the file on
// close.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "ts_recording_reader.h"

using namespace ts;
using tsfix::patPacket;
using tsfix::payloadPacket;
using tsfix::pcrPacket;

namespace {

const std::string kPath = "memory/reader.ts";
constexpr int64_t kOriginMs = 3600000;  // the first PCR: one hour
constexpr uint64_t kOriginTicks = uint64_t(kOriginMs) * 90;

// Ten seconds, one a group: a PAT, the second's PCR, eight payload packets.
tsw::Bytes tenSeconds()
{
    std::vector<tsw::Packet> packets;
    for (uint64_t second = 0; second < 10; ++second) {
        packets.push_back(patPacket());
        packets.push_back(pcrPacket(kOriginTicks + second * 90000));
        for (int i = 0; i < 8; ++i)
            packets.push_back(payloadPacket(0x0100));
    }
    return tsfix::bytesOf(packets);
}

int64_t at(int64_t packet)
{
    return packet * kPacketSize;
}

class RecordingReaderTest : public tsfix::PlatformTest
{
protected:
    void open(const tsw::Bytes& bytes)
    {
        fake::addMemoryFile(kPath, bytes);
        m_reader.setPath(kPath);
        ASSERT_EQ(m_reader.openFile("test"), kOk);
        ASSERT_EQ(m_reader.learnRecording("test"), kOk);
    }

    CTsMutex m_lock;
    RecordingReader m_reader{tsfix::kTestPort, m_lock};
};

TEST_F(RecordingReaderTest, OpenLearnsTheSpanAndTheClockAndCloseForgetsItAll)
{
    std::vector<tsw::Packet> packets = {payloadPacket(0x0100), patPacket(), pcrPacket(kOriginTicks)};
    for (int i = 0; i < 10; ++i)
        packets.push_back(payloadPacket(0x0100));
    packets.push_back(pcrPacket(kOriginTicks + 90 * 4000));
    packets.push_back(payloadPacket(0x0100));
    open(tsfix::bytesOf(packets));

    const RecordingReader::FileState& file = m_reader.file();
    EXPECT_TRUE(m_reader.isOpen());
    EXPECT_EQ(file.m_dlPcrBase, kOriginMs) << "the first PCR is the clock's origin";
    EXPECT_EQ(file.m_dlBeginTime, 0);
    EXPECT_EQ(file.m_dlEndTime, 4000);
    EXPECT_EQ(file.m_dlFileLength, at(15));
    EXPECT_EQ(file.m_dlBeginPos, at(1)) << "the first PAT";
    EXPECT_EQ(file.m_dlCurPos, at(1));
    EXPECT_EQ(file.m_dlCurTime, 0);
    uint32_t ulLen = 0;
    uint8_t block[kBlockSize];
    int64_t dlPos = file.m_dlCurPos;
    ASSERT_EQ(m_reader.syncRead(dlPos, block, ulLen), kOk);
    EXPECT_EQ(tsw::Bytes(block, block + ulLen), tsfix::slice(tsfix::bytesOf(packets), at(1), kBlockSize))
        << "the file pointer stands at the first PAT";
    m_reader.parsePid(block, int32_t(ulLen));
    ASSERT_EQ(file.m_ulPmtPid, 0x1000u);

    m_reader.close();
    EXPECT_FALSE(m_reader.isOpen());
    EXPECT_EQ(fake::openHandles(), 0);
    EXPECT_STREQ(m_reader.path(), "");
    const RecordingReader::FileState fresh;
    EXPECT_EQ(file.m_dlPcrBase, fresh.m_dlPcrBase);
    EXPECT_EQ(file.m_dlEndTime, fresh.m_dlEndTime);
    EXPECT_EQ(file.m_dlFileLength, fresh.m_dlFileLength);
    EXPECT_EQ(file.m_dlBeginPos, fresh.m_dlBeginPos);
    EXPECT_EQ(file.m_ulPmtPid, fresh.m_ulPmtPid);
    EXPECT_EQ(file.m_dlCurPos, fresh.m_dlCurPos);
    EXPECT_EQ(file.m_dlLastFrameTime, fresh.m_dlLastFrameTime);
}

TEST_F(RecordingReaderTest, FirstPcrAtOrAfterAPositionIsTheProbeOfTheBisection)
{
    const tsw::Bytes bytes = tenSeconds();
    open(bytes);
    struct Case
    {
        const char* name;
        int64_t from;
        uint32_t result;
        int64_t pcrPos;  // where the position stands afterwards
        int64_t time;
    };
    const Case cases[] = {
        {"the start, a PAT before the first PCR", 0, kOk, at(1), 0},
        {"on a PCR packet", at(51), kOk, at(51), 5000},
        {"just after one, the next second's", at(52), kOk, at(61), 6000},
        {"the last PCR", at(88), kOk, at(91), 9000},
        {"after the last PCR: the end of the file as opened", at(92), kEndOfFile, at(100), -1},
        // Off the packet grid the block after the position is dropped whole
        // and the search resynchronises behind it.
        {"one byte into a PCR packet", at(51) + 1, kOk, at(61), 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t dlPos = c.from;
        int64_t dlTime = -1;
        ASSERT_EQ(m_reader.seekTo(dlPos, "test"), kOk);
        EXPECT_EQ(m_reader.firstPcrAtOrAfter(dlPos, dlTime), c.result);
        EXPECT_EQ(dlPos, c.pcrPos);
        EXPECT_EQ(dlTime, c.time);
    }
}

TEST_F(RecordingReaderTest, AJumpLandsOnThePatAfterThePcrFoundNearTheTarget)
{
    open(tenSeconds());
    struct Case
    {
        int64_t jumpMs;
        int64_t landing;
        int64_t time;
    };
    const Case cases[] = {
        {0, at(0), 0},         // the begin time: the first PAT
        {5000, at(60), 6000},  // the first probe hits 5 s; delivery resumes at the next PAT
        {2000, at(30), 3000},  // probes off the packet grid resynchronise first
        {7000, at(80), 8000},  // a probe past the target narrows from above
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jumpMs);
        ASSERT_EQ(m_reader.jumpTo(c.jumpMs), kOk);
        EXPECT_EQ(m_reader.file().m_dlCurPos, c.landing);
        EXPECT_EQ(m_reader.file().m_dlCurTime, c.time);
    }
}

}  // namespace
