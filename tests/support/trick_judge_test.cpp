// The trick-play measuring support: the broadcast-layout maker on a real
// ffmpeg recording, and the cutting of an output into the source's stretches.

#include <gtest/gtest.h>

#include "trick_judge.h"
#include "ts_packet.h"

namespace {

constexpr size_t kPacket = tsw::kPacketSize;

// Counts whole packets only, whatever they carry.
size_t countPid(const tsw::Bytes& file, uint32_t pid)
{
    size_t n = 0;
    for (size_t off = 0; off + kPacket <= file.size(); off += kPacket)
        n += ts::pid(file.data() + off) == pid ? 1 : 0;
    return n;
}

TEST(BroadcastLayout, NoTablesRightBeforeKeyPicturesAndNothingElseChanges)
{
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, tsmedia::broadcastRecipe("libx264", 4.0));
    const tsw::Bytes recording = tsw::readWholeFile(path);
    const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(recording);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, ts::VideoCodec::kH264);
    const std::vector<size_t> pictures = tsmedia::randomAccessPictures(recording, *video);
    // Four seconds at one key picture a second; the checks below count on this number.
    ASSERT_EQ(pictures.size(), 4u) << "a key picture every second";
    // The rest of the test rests on this order: the PAT two packets before the picture and the PMT
    // one before. Without it there would be nothing for the layout maker to remove.
    ASSERT_EQ(ts::pid(recording.data() + pictures[1] - 2 * kPacket), tsw::kPatPid) << "ffmpeg writes PAT, PMT before";

    const std::optional<tsw::Bytes> layout = tsmedia::broadcastLayout(recording);
    ASSERT_TRUE(layout);
    // Has to stop the test on failure, as the packet comparison below reads both files at the same
    // offsets.
    ASSERT_EQ(layout->size(), recording.size());
    for (size_t picture : pictures) {
        // This packet held the PMT and the one before it the PAT.
        const uint8_t* before = layout->data() + picture - kPacket;
        EXPECT_EQ(ts::pid(before), tsw::kNullPid) << picture;
        EXPECT_EQ(ts::pid(before - kPacket), tsw::kNullPid) << picture;
    }
    // Exactly one PAT and one PMT per key picture went; every other packet stays.
    EXPECT_EQ(countPid(*layout, tsw::kPatPid), countPid(recording, tsw::kPatPid) - pictures.size());
    EXPECT_EQ(countPid(*layout, video->pmtPid), countPid(recording, video->pmtPid) - pictures.size());
    // Counts the packets that differ in any byte. With four pictures exactly eight may differ, and
    // the PID counts above already account for those, so nothing else was touched.
    size_t changed = 0;
    for (size_t off = 0; off < recording.size(); off += kPacket)
        changed += std::equal(recording.begin() + long(off), recording.begin() + long(off + kPacket),
                              layout->begin() + long(off))
                       ? 0
                       : 1;
    EXPECT_EQ(changed, 2 * pictures.size());
    // A PAT every 100 ms gives about 40 in four seconds; taking away four still leaves more than
    // 30.
    EXPECT_GT(countPid(*layout, tsw::kPatPid), 30u) << "the periodic PATs stay";

    // FFmpeg's decoder still decodes the whole layout without complaint.
    tsw::TempDir dir;
    const tsmedia::Decoded decoded = tsmedia::decode(dir.write("layout.ts", *layout));
    EXPECT_EQ(decoded.iPicturePts.size(), pictures.size());
    EXPECT_EQ(decoded.errorLines, 0u);
}

TEST(LocateMoves, CutsAnOutputIntoTheStretchesItHolds)
{
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, tsmedia::broadcastRecipe("libx264", 4.0));
    const tsw::Bytes source = tsw::readWholeFile(path);
    // Offsets are whole packets, and the recording must hold at least 700 of them, since the copy
    // below does not check. The cases are a jump backwards, a stretch of a single packet, one that
    // follows on directly, the start of the file and a jump forwards.
    const std::vector<tsmedia::Move> stretches = {{300 * kPacket, 340 * kPacket},
                                                  {100 * kPacket, 101 * kPacket},
                                                  {101 * kPacket, 150 * kPacket},
                                                  {0, 20 * kPacket},
                                                  {500 * kPacket, 700 * kPacket}};
    tsw::Bytes output;
    for (const tsmedia::Move& move : stretches)
        output.insert(output.end(), source.begin() + move.start, source.begin() + move.end);
    output.insert(output.end(), kPacket, 0x47);  // in no place of the source
    size_t unlocated = 0;
    const std::vector<tsmedia::Move> moves = tsmedia::locateMoves(source, output, unlocated);
    // The second and third stretches lie back to back in the source: one move.
    const std::vector<std::pair<int64_t, int64_t>> expected = {{300 * kPacket, 340 * kPacket},
                                                               {100 * kPacket, 150 * kPacket},
                                                               {0, 20 * kPacket},
                                                               {500 * kPacket, 700 * kPacket}};
    // Stops the test on a mismatch, because the loop indexes expected by the position in moves.
    ASSERT_EQ(moves.size(), expected.size());
    for (size_t i = 0; i < moves.size(); ++i)
        EXPECT_EQ(std::make_pair(moves[i].start, moves[i].end), expected[i]) << i;
    EXPECT_EQ(unlocated, 1u);
}

TEST(TrickJudge, AModelOfKeyPicturePlayDecodesEveryKeyPictureOnce)
{
    std::string path;
    ASSERT_FFMPEG_RECORDING(path, tsmedia::broadcastRecipe("libx264", 4.0));
    const std::optional<tsw::Bytes> layout = tsmedia::broadcastLayout(tsw::readWholeFile(path));
    ASSERT_TRUE(layout);
    tsw::TempDir dir;
    // The layout, not the recording, is the source here, so the model must bring a PAT and PMT
    // from further back for each picture.
    const std::string source = dir.write("layout.ts", *layout);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forwards" : "backwards");
        // Both directions write the same file name, so each round judges its output before the
        // next one replaces it.
        const std::string output = dir.write("model.ts", tsmedia::modelTrickOutput(*layout, forward));
        const tsmedia::TrickFigures figures = tsmedia::judgeTrickOutput(source, output, dir.path());
        EXPECT_EQ(figures.sourceIPictures, 4u);
        // The tables and the picture lie apart in the source and are located as separate
        // stretches; the judge joins them, leaving one move per picture.
        EXPECT_EQ(figures.moves, 4u) << "the tables go with the picture after them";
        EXPECT_EQ(figures.shownByMove, 4u);
        EXPECT_EQ(figures.repeatsByMove, 0u);
        EXPECT_EQ(figures.errorsByMove, 0u);
        // Played backwards, the timestamps fall from one picture to the next within a single
        // stream, so the count for the whole stream is required forwards only. Decoded move by
        // move, both directions must show all four.
        if (forward) {
            EXPECT_EQ(figures.shownWhole, 4u);
        }
    }
}

}  // namespace
