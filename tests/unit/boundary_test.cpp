// The filter where a rule turns on a single value: a step that meets a PCR
// repeated, and a search that reads past damage up to its limit. Driven as a
// host drives it, on the test platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fake_platform.h"
#include "playback_fixture.h"
#include "session_script.h"

namespace {

using tsplay::kVideoPid;

// The PCR on a PID of its own, so that no PCR comes in a video packet: frames
// end at whatever PCR changes.
constexpr uint16_t kPcrPid = 0x0101;

class Boundary : public tsplay::OpenFilterTest
{
};

std::vector<int64_t> playTimesOf(const std::vector<uint64_t>& pcrBases)
{
    std::vector<int64_t> times;
    for (const uint64_t base : pcrBases)
        times.push_back(int64_t(base / tsw::kTicksPerMs) - tsplay::kOriginMs);
    return times;
}

// The block after the last frame repeats its PCR: a step that went out with it
// would show no new frame. The step goes on to the block whose PCR differs.
TEST_F(Boundary, StepWithoutVideoPcrsGoesPastARepeatedPcr)
{
    tsplay::Stream stream;
    stream.pat().pmt().pcr(0, kPcrPid);
    for (const int64_t dlPlayMs : {40, 40, 80, 120})
        stream.filler(2).pcr(dlPlayMs, kPcrPid);
    stream.filler(10);
    ASSERT_NO_FATAL_FAILURE(open(stream.bytes()));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(tsplay::readPaced(m_driver), ts::kOk) << logText();
    ASSERT_EQ(playTimesOf(m_driver.delivered().pcrBases), (std::vector<int64_t>{0, 40}));

    m_driver.clearDelivered();
    ASSERT_EQ(m_driver.step(false), ts::kOk);
    const tsdriver::ReadOutcome outcome = m_driver.readUntilCode({ts::kPaused}, 20);
    ASSERT_FALSE(outcome.budgetSpent) << logText();
    EXPECT_EQ(playTimesOf(m_driver.delivered().pcrBases), (std::vector<int64_t>{40, 80}));
}

// A programme whose middle is lost to zeros: its packets before and after
// the damage, a PAT every 50 and a PCR every 10, 1 ms apart.
class DamagedMiddle
{
public:
    static constexpr uint64_t kPackets = 500000000 / tsw::kPacketSize;
    static constexpr uint64_t kIntactPackets = 2000;  // at either end

    DamagedMiddle()
    {
        uint8_t counter = 0;
        m_pat = tsw::sectionPackets(tsw::kPatPid, tsw::patSection(tsw::PatRecipe{}), counter).front();
        counter = 0;
        m_pmt = tsw::sectionPackets(tsplay::kPmtPid, tsw::pmtSection(tsw::PmtRecipe{}), counter).front();
    }

    // The test platform reads the file through this object while it lives.
    void serve(const std::string& strPath) const
    {
        fake::addGeneratedFile(strPath, int64_t(kPackets * tsw::kPacketSize),
                               [this](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
                                   fill(dlOffset, pOut, ulCount);
                               });
    }

private:
    tsw::Packet packetAt(uint64_t index) const
    {
        if (index >= kIntactPackets && index < kPackets - kIntactPackets)
            return tsw::Packet{};
        if (index % 50 == 0)
            return m_pat;
        if (index % 50 == 1)
            return m_pmt;
        const uint8_t counter = uint8_t(index & 0x0F);
        if (index % 10 == 2)
            return tsw::pesContinuationPacket(kVideoPid, counter, tsw::Pcr{90000 + index / 10 * tsw::kTicksPerMs, 0});
        return tsw::pesContinuationPacket(kVideoPid, counter);
    }

    void fill(int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) const
    {
        while (ulCount > 0) {
            const size_t within = size_t(uint64_t(dlOffset) % tsw::kPacketSize);
            const uint32_t ulPart = uint32_t(std::min<size_t>(ulCount, tsw::kPacketSize - within));
            const tsw::Packet packet = packetAt(uint64_t(dlOffset) / tsw::kPacketSize);
            std::memcpy(pOut, packet.data() + within, ulPart);
            pOut += ulPart;
            dlOffset += ulPart;
            ulCount -= ulPart;
        }
    }

    tsw::Packet m_pat;
    tsw::Packet m_pmt;
};

// A jump to the middle probes the damage first: its PCR search reads past
// zeros without sync, and those count towards the search's limit, so it gives
// up with more than the limit of zeros still ahead instead of reading on to
// the intact end.
TEST_F(Boundary, ZerosReadPastBySearchCountTowardsItsLimit)
{
    static_assert((DamagedMiddle::kPackets / 2 - DamagedMiddle::kIntactPackets) * tsw::kPacketSize >
                      uint64_t(ts::kSearchLimit) + 10 * ts::kBlockSize,
                  "the damage after the middle is longer than the search limit");
    const DamagedMiddle recording;
    recording.serve(kPath);
    ASSERT_EQ(m_driver.open(kPath), ts::kOk) << logText();
    const auto total = m_driver.totalSeconds();
    ASSERT_TRUE(total.has_value());
    fake::clearLog();

    tssession::Watchdog watchdog(std::chrono::seconds(120), "a jump across 500 MB of zeros");
    ASSERT_EQ(m_driver.jump(*total / 2), ts::kOk);
    EXPECT_EQ(m_driver.read(), ts::kErrSearchOrClockFailed);
    EXPECT_EQ(tsfix::logCount(ts::kErrSearchOrClockFailed, "[CTsSrcFilter::searchPcr] Cann't find PCR in file"), 1u)
        << logText();
    EXPECT_EQ(m_driver.delivered().blocks, 0u);
}

}  // namespace
