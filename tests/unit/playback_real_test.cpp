// Playback of real recordings made by ffmpeg: normal play from the open to the
// end, PCR by PCR in real time, and jumps across the whole file, checked
// against an independent reading of the file's packets.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "playback_fixture.h"

using namespace ts;
using tsfix::slice;

namespace {

// What the test knows of a file without the filter: every PAT and every PCR.
struct FileIndex
{
    // The offset is the first byte of the packet carrying the PCR, and the time is the raw PCR in
    // milliseconds, not yet counted from the origin.
    struct Pcr
    {
        int64_t offset;
        int64_t absoluteMs;
    };
    // Both lists stay in file order because the constructor walks forwards, and the binary
    // searches over the PATs depend on that.
    std::vector<int64_t> pats;
    std::vector<Pcr> pcrs;
    int64_t originMs = 0;  // the first PCR after the first PAT

    explicit FileIndex(const tsw::Bytes& bytes)
    {
        // Steps by whole packets from byte 0, so the recording must start on a packet boundary. A
        // partial packet at the end is left out.
        for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize) {
            const uint8_t* pPacket = bytes.data() + off;
            if ((uint32_t(pPacket[1] & 0x1F) << 8 | pPacket[2]) == tsw::kPatPid)
                pats.push_back(int64_t(off));
            if (const auto pcr = tsw::readPcr(pPacket))
                pcrs.push_back({int64_t(off), int64_t(pcr->base / tsw::kTicksPerMs)});
        }
        // PCRs ahead of the first PAT are passed over, since play starts at that PAT. With no PAT,
        // or no PCR after it, the origin stays 0.
        for (const Pcr& pcr : pcrs) {
            if (!pats.empty() && pcr.offset > pats.front()) {
                originMs = pcr.absoluteMs;
                break;
            }
        }
    }

    // Adding the period before the modulo keeps the result from going negative when the PCR wraps:
    // an origin 1000 ms before the wrap and a PCR 500 ms after it give 1500.
    int64_t playTime(const Pcr& pcr) const { return (pcr.absoluteMs - originMs + kPlayTimePeriod) % kPlayTimePeriod; }

    // The first PCR at or after the offset.
    std::optional<Pcr> pcrFrom(int64_t dlOffset) const
    {
        for (const Pcr& pcr : pcrs)
            if (pcr.offset >= dlOffset)
                return pcr;
        return std::nullopt;
    }

    // The PAT before the one at the offset, -1 when it is the first.
    int64_t patBefore(int64_t dlOffset) const
    {
        // lower_bound finds the first PAT at or after the offset, so the one before it lies
        // strictly earlier even when the offset is itself a PAT.
        const auto it = std::lower_bound(pats.begin(), pats.end(), dlOffset);
        return it == pats.begin() ? -1 : *std::prev(it);
    }
};

struct Recording
{
    const char* name;
    tsmedia::RecordingRecipe recipe;
};

void PrintTo(const Recording& recording, std::ostream* pOut)
{
    *pOut << recording.name;
}

class RealPlayback : public tsfix::PlatformTest, public ::testing::WithParamInterface<Recording>
{
protected:
    // The index and the filter must see the same file, so the bytes are read back from the path
    // that is then opened. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_FFMPEG_RECORDING(m_strPath, GetParam().recipe);
        m_bytes = tsw::readWholeFile(m_strPath);
        ASSERT_GT(m_bytes.size(), 100u * tsw::kPacketSize);
        m_index = std::make_unique<FileIndex>(m_bytes);
        ASSERT_FALSE(m_index->pats.empty());
        m_filter.setFilePath(m_strPath, 0);
        ASSERT_EQ(m_filter.openDestSource(), kOk);
    }

    // Must be declared before m_filter, which is bound to this driver's filter when the fixture is
    // constructed.
    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), tsfix::kTestPort, "real"};
    CTsSrcFilter& m_filter = tsfix::filterOf(m_driver);
    std::string m_strPath;
    tsw::Bytes m_bytes;
    std::unique_ptr<FileIndex> m_index;
};

TEST_P(RealPlayback, NormalPlayDeliversTheFilePcrByPcrInRealTime)
{
    EXPECT_EQ(testView(m_filter).state().beginPos, m_index->pats.front());
    EXPECT_EQ(testView(m_filter).state().beginTime, 0);
    std::string strTotal;
    ASSERT_EQ(m_filter.getTotalTime(strTotal), kOk);
    const std::optional<double> duration = tsmedia::ffprobeDuration(m_strPath);
    ASSERT_TRUE(duration.has_value());
    // Whole seconds of the PCR span; ffprobe counts the last frame's duration too.
    EXPECT_LE(std::atof(strTotal.c_str()), *duration);
    // Cutting to whole seconds can lose up to 999 ms. The remaining half second leaves room for
    // what ffprobe counts beyond the PCR span.
    EXPECT_GE(std::atof(strTotal.c_str()), *duration - 1.5);

    tsw::Bytes played;
    int64_t dlStart = -1;
    uint32_t ulResult = kOk;
    while ((ulResult = tsplay::readPaced(m_driver)) == kOk) {
        // Taken after the first successful read, so the elapsed time checked at the end runs from
        // the first block's delivery and leaves out any wait before it.
        if (dlStart == -1)
            dlStart = fake::now();
        const tsw::Bytes block = m_driver.lastBlock();
        // The read position already lies behind the delivered block, so the block's start is found
        // by going back its length.
        const int64_t dlBlockAt = testView(m_filter).state().curPos - int64_t(block.size());
        ASSERT_EQ(dlBlockAt, testView(m_filter).state().beginPos + int64_t(played.size()));
        const std::optional<FileIndex::Pcr> pcr = m_index->pcrFrom(dlBlockAt);
        const int64_t dlRemaining = int64_t(m_bytes.size()) - dlBlockAt;
        // The block is cut only if the first PCR packet from its start begins inside it and is
        // complete in the file. A PCR 752 bytes in gives 752 + 188 = 940 bytes, and one at the
        // very start gives 376.
        if (pcr && pcr->offset < dlBlockAt + kBlockSize && pcr->offset + kPacketSize <= int64_t(m_bytes.size())) {
            // Cut after the PCR packet; one in the first packet takes the next along.
            const int64_t dlWanted = pcr->offset == dlBlockAt ? 2 * kPacketSize : pcr->offset - dlBlockAt + kPacketSize;
            ASSERT_EQ(int64_t(block.size()), std::min(dlWanted, dlRemaining)) << "block at " << dlBlockAt;
            ASSERT_EQ(testView(m_filter).state().curTime, m_index->playTime(*pcr)) << "block at " << dlBlockAt;
        } else {
            ASSERT_EQ(int64_t(block.size()), std::min<int64_t>(kBlockSize, dlRemaining)) << "block at " << dlBlockAt;
        }
        tsw::append(played, block);
    }
    EXPECT_EQ(ulResult, kEndOfFile);
    // Bytes ahead of the first PAT are not part of the delivery, so the comparison starts there
    // and runs to the last byte, partial packet included.
    EXPECT_EQ(played, slice(m_bytes, m_index->pats.front(), int64_t(m_bytes.size()) - m_index->pats.front()));
    // The end is read once the last PCR delivered is due.
    EXPECT_EQ(fake::now() - dlStart, testView(m_filter).state().curTime - testView(m_filter).state().beginTime);
    EXPECT_EQ(m_filter.isReadEnd(), 1);
}

TEST_P(RealPlayback, JumpsResumeOnAPatNextToAPcrWithinTheTolerance)
{
    const int64_t dlSpan = testView(m_filter).state().endTime - testView(m_filter).state().beginTime;
    // One thousandth of the span, but at least 50 ms: a 10 s recording would give 10 and so uses
    // 50. The fraction takes over only above 50 s.
    const int64_t dlTolerance = std::max<int64_t>(dlSpan / 1000, 50);
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);

    for (int64_t dlSeconds = 0; dlSeconds * 1000 <= dlSpan; dlSeconds += 2) {
        // The call only requests the jump; the paced read after it carries it out, so the position
        // is examined after that read.
        ASSERT_EQ(m_filter.jumpByTime(std::to_string(dlSeconds)), kOk);
        ASSERT_EQ(tsplay::readPaced(m_driver), kOk) << dlSeconds << " s";
        const int64_t dlPat = testView(m_filter).state().curPos - m_driver.lastLength();
        ASSERT_TRUE(std::binary_search(m_index->pats.begin(), m_index->pats.end(), dlPat))
            << dlSeconds << " s: delivery resumed at " << dlPat << ", which is no PAT";
        EXPECT_EQ(m_driver.lastBlock(), slice(m_bytes, dlPat, m_driver.lastLength()));
        EXPECT_EQ(testView(m_filter).state().curTime, m_index->playTime(*m_index->pcrFrom(dlPat))) << dlSeconds << " s";

        // A jump to zero has one right answer, the first PAT, so the search for a PCR that
        // explains the position is skipped.
        if (dlSeconds == 0) {
            EXPECT_EQ(dlPat, m_index->pats.front());
            continue;
        }
        // A PCR within the tolerance whose next PAT is this one, or, when no PAT
        // follows that PCR, one that lies after it.
        const int64_t dlTarget = dlSeconds * 1000;
        const int64_t dlPrevPat = m_index->patBefore(dlPat);
        bool bExplained = false;
        for (const FileIndex::Pcr& pcr : m_index->pcrs) {
            if (std::llabs(m_index->playTime(pcr) - dlTarget) > dlTolerance)
                continue;
            const bool bPatFollows = pcr.offset <= m_index->pats.back();
            // With PATs at 1880 and 5640, a PCR at 3760 leads to 5640. One at 1880 does not,
            // because its own packet is already a PAT; one at 5640 does.
            bExplained |= bPatFollows ? dlPrevPat < pcr.offset && pcr.offset <= dlPat : dlPat < pcr.offset;
        }
        EXPECT_TRUE(bExplained) << dlSeconds << " s: no PCR within " << dlTolerance << " ms leads to the PAT at "
                                << dlPat;

        // Reading goes on from there.
        tsw::Bytes played = m_driver.lastBlock();
        // Late jumps may reach the end within these five blocks, which ends the loop without
        // failing the test.
        for (int32_t lBlock = 0; lBlock < 5; ++lBlock) {
            const uint32_t ulResult = tsplay::readPaced(m_driver);
            if (ulResult == kEndOfFile)
                break;
            ASSERT_EQ(ulResult, kOk);
            tsw::append(played, m_driver.lastBlock());
        }
        EXPECT_EQ(played, slice(m_bytes, dlPat, int64_t(played.size())));
        std::string strSeconds;
        ASSERT_EQ(m_filter.getCurPlayTime(strSeconds), kOk);
        EXPECT_EQ(strSeconds, std::to_string(testView(m_filter).state().curTime / 1000));
    }
}

tsmedia::RecordingRecipe withAudio()
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 10.0;
    return recipe;
}

tsmedia::RecordingRecipe videoOnlyShortGop()
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 7.0;
    recipe.gop = 12;
    recipe.audio = false;
    recipe.videoKbps = 800;
    return recipe;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RealPlayback,
                         ::testing::Values(Recording{"VideoAndAudio", withAudio()},
                                           Recording{"VideoOnlyShortGop", videoOnlyShortGop()}),
                         [](const ::testing::TestParamInfo<Recording>& caseInfo) {
                             // GoogleTest builds the test's name from this, so each recording
                             // needs a unique name of letters and digits.
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
