// Makes (or finds in the recordings cache) an H.264 + AAC recording at a
// constant bit rate, key frame every 50 frames, and prints its path.
//
//   ts_bench_recording SECONDS MBITS_PER_SECOND [PCR_PERIOD_MS]
#include <cstdio>
#include <iostream>
#include <string>

#include "media_fixtures.h"

namespace {

constexpr int kAudioKbps = 64;
// What the muxer adds on top of the elementary streams at these rates.
constexpr int kMuxOverheadKbps = 130;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: ts_bench_recording SECONDS MBITS_PER_SECOND [PCR_PERIOD_MS]\n");
        return 2;
    }
    tsmedia::RecordingRecipe recording;
    recording.seconds = std::stod(argv[1]);
    recording.size = "1280x720";
    recording.videoKbps = std::stoi(argv[2]) * 1000 - kAudioKbps - kMuxOverheadKbps;
    const std::string rate = std::to_string(recording.videoKbps) + "k";
    const std::string buffer = std::to_string(recording.videoKbps / 2) + "k";
    // x264's HRD filler keeps the rate constant even over the simple test pattern.
    recording.muxerArgs = {"-minrate", rate, "-maxrate", rate, "-bufsize", buffer, "-x264-params", "nal-hrd=cbr"};
    if (argc == 4)
        recording.muxerArgs.insert(recording.muxerArgs.end(), {"-pcr_period", argv[3]});
    std::string error;
    const std::string path = tsmedia::makeFfmpegRecording(recording, error);
    if (path.empty()) {
        std::fprintf(stderr, "ts_bench_recording: %s\n", error.c_str());
        return 1;
    }
    std::cout << path << "\n";
    return 0;
}
