// One playback channel: a filter of the plug-in on one port, the reading
// thread that drives its readDataPacket, and the control-side calls.
//
// Threads: the reading thread owns the packet buffer, the output, the counters
// and the pacing meter; the control thread calls jump, setSpeed and the time
// queries. What both touch is the play state, a value under its own lock that
// each side changes by whole transitions; what the reading thread has to
// report (a failed jump, a refusal, the beginning) waits there until the
// control thread takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CDataPacket.h"
#include "change_signal.h"
#include "channel_play_state.h"
#include "event_log.h"
#include "file_times.h"
#include "host_codes.h"
#include "output_sink.h"
#include "play_stats.h"
#include "plugin_library.h"
#include "ts_constants.h"
#include "ts_scan.h"

namespace host {

// Where a recording's positions count from and where it ends: the plug-in's
// own begin and end times, from the dry run's open; positions are tenths of a second.
struct Timeline
{
    std::optional<uint64_t> beginPcrBase;  // the PCR of the file's begin time, 90 kHz
    std::optional<int64_t> endTenths;      // position of the end time
};

class PlaybackChannel
{
public:
    enum class State
    {
        kIdle,          // not started
        kPlaying,       // the reading thread runs (also while paused)
        kEnded,         // the end was reached and the channel exits there
        kFailed,        // readDataPacket returned a failure; failureCode() says which
        kOutputClosed,  // the output is gone; outputError() says why
        kStopped,       // stopped by the host
    };

    using SeekFailure = host::SeekFailure;

    // The channel notifies changes when it finishes, reaches the beginning,
    // ends a jump or a step, or has one refused.
    PlaybackChannel(const tsdriver::PluginLibrary& plugin, uint32_t port, std::unique_ptr<OutputSink> sink,
                    EventLog& events, ChangeSignal& changes, const Timeline& timeline, const StreamScan& scan);
    ~PlaybackChannel();
    PlaybackChannel(const PlaybackChannel&) = delete;
    PlaybackChannel& operator=(const PlaybackChannel&) = delete;

    // Creates the port's filter and opens the file: 0, or the filter's code
    // (kErrLockFailed when the plug-in hands out no filter for the port).
    // A failed open leaves the channel failed with that code.
    uint32_t open(const std::string& path);

    // Before start: the recording is still being written. At the end of what
    // the recorder has written, play waits for more and goes on at 1x (also
    // after fast forward); the end is the file not growing for idle.
    void follow(std::chrono::milliseconds idle) { m_followIdle = idle; }
    // Starts the reading thread; at the end of the file the channel ends unless kept open.
    void start(bool keepOpen);
    // Whether the channel stays at the end of the file; released, a channel
    // already there ends at its next read.
    void keepOpen(bool keep) { m_keepOpen = keep; }
    // Ends the reading thread after its current call; a channel still
    // playing has its output send what it holds at once.
    void stop();

    // Control side. Each returns the filter's result.
    uint32_t jump(uint32_t seconds);
    uint32_t setSpeed(uint32_t code);

    // The plug-in's whole seconds from the file's begin; nothing while a jump is pending.
    std::optional<uint32_t> currentSeconds() const;
    uint32_t totalSeconds() const { return m_totalSeconds.load(); }
    // Asks the filter for its total again (control thread): true when it grew.
    bool refreshTotal();
    // Tenths of a second from the file's begin to the PCR delivered last, or
    // to where a failed jump left the filter.
    int64_t positionTenths() const { return playNow().positionTenths(); }
    const Timeline& timeline() const { return m_timeline; }

    bool jumpAwaited() const { return playNow().jumpAwaited(); }
    bool stepAwaited() const { return playNow().stepAwaited(); }
    // Play has caught up with the writer of a followed recording.
    bool live() const { return playNow().live(); }
    // True once after the reading thread chose 1x at the edge in place of another speed.
    bool takeLiveSpeedChosen() { return play(&ChannelPlayState::takeLiveSpeedChosen); }
    // True once after the filter reached the beginning of the file.
    bool takeBeginningReached() { return play(&ChannelPlayState::takeBeginningReached); }
    // Once after a jump failed; the channel is then back where it was.
    std::optional<SeekFailure> takeSeekFailure();
    // Once after the filter refused a key-frame move or a step (its code;
    // 14412 when the file was cut shorter behind it); the channel is then paused.
    std::optional<uint32_t> takeRefusal();

    uint32_t port() const { return m_port; }
    State state() const { return m_state.load(); }
    bool finished() const;
    // The filter answered the last read call, made after the latest control
    // call, with its pause.
    bool heldByFilter() const { return m_pausedAtSeq.load() == playNow().controlSeq(); }
    uint32_t failureCode() const { return m_failureCode.load(); }
    const std::string& outputError() const { return m_sink->error(); }
    bool outputClosedByReader() const { return m_sink->closedByReader(); }

    // Valid once the reading thread has ended.
    uint64_t bytesDelivered() const { return m_bytes; }
    uint64_t bytesDropped() const { return m_sink->droppedBytes(); }
    // The results of the read calls, with the jumps refused at once among the failed seeks.
    ResultCounts results() const;
    PacingMeter& pacing() { return m_pacing; }

private:
    uint32_t openSource(const std::string& path);
    // One read call: what it started under and what it returned.
    struct ReadCall
    {
        uint32_t code = 0;
        int64_t arrivalMicros = 0;
        ChannelPlayState::CallStart start;
        bool controlDuringCall = false;
    };

    static int32_t onStepDelivered(uint32_t port);

    // A copy of the play state, and one transition of it.
    ChannelPlayState playNow() const;
    template <typename Result, typename... Params, typename... Args>
    Result play(Result (ChannelPlayState::*step)(Params...), Args&&... args)
    {
        std::lock_guard<std::mutex> lock(m_playMutex);
        return (m_play.*step)(std::forward<Args>(args)...);
    }

    void readLoop();
    // Handles one result; false when the reading thread is to end.
    bool handleResult(const ReadCall& call);
    bool onDelivered(const ReadCall& call);
    bool onPaused(const ReadCall& call);
    bool onEnd(const ReadCall& call);
    void refuseStepAtEnd(const ReadCall& call);
    bool endHere();
    // At the end of what the recorder has written so far; false when the
    // reading thread is to end.
    bool followTheWriter(const ReadCall& call);
    enum class EdgeWait
    {
        kGrown,
        kControlCall,  // the control thread moved the channel meanwhile
        kIdle,         // the file has not grown for the idle time
        kStopped,
    };
    EdgeWait waitForTheWriter(uint64_t controlSeq);
    // Looks at the followed file's size: true when it changed since the last look.
    bool fileChanged();
    void onBeginning();
    bool onFailure(const ReadCall& call);
    // Whether the result is the failure of the awaited jump: anything but a
    // delivery or a wait, once the filter has carried the jump out.
    bool failsAwaitedJump(uint32_t code);
    // A jump that landed on a PAT with no PCR after it shows no landing block;
    // the end of the file after its delivery lands it at the plug-in's time.
    void noteDeliveryAfterJump();
    bool landsAtEndWithoutPcr(uint32_t code);
    bool jumpFailedWith(uint32_t code);
    void refuse(uint32_t code, const ChannelPlayState::CallStart& start);
    // What the filter refused leaves it paused; false, and not paused, when
    // a control call came after the one refused (whose control sequence is
    // seqAfter). Paused here, not by the control thread, so that the filter
    // does not retry the move meanwhile.
    bool pauseAfterRefusal(uint64_t seqAfter);
    void trackForwardStep(uint32_t code, uint64_t seqAtCall);
    // Measures and writes the block in the buffer; false when the output is gone.
    bool deliver(const ReadCall& call);
    // False, with the state set, when the output is gone.
    bool flushOutput();
    void checkJumpDone();
    void announceStepDone(const char* direction);
    // Adds the plug-in's whole seconds and the position in tenths.
    JsonDocument withTimes(JsonDocument fields) const;

    const tsdriver::PluginLibrary& m_plugin;
    const uint32_t m_port;
    std::unique_ptr<OutputSink> m_sink;
    EventLog& m_events;
    ChangeSignal& m_changes;

    CISourceFilter* m_source = nullptr;
    CIMediaOperate* m_media = nullptr;
    std::atomic<uint32_t> m_totalSeconds{0};
    const Timeline m_timeline;
    const StreamScan& m_scan;  // explains the refusals in the events
    std::string m_path;
    std::optional<std::chrono::milliseconds> m_followIdle;

    std::thread m_reader;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<State> m_state{State::kIdle};
    std::atomic<uint32_t> m_failureCode{0};
    std::atomic<bool> m_keepOpen{false};

    // Held by each control call, and by the reading thread while it weighs a
    // result against the control calls: a failure is a jump's only once the
    // jump has been asked for, and a refusal pauses the filter only when no
    // control call came after the one refused.
    std::mutex m_controlMutex;
    // Taken inside m_controlMutex or alone, never across a call into the plug-in.
    mutable std::mutex m_playMutex;
    ChannelPlayState m_play;
    // Set by the step callback inside readDataPacket, handled after it returns.
    std::atomic<bool> m_stepCallbackSeen{false};
    // The control sequence the last read call started under, when it was answered with the pause.
    static constexpr uint64_t kNotPaused = UINT64_MAX;
    std::atomic<uint64_t> m_pausedAtSeq{kNotPaused};

    // Reading thread only.
    uint8_t m_buffer[ts::kBlockSize] = {};
    CDataPacket m_packet;
    uint64_t m_meterSeq = 0;
    uint64_t m_bytes = 0;
    bool m_lastBlockHadPcr = false;
    // Following: the file's size at the last look, before the reads that
    // followed it, and when it last changed.
    int64_t m_sizeSeen = -1;
    std::chrono::steady_clock::time_point m_changedAt{};
    ResultCounts m_results;
    PacingMeter m_pacing;
};

}  // namespace host
