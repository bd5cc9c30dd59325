// Measuring trick play by what a decoder gets: recordings in the layout
// broadcast multiplexes send (PATs on their own period, none tied to the key
// pictures), and FFmpeg's decoder run over what a channel delivered, as one
// stream and move by move.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "ts_picture.h"
#include "ts_writer.h"

namespace tsmedia {

// ---- the recording's video

struct RecordingVideo
{
    uint32_t pmtPid = 0;
    uint32_t videoPid = 0;
    ts::VideoCodec codec = ts::VideoCodec::kUnknown;
};

// The followed programme's PMT PID and its video stream (the one the filter
// follows), from the first PAT and the first PMT section of the file; nothing
// when either is missing.
std::optional<RecordingVideo> recordingVideo(const tsw::Bytes& file);

// Offsets of the packets that start a random-access picture of the video PID.
std::vector<size_t> randomAccessPictures(const tsw::Bytes& file, const RecordingVideo& video);

// Bytes of the random-access pictures' PES: each from its first packet to the
// next payload_unit_start of the video PID, in packets of that PID.
int64_t randomAccessPictureBytes(const tsw::Bytes& file, const RecordingVideo& video);

// ---- broadcast layout

// An ffmpeg recipe for a measured recording: this encoder, a key picture
// every second, PATs every 100 ms and PCRs every 40 ms.
RecordingRecipe broadcastRecipe(const std::string& encoder, double seconds);

// The recording with the PAT and PMT packets that stand right before each
// random-access picture turned into null packets, so that no PAT is tied to a
// key picture; every other byte, the size and the timing stay. Nothing when
// the file has no programme with a video type read here.
std::optional<tsw::Bytes> broadcastLayout(const tsw::Bytes& recording);

// ---- decoder judge

// What FFmpeg's decoder makes of a transport stream.
struct Decoded
{
    std::vector<int64_t> iPicturePts;  // in decoding output order, repeats kept
    size_t frames = 0;
    size_t errorLines = 0;  // lines of `ffmpeg -v error -map 0:v:0 -f null -`: the picture errors
};
Decoded decode(const std::string& path);

// A stretch of the source that went out in one piece.
struct Move
{
    int64_t start = 0;
    int64_t end = 0;
};

// The output cut into the stretches of the source it holds: a new one begins
// wherever the next packet is not the one after the last in the source.
// Packets not found in the source are counted in unlocated.
std::vector<Move> locateMoves(const tsw::Bytes& source, const tsw::Bytes& output, size_t& unlocated);

struct TrickFigures
{
    size_t sourceIPictures = 0;
    size_t moves = 0;
    int64_t bytesSent = 0;
    // Whole stream, and move by move (each decoded on its own).
    size_t shownWhole = 0;  // distinct source I pictures decoded
    size_t repeatsWhole = 0;
    size_t errorsWhole = 0;
    size_t shownByMove = 0;
    size_t repeatsByMove = 0;
    size_t errorsByMove = 0;
};

// Judges the output a channel delivered from the source; scratch files go to dir.
// A stretch of PAT and PMT packets alone is decoded with the move after it.
TrickFigures judgeTrickOutput(const std::string& sourcePath, const std::string& outputPath, const std::string& dir);

// A plain model of trick play by key pictures, to judge beside the filter:
// for each random-access picture, in file order or backwards, the latest PAT
// and PMT before it, then the file from the picture to the next picture
// start that is not its second field.
tsw::Bytes modelTrickOutput(const tsw::Bytes& source, bool forward);

}  // namespace tsmedia
