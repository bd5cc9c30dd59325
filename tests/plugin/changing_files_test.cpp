// Recordings that change while the shipped library has them open: truncated,
// still being written, deleted, replaced by a rename. Through dlopen and real
// files, on the real clock. Whatever happens to the file, every call must end
// with a documented code and every block must be bytes that the file holds,
// once a change has had a millisecond to show.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/posix/velt_read_ahead.h"
#include "../../ts_file_source/ts_constants.h"
#include "growing_writer.h"
#include "media_fixtures.h"
#include "read_results.h"
#include "shipped_plugin.h"
#include "ts_file_source.h"
#include "ts_writer.h"

namespace {

using tsw::Bytes;

constexpr uint32_t kPort = 31;
constexpr int32_t kMaxCalls = 50000;
// How far after the previous block a block without a PCR may start: past the
// spoilt blocks around a resynchronisation and the region it searched.
constexpr int64_t kResyncReach = ts::kRegionSize + 3 * ts::kBlockSize;

// The shipped library trusts a file length it has seen within a millisecond.
void truncateAndLetItShow(const std::string& strPath, int64_t dlLength)
{
    ASSERT_EQ(truncate(strPath.c_str(), off_t(dlLength)), 0);
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * velt_posix::kLengthTrustedNs));
}

// Errors only: the changes below make the plug-in log every failure it meets.
struct ErrorsOnlyLog
{
    ErrorsOnlyLog() { setenv("TS_FILE_SOURCE_LOG_LEVEL", "4", 0); }
};

// The log level is set before the library is loaded, which reads it.
class Library : private ErrorsOnlyLog, public tsplugin::ShippedPlugin
{
};

// A recording and where each of its PCRs lies: every PCR value occurs once, so
// a block that carries one is located by it.
struct Recording
{
    explicit Recording(Bytes content) : bytes(std::move(content))
    {
        for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize)
            if (const std::optional<tsw::Pcr> pcr = tsw::readPcr(bytes.data() + off))
                pcrAt.emplace(pcr->base, off);
    }
    Bytes bytes;
    std::map<uint64_t, size_t> pcrAt;
};

// 10,000 packets whose PCRs advance 4 ms every 10 packets: 4 s of play time, so
// that a whole file plays in about a second at 4x on the real clock.
Recording programme(uint64_t firstPcrBase)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 10000;
    recipe.pcrStepMs = 4;
    recipe.firstPcrBase = firstPcrBase;
    return Recording(tsw::buildProgramme(recipe).bytes);
}

void appendTo(const std::string& strPath, const Bytes& bytes, size_t from, size_t count)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data() + from), std::streamsize(count));
    ASSERT_TRUE(out.good());
}

// One channel of a host: the filter's two sides and what its reads delivered.
class Channel
{
public:
    Channel(Library& library, const std::string& strPath) : m_driver(library.exports(), kPort, "changing")
    {
        if (!m_driver.valid())
            throw std::runtime_error("no filter for the port");
        m_driver.observeBlocks([this](const uint8_t* pBlock, uint32_t length) {
            m_lastBlock.assign(pBlock, pBlock + length);
        });
        m_driver.source().setFilePath(strPath, 0);
    }
    ~Channel() { m_driver.source().releaseSource(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    CISourceFilter& source() { return m_driver.source(); }
    CIMediaOperate& control() { return m_driver.media(); }

    // Reads through the pacing waits; the first other result.
    uint32_t readBlock()
    {
        const tsdriver::ReadOutcome outcome = m_driver.readUntil(
            [](uint32_t ulResult) {
                EXPECT_EQ(tsresults::readResults().count(ulResult), 1u) << "readDataPacket returned " << ulResult;
                return ulResult != ts::kPacingWait;
            },
            kMaxCalls);
        if (!outcome.budgetSpent)
            return outcome.code;
        ADD_FAILURE() << "no block and no end within " << kMaxCalls << " calls";
        return ts::kErrGeneric;
    }

    // Where the block just delivered lies in the recording, or -1 when the
    // recording does not hold it: located by its PCR, else looked for in the
    // stretch after the previous block, where resynchronisation can take it.
    int64_t locate(const Recording& recording) const
    {
        const uint8_t* pBlock = m_lastBlock.data();
        const size_t length = m_lastBlock.size();
        const Bytes& bytes = recording.bytes;
        int64_t dlStart = -1;
        for (size_t off = 0; off + tsw::kPacketSize <= length && dlStart < 0; off += tsw::kPacketSize)
            if (const std::optional<tsw::Pcr> pcr = tsw::readPcr(pBlock + off)) {
                const auto it = recording.pcrAt.find(pcr->base);
                if (it == recording.pcrAt.end() || it->second < off)
                    return -1;
                dlStart = int64_t(it->second - off);
            }
        if (dlStart < 0) {
            const auto from = bytes.begin() + std::min<int64_t>(m_dlEnd, int64_t(bytes.size()));
            const auto to = bytes.begin() + std::min<int64_t>(m_dlEnd + kResyncReach, int64_t(bytes.size()));
            const auto it = std::search(from, to, pBlock, pBlock + length);
            return it == to ? -1 : int64_t(it - bytes.begin());
        }
        const bool bHolds =
            size_t(dlStart) + length <= bytes.size() && std::memcmp(bytes.data() + dlStart, pBlock, length) == 0;
        return bHolds ? dlStart : -1;
    }

    // What play() saw: blocks that the recording does not hold are foreign, and
    // a block that does not start where the one before ended is a gap.
    struct Play
    {
        uint32_t lastResult = ts::kErrGeneric;
        int64_t blocks = 0;
        int64_t foreign = 0;
        int64_t gaps = 0;
        int64_t largestGap = 0;
    };
    // Plays on until the end, a failure, or a block that ends at dlStopAt or later.
    Play play(const Recording& recording, int64_t dlStopAt = INT64_MAX)
    {
        Play play;
        while (play.blocks < kMaxCalls && m_dlEnd < dlStopAt) {
            play.lastResult = readBlock();
            if (play.lastResult != ts::kOk)
                break;
            ++play.blocks;
            const int64_t dlPrevEnd = m_dlEnd;
            const int64_t dlStart = take(recording);
            if (dlStart < 0) {
                ++play.foreign;
                continue;
            }
            if (dlStart != dlPrevEnd) {
                ++play.gaps;
                play.largestGap = std::max(play.largestGap, dlStart - dlPrevEnd);
            }
        }
        return play;
    }

    // Locates the block just delivered and expects the next one after it; where
    // it starts, or -1.
    int64_t take(const Recording& recording)
    {
        const int64_t dlStart = locate(recording);
        if (dlStart >= 0)
            m_dlEnd = dlStart + int64_t(m_lastBlock.size());
        return dlStart;
    }

    // The end of the last block located; where the next one is expected.
    int64_t end() const { return m_dlEnd; }
    void expectNextAt(int64_t dlPos) { m_dlEnd = dlPos; }

    std::string totalTime()
    {
        std::string strText;
        EXPECT_EQ(control().getTotalTime(strText), ts::kOk);
        return strText;
    }

private:
    tsdriver::ChannelDriver m_driver;
    Bytes m_lastBlock;  // of the last read that delivered one
    int64_t m_dlEnd = 0;
};

bool startsWithPat(const Bytes& bytes, int64_t dlOffset)
{
    return dlOffset >= 0 && size_t(dlOffset) + tsw::kPacketSize <= bytes.size() &&
           bytes[size_t(dlOffset)] == tsw::kSyncByte && (bytes[size_t(dlOffset) + 1] & 0x1F) == 0 &&
           bytes[size_t(dlOffset) + 2] == 0;
}

int64_t firstPat(const Bytes& bytes)
{
    for (size_t off = 0; off + tsw::kPacketSize <= bytes.size(); off += tsw::kPacketSize)
        if (startsWithPat(bytes, int64_t(off)))
            return int64_t(off);
    return -1;
}

class ChangingFiles : public ::testing::Test
{
protected:
    // Opens the file and plays it at 4x until half of it has gone out.
    void openAndPlayHalf(Channel& channel, const Recording& recording)
    {
        ASSERT_EQ(channel.source().openDestSource(), ts::kOk);
        ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
        const Channel::Play play = channel.play(recording, int64_t(recording.bytes.size() / 2));
        ASSERT_EQ(play.lastResult, ts::kOk);
        ASSERT_EQ(play.foreign, 0);
        ASSERT_EQ(play.gaps, 0);
    }

    Library m_library;
    tsw::TempDir m_dir;
};

// Cut shortly after the play position and far after it, in the middle of a packet.
TEST_F(ChangingFiles, TruncatedAheadOfThePlayPositionPlaysToTheNewEnd)
{
    const Recording full = programme(90000);
    for (const int64_t dlAhead : {int64_t(5000), int64_t(400000)}) {
        SCOPED_TRACE("cut " + std::to_string(dlAhead) + " bytes ahead");
        const std::string strPath = m_dir.write("recording.ts", full.bytes);
        Channel channel(m_library, strPath);
        openAndPlayHalf(channel, full);

        const int64_t dlCut = channel.end() + dlAhead + 100;
        truncateAndLetItShow(strPath, dlCut);
        const Recording now(Bytes(full.bytes.begin(), full.bytes.begin() + std::ptrdiff_t(dlCut)));
        const Channel::Play play = channel.play(now);
        EXPECT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(play.foreign, 0) << "blocks that the file no longer holds";
        EXPECT_EQ(play.gaps, 0);
        EXPECT_EQ(channel.end(), dlCut) << "every byte up to the new end, the partial packet too";
        EXPECT_EQ(channel.control().isReadEnd(), 1);
    }
}

TEST_F(ChangingFiles, TruncatedBehindThePlayPositionDeliversNothingUntilReopened)
{
    const Recording full = programme(90000);
    const std::string strPath = m_dir.write("recording.ts", full.bytes);
    Channel channel(m_library, strPath);
    openAndPlayHalf(channel, full);

    const size_t cut = full.bytes.size() / 4 + 50;
    truncateAndLetItShow(strPath, int64_t(cut));
    const Recording now(Bytes(full.bytes.begin(), full.bytes.begin() + std::ptrdiff_t(cut)));
    // Forwards the next read finds the end.
    Channel::Play play = channel.play(now);
    EXPECT_EQ(play.blocks, 0) << play.foreign << " of them not in the file any more";
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(channel.control().isReadEnd(), 1);
    // The time span is the one measured at open, so jumps are accepted, but the
    // search starts in the middle of the old length, past the new end: the
    // jump fails and leaves the channel at the end.
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    ASSERT_EQ(channel.control().jumpByTime("1"), ts::kOk);
    EXPECT_EQ(channel.readBlock(), ts::kEndOfFile);
    EXPECT_EQ(channel.control().isReadEnd(), 1);
    // Backwards every move reads past the end and fails, each call at once.
    for (const uint32_t ulSpeedCode : {ts::kSpeedBackward1x, ts::kSpeedStepBackward}) {
        ASSERT_EQ(channel.control().setReadSpeed(ulSpeedCode), ts::kOk);
        EXPECT_EQ(channel.readBlock(), ts::kErrReadFailed) << "speed code " << ulSpeedCode;
    }
    // A jump to 0 goes to the first PAT, which the file still holds.
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    ASSERT_EQ(channel.control().jumpByTime("0"), ts::kOk);
    channel.expectNextAt(0);
    EXPECT_EQ(channel.readBlock(), ts::kOk);

    // Opened again, the file is what is left of it.
    channel.source().releaseSource();
    channel.source().setFilePath(strPath, 0);
    ASSERT_EQ(channel.source().openDestSource(), ts::kOk);
    EXPECT_EQ(channel.totalTime(), "0");
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    channel.expectNextAt(0);
    play = channel.play(now);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.foreign, 0);
    EXPECT_EQ(play.gaps, 0);
    EXPECT_EQ(channel.end(), int64_t(cut));
}

// A recording still being written: ffmpeg's output appended in chunks that
// end anywhere in a packet.
TEST_F(ChangingFiles, AppendedWhilePlayingPlaysOnIntoTheNewData)
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 4.0;
    std::string strRecording;
    ASSERT_FFMPEG_RECORDING(strRecording, recipe);
    const Recording full(tsw::readWholeFile(strRecording));
    ASSERT_GE(firstPat(full.bytes), 0);

    size_t written = full.bytes.size() * 2 / 5 + 77;
    const std::string strPath =
        m_dir.write("growing.ts", Bytes(full.bytes.begin(), full.bytes.begin() + std::ptrdiff_t(written)));
    Channel channel(m_library, strPath);
    ASSERT_EQ(channel.source().openDestSource(), ts::kOk);
    const std::string strTotalAtOpen = channel.totalTime();
    channel.expectNextAt(firstPat(full.bytes));

    // The writer keeps ahead: everything it wrote plays, back to back.
    appendTo(strPath, full.bytes, written, full.bytes.size() * 4 / 5 - written);
    written = full.bytes.size() * 4 / 5;
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    Channel::Play play = channel.play(full);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.foreign, 0);
    EXPECT_EQ(play.gaps, 0);
    EXPECT_GT(channel.end(), int64_t(written) - tsw::kPacketSize);
    EXPECT_LE(channel.end(), int64_t(written));
    // The total has followed the writer: it was measured again within a
    // second of play, and the span now reaches past the end seen at open.
    EXPECT_GT(std::stoul(channel.totalTime()), std::stoul(strTotalAtOpen));

    // Play catches up with the writer at every chunk: each time the end is
    // reported, and choosing the speed again plays on from the packet that was
    // incomplete at the end, once it is whole: nothing is lost.
    int32_t lCatchUps = 0;
    while (written < full.bytes.size()) {
        const size_t chunk = std::min<size_t>(4999, full.bytes.size() - written);
        appendTo(strPath, full.bytes, written, chunk);
        written += chunk;
        ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
        play = channel.play(full);
        ++lCatchUps;
        EXPECT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(play.foreign, 0);
        EXPECT_EQ(play.gaps, 0) << "lost at catch-up " << lCatchUps;
        EXPECT_LE(channel.end(), int64_t(written)) << "nothing beyond what was written";
    }
    EXPECT_GT(channel.end(), int64_t(full.bytes.size()) - tsw::kPacketSize);
}

// A recorder writing in real time, in chunks of odd sizes: play at 2x catches
// up with it again and again and, choosing the speed at each end, delivers the
// finished file back to back.
TEST_F(ChangingFiles, PlayBehindAWriterInRealTimeLosesNothing)
{
    const Recording full = programme(90000);
    const std::string strPath = m_dir.file("live.ts");
    tsgrow::RealTimeWriter writer(strPath, full.bytes,
                                  tsgrow::appendSchedule(full.bytes, 100 * tsw::kPacketSize, tsgrow::oddChunkSizes()));
    Channel channel(m_library, strPath);
    ASSERT_EQ(channel.source().openDestSource(), ts::kOk);
    channel.expectNextAt(firstPat(full.bytes));
    int32_t lCatchUps = 0;
    for (;;) {
        const bool bWriterDone = writer.done();
        ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward2x), ts::kOk);
        const Channel::Play play = channel.play(full);
        ASSERT_EQ(play.lastResult, ts::kEndOfFile);
        EXPECT_EQ(play.foreign, 0);
        EXPECT_EQ(play.gaps, 0) << "lost at catch-up " << lCatchUps;
        if (bWriterDone)
            break;
        ++lCatchUps;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(lCatchUps, 10);
    EXPECT_EQ(channel.end(), int64_t(full.bytes.size()));
}

TEST_F(ChangingFiles, DeletedWhileOpenPlaysOnFromTheOpenFile)
{
    const Recording full = programme(90000);
    const std::string strPath = m_dir.write("recording.ts", full.bytes);
    Channel channel(m_library, strPath);
    openAndPlayHalf(channel, full);
    ASSERT_EQ(unlink(strPath.c_str()), 0);

    Channel::Play play = channel.play(full);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.foreign, 0);
    EXPECT_EQ(play.gaps, 0);
    EXPECT_EQ(channel.end(), int64_t(full.bytes.size()));

    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    ASSERT_EQ(channel.control().jumpByTime("1"), ts::kOk);
    ASSERT_EQ(channel.readBlock(), ts::kOk);
    EXPECT_TRUE(startsWithPat(full.bytes, channel.take(full)));
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedBackward1x), ts::kOk);
    for (int32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(channel.readBlock(), ts::kOk);
        EXPECT_GE(channel.take(full), 0);
    }

    channel.source().releaseSource();
    channel.source().setFilePath(strPath, 0);
    EXPECT_EQ(channel.source().openDestSource(), ts::kErrOpenFailed);
}

TEST_F(ChangingFiles, ReplacedByRenameWhileOpenKeepsPlayingTheOldFile)
{
    const Recording before = programme(90000);
    // Another recording, with a clock an hour later: none of its PCRs is the old file's.
    const Recording after = programme(90000 + 3600 * 90000ull);
    const std::string strPath = m_dir.write("recording.ts", before.bytes);
    Channel channel(m_library, strPath);
    openAndPlayHalf(channel, before);
    ASSERT_EQ(rename(m_dir.write("replacement.ts", after.bytes).c_str(), strPath.c_str()), 0);

    Channel::Play play = channel.play(before);
    EXPECT_EQ(play.lastResult, ts::kEndOfFile);
    EXPECT_EQ(play.foreign, 0) << "only the file that was opened plays";
    EXPECT_EQ(play.gaps, 0);
    EXPECT_EQ(channel.end(), int64_t(before.bytes.size()));
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    ASSERT_EQ(channel.control().jumpByTime("2"), ts::kOk);
    ASSERT_EQ(channel.readBlock(), ts::kOk);
    EXPECT_GE(channel.take(before), 0);

    // Opened again, the path names the new file.
    channel.source().releaseSource();
    channel.source().setFilePath(strPath, 0);
    ASSERT_EQ(channel.source().openDestSource(), ts::kOk);
    ASSERT_EQ(channel.control().setReadSpeed(ts::kSpeedForward4x), ts::kOk);
    channel.expectNextAt(0);
    play = channel.play(after, int64_t(after.bytes.size() / 4));
    EXPECT_EQ(play.lastResult, ts::kOk);
    EXPECT_EQ(play.foreign, 0);
    EXPECT_EQ(play.gaps, 0);
}

}  // namespace
