// Plays the first seconds of a recording through the ts_file_source plug-in
// and prints what it delivered:
//   minimal_host RECORDING [SECONDS]
// It loads the plug-in with dlopen, opens the recording on one channel, reads
// blocks for SECONDS of wall time (3 by default) and releases the channel.
#include <dlfcn.h>
#include <ts_file_source.h>
#include <ts_file_source_codes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPort = 1;
constexpr uint32_t kBlockBytes = 940;  // the plug-in fills at most five packets a call
constexpr uint32_t kPacketBytes = 188;

struct Plugin
{
    void* handle = nullptr;
    CreateSourceFilterFn create = nullptr;
    GetMediaOperateInstanceFn control = nullptr;
    DeleteSourceFilterFn destroy = nullptr;
};

template <typename Fn>
Fn exported(void* handle, const char* name)
{
    // dlsym answers with an object pointer; the exports are functions.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

bool load(const char* path, Plugin& plugin)
{
    plugin.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle == nullptr) {
        std::fprintf(stderr, "minimal_host: %s\n", dlerror());
        return false;
    }
    plugin.create = exported<CreateSourceFilterFn>(plugin.handle, "createSourceFilter");
    plugin.control = exported<GetMediaOperateInstanceFn>(plugin.handle, "getMediaOperateInstance");
    plugin.destroy = exported<DeleteSourceFilterFn>(plugin.handle, "deleteSourceFilter");
    if (plugin.create == nullptr || plugin.control == nullptr || plugin.destroy == nullptr) {
        std::fprintf(stderr, "minimal_host: %s lacks the plug-in's exports\n", path);
        return false;
    }
    return true;
}

// Tallies of what the read loop got back.
struct ReadTally
{
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    uint64_t pacingWaits = 0;
    uint32_t lastCode = ts::kOk;
};

// The host's read loop: call again after every result until the time is up,
// the end is reached, or a read fails.
ReadTally readFor(CISourceFilter& source, std::chrono::steady_clock::duration duration)
{
    ReadTally tally;
    std::vector<uint8_t> buffer(kBlockBytes);
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        CDataPacket packet(buffer.data(), static_cast<uint32_t>(buffer.size()));
        tally.lastCode = source.readDataPacket(&packet);
        if (tally.lastCode == ts::kOk) {
            ++tally.blocks;
            tally.bytes += packet.getDataLen();  // a real host passes these bytes to its decoder
        } else if (tally.lastCode == ts::kPacingWait) {
            ++tally.pacingWaits;  // the next block was not due yet
        } else if (tally.lastCode != ts::kPaused) {
            break;  // the end (kEndOfFile) or a failure
        }
    }
    return tally;
}

// Whole seconds as the plug-in reports them, or the result code in brackets.
std::string seconds(uint32_t code, const std::string& text)
{
    return code == ts::kOk ? text + " s" : "(code " + std::to_string(code) + ")";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: minimal_host RECORDING [SECONDS]\n");
        return 2;
    }
    const std::string recording = argv[1];
    const int readSeconds = argc == 3 ? std::atoi(argv[2]) : 3;
    std::printf("ts_file_source headers %s, plug-in %s\n", TS_FILE_SOURCE_VERSION, TS_FILE_SOURCE_PLUGIN);

    Plugin plugin;
    if (!load(TS_FILE_SOURCE_PLUGIN, plugin))
        return 1;

    // One channel: its source side reads, its control side steers and reports.
    CISourceFilter* source = plugin.create(kPort, "minimal host");
    CIMediaOperate* control = source == nullptr ? nullptr : plugin.control(kPort);
    if (control == nullptr) {
        std::fprintf(stderr, "minimal_host: the plug-in made no channel\n");
        dlclose(plugin.handle);
        return 1;
    }
    source->setFilePath(recording, 0);  // the second argument means nothing to this filter
    const uint32_t opened = source->openDestSource();
    int status = 1;
    if (opened != ts::kOk) {
        std::fprintf(stderr, "minimal_host: cannot open %s: code %u\n", recording.c_str(), opened);
    } else {
        std::string total;
        const uint32_t totalCode = control->getTotalTime(total);
        control->setReadSpeed(ts::kSpeedNormal);
        const ReadTally tally = readFor(*source, std::chrono::seconds(readSeconds));
        std::string reached;
        const uint32_t reachedCode = control->getCurPlayTime(reached);
        std::printf("%s: total %s, reached %s after %d s of reading\n", recording.c_str(),
                    seconds(totalCode, total).c_str(), seconds(reachedCode, reached).c_str(), readSeconds);
        std::printf("%llu blocks, %llu bytes (%llu packets), %llu pacing waits, last result %u%s\n",
                    static_cast<unsigned long long>(tally.blocks), static_cast<unsigned long long>(tally.bytes),
                    static_cast<unsigned long long>(tally.bytes / kPacketBytes),
                    static_cast<unsigned long long>(tally.pacingWaits), tally.lastCode,
                    control->isReadEnd() ? ", at the end" : "");
        status = tally.blocks > 0 ? 0 : 1;
        source->releaseSource();
    }
    // Every channel is deleted before the library goes: unloading destroys none.
    plugin.destroy(kPort);
    dlclose(plugin.handle);
    return status;
}
