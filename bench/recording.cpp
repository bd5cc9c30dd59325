// Makes (or finds in the recordings cache) an H.264 + AAC recording at a
// constant bit rate, key frame every 50 frames, and prints its path. With
// --joined, the recording followed by COPIES copies of itself, each with its
// clock reset (restarts) or running on from the one before across the 33-bit
// wrap (one clock), cached beside it.
//
//   ts_bench_recording SECONDS MBITS_PER_SECOND [PCR_PERIOD_MS]
//   ts_bench_recording --joined restarts|one-clock COPIES SECONDS MBITS_PER_SECOND
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "clock_fixtures.h"
#include "media_fixtures.h"

namespace {

constexpr int kAudioKbps = 64;
// What the muxer adds on top of the elementary streams at these rates.
constexpr int kMuxOverheadKbps = 130;

// The joined file's path, made from the recording at path when not yet cached.
std::string joinedRecording(const std::string& path, const std::string& kind, size_t copies)
{
    const std::filesystem::path source(path);
    const std::string joined = (source.parent_path() / (source.stem().string() + "-" + kind + "-" +
                                                        std::to_string(copies) + source.extension().string()))
                                   .string();
    if (std::filesystem::exists(joined))
        return joined;
    const clockfx::Join join = kind == "restarts" ? clockfx::Join::kReset : clockfx::Join::kAcrossWrap;
    const std::string partial = joined + ".part";
    tsw::writeFile(partial, clockfx::joinCopies(tsw::readWholeFile(path), copies, {join, false}));
    std::filesystem::rename(partial, joined);
    return joined;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool bJoined = argc == 6 && std::string(argv[1]) == "--joined";
    const std::string kind = bJoined ? argv[2] : "";
    if (bJoined && kind != "restarts" && kind != "one-clock") {
        std::fprintf(stderr, "ts_bench_recording: --joined takes restarts or one-clock\n");
        return 2;
    }
    const size_t copies = bJoined ? std::stoul(argv[3]) : 0;
    if (bJoined) {
        argv += 3;
        argc -= 3;
    }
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
    std::cout << (bJoined ? joinedRecording(path, kind, copies) : path) << "\n";
    return 0;
}
