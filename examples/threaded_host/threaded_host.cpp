// Plays a recording through the ts_file_source plug-in as a playback host
// does, with one thread reading and another steering:
//   threaded_host RECORDING
// The reading thread reads all the while. The control thread plays at normal
// speed, jumps to the middle, plays at 2x and backwards at 1x, pauses, steps
// one frame forwards and one backwards, plays on, and prints what each phase
// delivered. The exit status is 0 when every phase did what it asked for.
#include <dlfcn.h>
#include <ts_file_source.h>
#include <ts_file_source_codes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPort = 1;
constexpr uint32_t kBlockBytes = 940;  // the plug-in fills at most five packets a call

template <typename Fn>
Fn exported(void* handle, const char* name)
{
    // dlsym answers with an object pointer; the exports are functions.
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// What the two threads share about the channel.
struct Channel
{
    CISourceFilter* source = nullptr;
    CIMediaOperate* control = nullptr;
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    // Under mutex: what the reading thread got, and the steps under way.
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    uint32_t failure = ts::kOk;      // a result that ended the reading
    bool forwardStepAsked = false;   // set by the control thread before the step's code
    bool forwardStepBlocks = false;  // the step has delivered a block
    bool forwardStepDone = false;    // ... and then the filter paused
    bool backwardStepDone = false;   // the step callback was called
};

// The step callback has only the port: it finds the channel here.
Channel* g_channel = nullptr;

// Called on the reading thread, inside readDataPacket, once a backward step
// has been delivered.
int32_t onBackwardStep(uint32_t /*port*/)
{
    std::lock_guard<std::mutex> lock(g_channel->mutex);
    g_channel->backwardStepDone = true;
    g_channel->changed.notify_all();
    return 0;
}

// Books one read's result. A forward step has no callback: it is done when
// a read returns kPaused after the step delivered its blocks.
void book(Channel& channel, uint32_t result, uint32_t length)
{
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (result == ts::kOk) {
        ++channel.blocks;
        channel.bytes += length;  // a real host passes these bytes to its decoder
        channel.forwardStepBlocks = channel.forwardStepAsked;
    } else if (result == ts::kPaused && channel.forwardStepBlocks) {
        channel.forwardStepAsked = channel.forwardStepBlocks = false;
        channel.forwardStepDone = true;
    } else if (result != ts::kPaused && result != ts::kPacingWait && result != ts::kEndOfFile &&
               result != ts::kBeginOfFile) {
        // kEndOfFile and kBeginOfFile pause the filter: the control thread
        // may still seek or change speed. Anything else is a failure.
        channel.failure = result;
        channel.stop = true;
    }
    channel.changed.notify_all();
}

void readUntilStopped(Channel& channel)
{
    std::vector<uint8_t> buffer(kBlockBytes);
    while (!channel.stop) {
        // The length is the buffer's capacity on entry and the bytes
        // delivered on return: it is set again before every call.
        CDataPacket packet(buffer.data(), kBlockBytes);
        const uint32_t result = channel.source->readDataPacket(&packet);
        book(channel, result, result == ts::kOk ? packet.getDataLen() : 0);
    }
}

// The control thread's view of one phase: what went out and where it ended.
void report(Channel& channel, const char* phase, uint32_t result, uint64_t blocksBefore, uint64_t bytesBefore)
{
    std::string time = "?";
    const uint32_t timeResult = channel.control->getCurPlayTime(time);
    std::lock_guard<std::mutex> lock(channel.mutex);
    std::printf("%-16s result %5u: %4llu blocks, %8llu bytes, at %s\n", phase, result,
                static_cast<unsigned long long>(channel.blocks - blocksBefore),
                static_cast<unsigned long long>(channel.bytes - bytesBefore),
                timeResult == ts::kOk ? (time + " s").c_str() : "(a jump under way)");
}

// Chooses a speed code and lets it play for a while, or, given a condition,
// until the condition holds; false when the call was refused, the reading
// failed, or the condition did not hold in that time.
bool play(Channel& channel, const char* phase, uint32_t code, std::chrono::milliseconds duration,
          bool (*done)(const Channel&) = nullptr)
{
    uint64_t blocksBefore = 0;
    uint64_t bytesBefore = 0;
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        blocksBefore = channel.blocks;
        bytesBefore = channel.bytes;
        channel.forwardStepAsked = code == ts::kSpeedStepForward;
        channel.forwardStepDone = channel.backwardStepDone = false;
    }
    const uint32_t result = channel.control->setReadSpeed(code);
    bool held = true;
    {
        std::unique_lock<std::mutex> lock(channel.mutex);
        if (done != nullptr)
            held = channel.changed.wait_for(lock, duration, [&] {
                return done(channel) || channel.stop;
            }) && done(channel);
        else
            channel.changed.wait_for(lock, duration, [&] {
                return channel.stop.load();
            });
        held = held && channel.failure == ts::kOk;
    }
    report(channel, phase, result, blocksBefore, bytesBefore);
    return result == ts::kOk && held;
}

// Asks for a jump and waits until a read has carried it out.
bool jumpTo(Channel& channel, uint32_t seconds)
{
    const uint32_t result = channel.control->jumpByTime(std::to_string(seconds));
    std::string time;
    for (int tries = 0; result == ts::kOk && tries < 200; ++tries) {
        if (channel.control->getCurPlayTime(time) == ts::kOk)
            break;
        std::this_thread::sleep_for(10ms);  // kErrJumpPending until the reading thread made it
    }
    std::printf("%-16s result %5u: resumed at %s s\n", ("jump to " + std::to_string(seconds)).c_str(), result,
                time.c_str());
    return result == ts::kOk && !time.empty();
}

bool steer(Channel& channel)
{
    std::string total;
    if (channel.control->getTotalTime(total) != ts::kOk)
        return false;
    const uint32_t middle = static_cast<uint32_t>(std::stoul(total) / 2);
    bool ok = play(channel, "normal speed", ts::kSpeedNormal, 1000ms);
    ok = jumpTo(channel, middle) && ok;
    ok = play(channel, "2x", ts::kSpeedForward2x, 1000ms) && ok;
    ok = play(channel, "backwards 1x", ts::kSpeedBackward1x, 1000ms) && ok;
    ok = play(channel, "pause", ts::kSpeedPause, 500ms) && ok;
    ok = play(channel, "step forwards", ts::kSpeedStepForward, 2000ms,
              [](const Channel& c) {
                  return c.forwardStepDone;
              }) &&
         ok;
    ok = play(channel, "step backwards", ts::kSpeedStepBackward, 2000ms,
              [](const Channel& c) {
                  return c.backwardStepDone;
              }) &&
         ok;
    return play(channel, "normal speed", ts::kSpeedNormal, 1000ms) && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: threaded_host RECORDING\n");
        return 2;
    }
    void* handle = dlopen(TS_FILE_SOURCE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "threaded_host: %s\n", dlerror());
        return 1;
    }
    const auto create = exported<CreateSourceFilterFn>(handle, "createSourceFilter");
    const auto controlOf = exported<GetMediaOperateInstanceFn>(handle, "getMediaOperateInstance");
    const auto destroy = exported<DeleteSourceFilterFn>(handle, "deleteSourceFilter");
    if (create == nullptr || controlOf == nullptr || destroy == nullptr) {
        std::fprintf(stderr, "threaded_host: %s lacks the plug-in's exports\n", TS_FILE_SOURCE_PLUGIN);
        return 1;
    }
    Channel channel;
    g_channel = &channel;
    channel.source = create(kPort, "threaded host");
    channel.control = controlOf(kPort);
    // Calls that set the channel up run before the reading thread starts.
    channel.source->setFilePath(argv[1], 0);
    const uint32_t opened = channel.source->openDestSource();
    bool ok = false;
    if (opened != ts::kOk) {
        std::fprintf(stderr, "threaded_host: cannot open %s: code %u\n", argv[1], opened);
    } else {
        channel.control->setStepCallback(&onBackwardStep);
        std::thread reader(readUntilStopped, std::ref(channel));
        ok = steer(channel);
        channel.stop = true;
        reader.join();
        if (channel.failure != ts::kOk)
            std::fprintf(stderr, "threaded_host: reading failed: code %u\n", channel.failure);
        channel.source->releaseSource();
    }
    // Every channel is deleted before the library goes: unloading destroys none.
    destroy(kPort);
    dlclose(handle);
    return ok ? 0 : 1;
}
