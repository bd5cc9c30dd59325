// What a decoder gets from trick play: runs the reference host in fast forward
// and backward play over broadcast-layout recordings of each codec (made with
// ffmpeg, then the PAT and PMT before each key picture turned into null
// packets) and over the sample corpus's broadcast captures, and judges its
// output with FFmpeg's decoder, as one stream and move by move.
//
//   ts_bench_trick_figures SCRATCH_DIR
//
// Prints one line per recording and mode, and for each recording those of a
// plain model of trick play by key pictures, forwards and backwards.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "trick_judge.h"

namespace {

struct Recording
{
    std::string name;
    std::string path;
};

struct Mode
{
    const char* speed;
    bool fromTheEnd;  // from one second before the end, else from the start
};

constexpr Mode kModes[] = {{"16x", false}, {"8x", false}, {"-4x", true}, {"-16x", true}};

std::vector<Recording> recordings(const std::string& dir)
{
    std::vector<Recording> out;
    const std::pair<const char*, const char*> encoders[] = {
        {"h264", "libx264"}, {"mpeg2", "mpeg2video"}, {"hevc", "libx265"}};
    for (const auto& [name, encoder] : encoders) {
        std::string error;
        const std::string made = tsmedia::makeFfmpegRecording(tsmedia::broadcastRecipe(encoder, 20.0), error);
        const std::optional<tsw::Bytes> layout =
            made.empty() ? std::nullopt : tsmedia::broadcastLayout(tsw::readWholeFile(made));
        if (!layout) {
            std::fprintf(stderr, "no %s recording: %s\n", name, error.c_str());
            continue;
        }
        const std::string path = dir + "/broadcast_" + name + ".ts";
        tsw::writeFile(path, *layout);
        out.push_back({std::string("broadcast ") + name, path});
    }
    for (const char* sample : {"dvb_mpeg2_service.ts", "h264_bars_nulls.ts"})
        if (const std::string path = tsmedia::samplePath(sample); !path.empty())
            out.push_back({sample, path});
    return out;
}

void report(const Recording& recording, const char* mode, const std::string& output, const std::string& dir)
{
    const tsw::Bytes source = tsw::readWholeFile(recording.path);
    const std::optional<tsmedia::RecordingVideo> video = tsmedia::recordingVideo(source);
    const double keyShare =
        video ? double(tsmedia::randomAccessPictureBytes(source, *video)) / double(source.size()) : 0.0;
    const std::string moves = dir + "/moves";
    std::filesystem::create_directories(moves);
    const tsmedia::TrickFigures f = tsmedia::judgeTrickOutput(recording.path, output, moves);
    std::filesystem::remove_all(moves);
    std::printf("%-22s %-5s moves %4zu  bytes %.2f (key %.2f)  I shown whole %3zu/%-3zu rep %2zu err %4zu"
                "  by move %3zu rep %2zu err %4zu\n",
                recording.name.c_str(), mode, f.moves, double(f.bytesSent) / double(source.size()), keyShare,
                f.shownWhole, f.sourceIPictures, f.repeatsWhole, f.errorsWhole, f.shownByMove, f.repeatsByMove,
                f.errorsByMove);
    std::fflush(stdout);
}

void measureModel(const Recording& recording, const std::string& dir)
{
    const tsw::Bytes source = tsw::readWholeFile(recording.path);
    for (const bool forward : {true, false}) {
        const std::string output = dir + "/model.ts";
        tsw::writeFile(output, tsmedia::modelTrickOutput(source, forward));
        report(recording, forward ? "model+" : "model-", output, dir);
    }
}

void measure(const Recording& recording, const Mode& mode, const std::string& dir)
{
    const std::string output = dir + "/out.ts";
    std::vector<std::string> command = {TS_PLAY_PATH, recording.path, "--speed", mode.speed, "-o", output};
    if (mode.fromTheEnd) {
        const std::optional<double> seconds = tsmedia::ffprobeDuration(recording.path);
        const int start = seconds ? std::max(0, int(*seconds) - 1) : 0;
        command.insert(command.end(), {"--start", std::to_string(start)});
    }
    const tsmedia::CommandResult run = tsmedia::runCommand(command);
    if (run.exitStatus != 0) {
        std::printf("%-22s %-5s ts_play failed (%d): %s\n", recording.name.c_str(), mode.speed, run.exitStatus,
                    run.err.c_str());
        return;
    }
    report(recording, mode.speed, output, dir);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ts_bench_trick_figures SCRATCH_DIR\n");
        return 2;
    }
    if (!tsmedia::haveFfmpeg()) {
        std::fprintf(stderr, "ts_bench_trick_figures: needs ffmpeg and ffprobe\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const Recording& recording : recordings(dir)) {
        for (const Mode& mode : kModes)
            measure(recording, mode, dir);
        measureModel(recording, dir);
    }
    return 0;
}
