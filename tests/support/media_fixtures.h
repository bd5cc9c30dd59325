// Real recordings made with ffmpeg at test time, ffprobe's view of a file, and the
// location of the optional sample corpus.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsmedia {

struct CommandResult
{
    int exitStatus = -1;  // exit code, or -1 when the program could not run or was killed
    std::string out;
    std::string err;
};

// Runs a program found on PATH with these arguments (no shell), stdin from /dev/null,
// and collects its output.
CommandResult runCommand(const std::vector<std::string>& argv);

// Whether both ffmpeg and ffprobe can be run.
bool haveFfmpeg();

struct RecordingRecipe
{
    double seconds = 3.0;
    std::string videoCodec = "libx264";  // -c:v: libx264 or libx265
    int gop = 50;                        // -g: frames per key frame
    int videoKbps = 400;
    std::string size = "320x180";
    int frameRate = 25;
    bool audio = true;                   // AAC from a sine source
    std::vector<std::string> muxerArgs;  // extra mpegts muxer options, e.g. {"-pcr_period", "20"}
};

// Path of an H.264 (+ AAC) MPEG-TS recording made by ffmpeg from test sources, cached
// across tests and runs under a name derived from the recipe; concurrent callers are
// safe. Empty on failure, with ffmpeg's complaint in error.
std::string makeFfmpegRecording(const RecordingRecipe& recipe, std::string& error);

// Directory of the recordings cache: TS_FIXTURE_CACHE from the environment, else a
// per-user directory under the system temporary directory.
std::string recordingCacheDir();

// Format duration in seconds as ffprobe reports it; nullopt when ffprobe fails.
std::optional<double> ffprobeDuration(const std::string& path);

struct StreamInfo
{
    int index = -1;
    int pid = -1;                               // from ffprobe's "id" (0x100)
    std::string codecType;                      // "video", "audio", ...
    std::string codecName;                      // "h264", "aac", ...
    std::map<std::string, std::string> fields;  // every plain value ffprobe gave for the stream, as text
};

// The streams ffprobe finds in a file; empty when it finds none or fails.
std::vector<StreamInfo> ffprobeStreams(const std::string& path);

// The sample corpus folder: TS_SAMPLES_DIR from the environment, else the build's
// default; empty when that folder does not exist.
std::string samplesDir();
// The recording of the sample corpus by that name; empty when the corpus or
// the file is absent.
std::string samplePath(const std::string& name);

}  // namespace tsmedia

// Makes the recording into pathVar (a std::string) or ends the current test: skipped
// when ffmpeg is not installed, failed with ffmpeg's message when it does not work.
// For use in a test body or a fixture's SetUp.
#define ASSERT_FFMPEG_RECORDING(pathVar, recipe)                                                                       \
    do {                                                                                                               \
        if (!::tsmedia::haveFfmpeg())                                                                                  \
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed; this test needs both";                              \
        std::string recordingError_;                                                                                   \
        (pathVar) = ::tsmedia::makeFfmpegRecording((recipe), recordingError_);                                         \
        ASSERT_FALSE((pathVar).empty()) << "ffmpeg could not make the recording: " << recordingError_;                 \
    } while (false)
