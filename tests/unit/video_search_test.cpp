// The searches behind the backward frame step: the video PID learned on
// demand, the previous frame start, and the GOP start with the step end, on
// streams laid out packet by packet so that every offset is known.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "trick_play_support.h"

using namespace ts;
using tsfix::filePointer;
using tsfix::logCount;

namespace {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
const std::string kPath = "memory/gop.ts";

constexpr int64_t at(int64_t slot)
{
    return slot * kPacketSize;
}

// One packet per character:
//   P  PAT naming the PMT        M  PMT naming the H.264 video
//   A  PMT naming audio only     F  video frame start (payload_unit_start_indicator)
//   C  video packet with a PCR   .  video packet without one     n  null packet
// The PCRs run 40 ms apart, so every layout opens with a begin and an end time.
tsw::Bytes layout(const std::string& slots)
{
    tsw::PmtRecipe audioOnly;
    audioOnly.pcrPid = kVideoPid;
    audioOnly.streams = {tsw::PmtStream{0x03, kAudioPid, {}}};
    const tsw::Bytes pat = tsw::patSection(tsw::PatRecipe{});
    const tsw::Bytes pmt = tsw::pmtSection(tsw::PmtRecipe{});
    const tsw::Bytes audioPmt = tsw::pmtSection(audioOnly);

    tsw::Bytes out;
    uint8_t patCounter = 0;
    uint8_t pmtCounter = 0;
    uint8_t videoCounter = 0;
    uint64_t pcrBase = 90000;
    auto nextVideoCounter = [&videoCounter] {
        return uint8_t(videoCounter++ & 0x0F);
    };
    for (const char kind : slots) {
        switch (kind) {
        case 'P':
            tsw::append(out, tsw::sectionPackets(tsw::kPatPid, pat, patCounter));
            break;
        case 'M':
            tsw::append(out, tsw::sectionPackets(kPmtPid, pmt, pmtCounter));
            break;
        case 'A':
            tsw::append(out, tsw::sectionPackets(kPmtPid, audioPmt, pmtCounter));
            break;
        case 'F': {
            tsw::PesStart start;
            start.pid = kVideoPid;
            start.continuityCounter = nextVideoCounter();
            start.pts = pcrBase + 9000;
            tsw::append(out, tsw::pesStartPacket(start));
            break;
        }
        case 'C':
            tsw::append(out, tsw::pesContinuationPacket(kVideoPid, nextVideoCounter(), tsw::Pcr{pcrBase, 0}));
            pcrBase += 40 * tsw::kTicksPerMs;
            break;
        case '.':
            tsw::append(out, tsw::pesContinuationPacket(kVideoPid, nextVideoCounter()));
            break;
        case 'n':
            tsw::append(out, tsw::nullPacket());
            break;
        default:
            ADD_FAILURE() << "unknown slot kind " << kind;
        }
    }
    return out;
}

class VideoSearch : public tsfix::PlatformTest
{
protected:
    void open(const std::string& slots)
    {
        ASSERT_EQ(trickplay::openServed(m_driver, kPath, layout(slots)), kOk);
        ASSERT_EQ(testView(filter()).state().videoPid, 0u) << "the open itself learns no video PID";
    }

    CTsSrcFilter& filter() { return tsfix::filterOf(m_driver); }

    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), tsfix::kTestPort, trickplay::kTrickPlayName};
};

TEST_F(VideoSearch, VideoPidIsLearnedFromTheFirstPatAndThePointerGoesBack)
{
    // The PMT only in the third block after the PAT.
    ASSERT_NO_FATAL_FAILURE(open("PC........M..F...C"));
    EXPECT_EQ(readerOf(filter()).searchVideoPid(at(14)), kOk);
    EXPECT_EQ(testView(filter()).state().pmtPid, kPmtPid);
    EXPECT_EQ(testView(filter()).state().videoPid, kVideoPid);
    EXPECT_EQ(filePointer(filter()), at(14));
}

TEST_F(VideoSearch, FirstFrameStartOfTheNearestBlockIsFound)
{
    // The block before slot 10 holds frame starts in its second and fifth packets.
    ASSERT_NO_FATAL_FAILURE(open("PMC...F..F.C....C"));
    int64_t dlPos = at(10);
    ASSERT_EQ(readerOf(filter()).backSearchVideoFrame(dlPos), kOk);
    EXPECT_EQ(testView(filter()).state().videoPid, kVideoPid) << "learned on the way";
    EXPECT_EQ(dlPos, at(6));
    EXPECT_EQ(filePointer(filter()), at(6));
}

TEST_F(VideoSearch, WithoutVideoInThePmtEverySearchGivesUp)
{
    ASSERT_NO_FATAL_FAILURE(open("PAC..F....C"));
    int64_t dlPos = at(8);
    EXPECT_EQ(readerOf(filter()).backSearchVideoFrame(dlPos), kErrSearchOrClockFailed);
    EXPECT_EQ(dlPos, at(8));
    EXPECT_EQ(
        logCount(kErrSearchOrClockFailed, "[CTsSrcFilter::backSearchVideoFrame] [PortID: 7] search video pid failed."),
        1u);
    EXPECT_EQ(logCount(kEndOfFile, "[CTsSrcFilter::searchVideoPid] Failed to synchronize and read data!"), 1u);

    int64_t dlStepEnd = 12345;
    EXPECT_EQ(readerOf(filter()).backSeekGopPos(dlPos, dlStepEnd), kErrSearchOrClockFailed);
    EXPECT_EQ(dlPos, at(8));
    EXPECT_EQ(filePointer(filter()), at(8));
    EXPECT_EQ(dlStepEnd, 12345);
    EXPECT_EQ(testView(filter()).state().videoPid, 0u);
}

TEST_F(VideoSearch, VideoPidSearchGivesUpAtTheSearchLimit)
{
    // A PAT and an audio-only PMT, then audio for more than the limit.
    constexpr int64_t kSize = kSearchLimit + 100 * kBlockSize;
    tsw::PmtRecipe audioOnly;
    audioOnly.pcrPid = kAudioPid;
    audioOnly.streams = {tsw::PmtStream{0x03, kAudioPid, {}}};
    tsw::Bytes head;
    uint8_t counter = 0;
    tsw::append(head, tsw::sectionPackets(tsw::kPatPid, tsw::patSection(tsw::PatRecipe{}), counter));
    tsw::append(head, tsw::sectionPackets(kPmtPid, tsw::pmtSection(audioOnly), counter));
    tsw::PacketRecipe audio;
    audio.pid = kAudioPid;
    const tsw::Packet audioPacket = tsw::makePacket(audio);
    fake::addGeneratedFile(kPath, kSize, [head, audioPacket](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
        // Packet by packet: the head's packets, then the audio packet over and over.
        while (ulCount > 0) {
            const size_t inPacket = size_t(dlOffset % kPacketSize);
            const size_t take = std::min<size_t>(ulCount, kPacketSize - inPacket);
            const uint8_t* pSource =
                dlOffset < int64_t(head.size()) ? head.data() + (dlOffset - int64_t(inPacket)) : audioPacket.data();
            std::copy(pSource + inPacket, pSource + inPacket + take, pOut);
            pOut += take;
            dlOffset += int64_t(take);
            ulCount -= uint32_t(take);
        }
    });
    ASSERT_NO_FATAL_FAILURE(tsfix::attachFile(filter(), kPath));

    EXPECT_EQ(readerOf(filter()).searchVideoPid(0), kErrSearchOrClockFailed);
    EXPECT_EQ(logCount(kErrSearchOrClockFailed,
                       "[CTsSrcFilter::searchVideoPid] Cann't find video pid in file, the file is "
                       "destroyed or isn't standard ts file!"),
              1u);
    // One block past the limit has been examined.
    EXPECT_EQ(filePointer(filter()), kSearchLimit + kBlockSize);
}

TEST_F(VideoSearch, NothingIsSearchedWithoutAnOpenFile)
{
    int64_t dlPos = at(20);
    int64_t dlStepEnd = 12345;
    EXPECT_EQ(readerOf(filter()).searchVideoPid(dlPos), kErrNotOpen);
    EXPECT_EQ(readerOf(filter()).backSearchVideoFrame(dlPos), kErrNotOpen);
    EXPECT_EQ(readerOf(filter()).backSeekGopPos(dlPos, dlStepEnd), kErrNotOpen);
    EXPECT_EQ(dlPos, at(20));
    EXPECT_EQ(dlStepEnd, 12345);
    EXPECT_EQ(logCount(kErrNotOpen, "[CTsSrcFilter::backSearchVideoFrame] [PortID: 7] File hasn't been opened before "
                                    "search video frame backward."),
              1u);
    EXPECT_EQ(logCount(kErrNotOpen, "[CTsSrcFilter::backSeekGopPos] [PortID: 7] File hasn't been opened before search "
                                    "gop pos backward."),
              1u);
}

// backSeekGopPos from an entry slot: the result, where the position ends (the
// entry when it is restored) and the step end (-1: left as it was), with the
// line of backSeekGopPos that tells why.
struct GopCase
{
    const char* name;
    const char* slots;
    int64_t entrySlot;
    uint32_t result;
    int64_t positionSlot;
    int64_t stepEndSlot;
    uint32_t lineCode;
    const char* line;
};

const char* const kFrameLine = "Failed to get the position of the Ts packet whose payload is video frame first packet";
const char* const kBeginningLine = "file has read to the beginning backward!";
const char* const kPatLine = "Failed to get PAT backward";

const GopCase kGopCases[] = {
    // F1 30, F2 24, F3 13; the PAT before F3 is the one at 10, not the one at 20.
    {"ThreeFrameStartsThenThePatBeforeTheThird", "PMC.......PMCF......PMC.F.....F.C..C", 33, kOk, 10, 24, 0, nullptr},
    // F1 at 21; the next search ends at 20, so the frame start there is passed over.
    {"FrameStartRightBeforeTheOneFoundIsPassedOver", "PMCF......F.........FF....C.C", 26, kOk, 0, 10, 0, nullptr},
    {"FirstFrameStartInTheSecondPacket", "PFMC......C", 10, kBeginOfFile, 10, -1, kBeginOfFile, kBeginningLine},
    {"SecondFrameStartInTheSecondPacket", "PFMC....F.C", 10, kBeginOfFile, 10, -1, kBeginOfFile, kBeginningLine},
    // F1 at 376; the next block is the first packet of the file, itself a frame start.
    {"FrameStartInTheThirdPacketSearchesTheFirst", "FPFMC....C", 7, kBeginOfFile, 7, -1, kBeginOfFile, kBeginningLine},
    {"FrameStartInTheThirdPacketThenTheBeginning", "nPFMC....C", 7, kBeginOfFile, 7, -1, kBeginOfFile, kFrameLine},
    {"ThirdFrameSearchRunsIntoTheBeginning", "PMC....F...F.C.C", 13, kBeginOfFile, 13, 7, kBeginOfFile, kFrameLine},
    {"PatSearchRunsIntoTheBeginning", "F..PMC.F...F.C.C", 13, kBeginOfFile, 13, 7, kBeginOfFile, kPatLine},
};

class GopSearch : public VideoSearch, public ::testing::WithParamInterface<GopCase>
{
};

TEST_P(GopSearch, PositionStepEndAndResult)
{
    const GopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.slots));
    constexpr int64_t kUnchanged = -188;
    int64_t dlPos = at(c.entrySlot);
    int64_t dlStepEnd = kUnchanged;
    EXPECT_EQ(readerOf(filter()).backSeekGopPos(dlPos, dlStepEnd), c.result);
    EXPECT_EQ(dlPos, at(c.positionSlot));
    EXPECT_EQ(filePointer(filter()), at(c.positionSlot));
    EXPECT_EQ(dlStepEnd, c.stepEndSlot < 0 ? kUnchanged : at(c.stepEndSlot));

    const std::vector<fake::LogLine> gopLines = [] {
        std::vector<fake::LogLine> lines;
        for (const fake::LogLine& line : fake::logLines())
            if (line.function == "CTsSrcFilter::backSeekGopPos")
                lines.push_back(line);
        return lines;
    }();
    if (c.line == nullptr) {
        EXPECT_TRUE(gopLines.empty()) << gopLines.front().message;
    } else {
        ASSERT_EQ(gopLines.size(), 1u);
        EXPECT_EQ(gopLines[0].level, 2);
        EXPECT_EQ(gopLines[0].code, c.lineCode);
        EXPECT_NE(gopLines[0].message.find(c.line), std::string::npos) << gopLines[0].message;
        EXPECT_NE(gopLines[0].message.find(kPath), std::string::npos) << gopLines[0].message;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GopSearch, ::testing::ValuesIn(kGopCases),
                         [](const ::testing::TestParamInfo<GopCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST_F(VideoSearch, FailingThirdFrameSearchRestoresThePositionButNotTheStepEnd)
{
    ASSERT_NO_FATAL_FAILURE(open("PMC.......PMCF......PMC.F.....F.C..C"));
    ASSERT_EQ(readerOf(filter()).searchVideoPid(at(33)), kOk);
    // One clean block each for the first two searches; the third fails on its first.
    fake::failNth(fake::Call::Read, 3);
    int64_t dlPos = at(33);
    int64_t dlStepEnd = -1;
    EXPECT_EQ(readerOf(filter()).backSeekGopPos(dlPos, dlStepEnd), kErrReadFailed);
    EXPECT_EQ(dlPos, at(33));
    EXPECT_EQ(filePointer(filter()), at(33));
    EXPECT_EQ(dlStepEnd, at(24));
    EXPECT_EQ(logCount(kErrReadFailed, kFrameLine), 1u);
}

}  // namespace
