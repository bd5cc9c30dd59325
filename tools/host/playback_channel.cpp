#include "playback_channel.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "decimal_text.h"
#include "speed_table.h"
#include "ts_scan.h"

namespace host {
namespace {

using ts::kPcrTicksPerMs;
using ts::pcrDistance;

constexpr const char* kFilterName = "ts_play";

// The step callback carries only the port id.
std::mutex g_channelsMutex;
std::map<uint32_t, PlaybackChannel*> g_channelsByPort;

int64_t nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Key-frame modes and the backward step move the read position by searches;
// the failure of such a search refuses the mode, it does not end playing.
bool movesByKeyPositions(uint32_t mode)
{
    return mode == ts::kSpeedStepBackward || isBackwardCode(mode) || mode == ts::kSpeedFastForward8x ||
           mode == ts::kSpeedFastForward16x;
}

}  // namespace

PlaybackChannel::PlaybackChannel(const tsdriver::PluginLibrary& plugin, uint32_t port, std::unique_ptr<OutputSink> sink,
                                 EventLog& events, ChangeSignal& changes, const Timeline& timeline)
    : m_plugin(plugin), m_port(port), m_sink(std::move(sink)), m_events(events), m_changes(changes),
      m_timeline(timeline), m_packet(m_buffer, ts::kBlockSize)
{}

PlaybackChannel::~PlaybackChannel()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(g_channelsMutex);
        g_channelsByPort.erase(m_port);
    }
    if (m_source) {
        m_source->releaseSource();
        m_plugin.exports().deleteSourceFilter(m_port);
    }
}

uint32_t PlaybackChannel::open(const std::string& path)
{
    m_source = m_plugin.exports().createSourceFilter(m_port, kFilterName);
    if (!m_source)
        return ts::kErrLockFailed;
    m_source->setFilePath(path, 0);
    if (const uint32_t code = m_source->openDestSource(); code != ts::kOk)
        return code;
    m_media = m_plugin.exports().getMediaOperateInstance(m_port);
    if (!m_media)
        return ts::kErrLockFailed;
    {
        std::lock_guard<std::mutex> lock(g_channelsMutex);
        g_channelsByPort[m_port] = this;
    }
    m_media->setStepCallback(&PlaybackChannel::onStepDelivered);

    std::string total;
    if (m_media->getTotalTime(total) == ts::kOk)
        m_totalSeconds = parseUnsigned(total).value_or(0);
    m_events.emit("opened", m_port, {{"path", path}, {"total", m_totalSeconds}});
    return ts::kOk;
}

void PlaybackChannel::start(bool keepOpen)
{
    m_state = State::kPlaying;
    m_reader = std::thread([this, keepOpen] {
        readLoop(keepOpen);
    });
}

void PlaybackChannel::stop()
{
    if (m_state.load() == State::kPlaying)
        m_sink->hurry();
    m_stopRequested = true;
    if (m_reader.joinable())
        m_reader.join();
}

bool PlaybackChannel::finished() const
{
    const State state = m_state.load();
    return state != State::kIdle && state != State::kPlaying;
}

uint32_t PlaybackChannel::jump(uint32_t seconds)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_jumpSeq = ++m_controlSeq;
    m_jumpTarget = seconds;
    m_jumpAwaited = true;
    const uint32_t code = m_media->jumpByTime(std::to_string(seconds));
    if (code != ts::kOk) {
        m_jumpAwaited = false;
        ++m_jumpsRefused;
    }
    return code;
}

uint32_t PlaybackChannel::setSpeed(uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    const uint64_t seq = ++m_controlSeq;
    if (code == ts::kSpeedStepForward || code == ts::kSpeedStepBackward) {
        m_stepBackward = code == ts::kSpeedStepBackward;
        m_stepSeq = seq;
    } else {
        m_stepSeq = 0;
    }
    m_modeCode = code;
    const uint32_t result = m_media->setReadSpeed(code);
    if (result != ts::kOk) {
        uint64_t expected = seq;
        m_stepSeq.compare_exchange_strong(expected, 0);
    }
    return result;
}

std::optional<uint32_t> PlaybackChannel::currentSeconds() const
{
    std::string text;
    if (m_media->getCurPlayTime(text) != ts::kOk)
        return std::nullopt;
    return parseUnsigned(text);
}

ResultCounts PlaybackChannel::results() const
{
    ResultCounts results = m_results;
    results.seekFailures += m_jumpsRefused.load();
    return results;
}

std::optional<PlaybackChannel::SeekFailure> PlaybackChannel::takeSeekFailure()
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return std::exchange(m_seekFailure, std::nullopt);
}

std::optional<uint32_t> PlaybackChannel::takeRefusal()
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    return std::exchange(m_refusal, std::nullopt);
}

int32_t PlaybackChannel::onStepDelivered(uint32_t port)
{
    std::lock_guard<std::mutex> lock(g_channelsMutex);
    if (const auto found = g_channelsByPort.find(port); found != g_channelsByPort.end())
        found->second->m_stepCallbackSeen = true;
    return 0;
}

void PlaybackChannel::readLoop(bool keepOpen)
{
    while (!m_stopRequested) {
        const uint64_t seqAtCall = m_controlSeq.load();
        const uint32_t modeAtCall = m_modeCode.load();
        m_packet.setDataLen(ts::kBlockSize);
        const uint32_t code = m_source->readDataPacket(&m_packet);
        const int64_t arrival = nowMicros();
        const bool controlDuringCall = m_controlSeq.load() != seqAtCall;
        if (!handleResult(code, arrival, seqAtCall, modeAtCall, controlDuringCall, keepOpen)) {
            m_changes.notify();
            return;
        }
    }
    m_state = State::kStopped;
}

bool PlaybackChannel::handleResult(uint32_t code, int64_t arrivalMicros, uint64_t seqAtCall, uint32_t modeAtCall,
                                   bool controlDuringCall, bool keepOpen)
{
    if (landsAtEndWithoutPcr(code))
        checkJumpDone();
    else if (failsAwaitedJump(code))
        return jumpFailedWith(code);
    switch (code) {
    case ts::kOk:
        ++m_results.delivered;
        if (!deliver(arrivalMicros, seqAtCall, controlDuringCall)) {
            m_state = State::kOutputClosed;
            return false;
        }
        // The callback comes inside the call that delivered the step's last block.
        if (m_stepCallbackSeen.exchange(false)) {
            const uint64_t stepSeq = m_stepSeq.load();
            if (stepSeq != 0 && m_stepBackward)
                finishStep(stepSeq, "backward");
        }
        trackForwardStep(code, seqAtCall);
        m_endReported = false;
        // A jump has landed once a block shows where: the first with a PCR.
        if (m_lastBlockHadPcr)
            checkJumpDone();
        else if (m_jumpAwaited)
            noteDeliveryAfterJump();
        return true;
    case ts::kPacingWait:
        ++m_results.pacingWaits;
        return true;
    case ts::kPaused:
        ++m_results.paused;
        m_pacing.restart();
        if (!flushOutput())
            return false;
        trackForwardStep(code, seqAtCall);
        return true;
    case ts::kEndOfFile:
        ++m_results.ends;
        if (!flushOutput())
            return false;
        // Fast forward that runs into the end goes on without pausing the filter.
        if (!m_media->isReadEnd())
            return true;
        m_pacing.restart();
        m_stepSeq = 0;
        // A filter kept open at its end answers every read so: one end, one event.
        if (!std::exchange(m_endReported, true))
            m_events.emit("end", m_port, withTimes({}));
        if (keepOpen)
            return true;
        m_state = State::kEnded;
        return false;
    case ts::kBeginOfFile:
        ++m_results.beginnings;
        m_pacing.restart();
        m_stepSeq = 0;
        m_endReported = false;
        // Reading resumes at the file's first PAT.
        m_positionTenths = 0;
        m_events.emit("beginning", m_port, withTimes({}));
        m_beginningReached = true;
        m_changes.notify();
        return true;
    default:
        // A key-frame move or step the plug-in cannot make, or whose read
        // fails because the file was cut shorter behind it, leaves the
        // channel paused where it delivered last.
        if ((code == ts::kErrSearchOrClockFailed || code == ts::kErrReadFailed) && movesByKeyPositions(modeAtCall)) {
            refuse(code, seqAtCall, modeAtCall);
            return true;
        }
        ++m_results.failures;
        m_failureCode = code;
        m_events.emit("failure", m_port, {{"code", code}, {"message", describeResult(code)}});
        m_state = State::kFailed;
        return false;
    }
}

bool PlaybackChannel::failsAwaitedJump(uint32_t code)
{
    if (code == ts::kOk || code == ts::kPacingWait || code == ts::kPaused)
        return false;
    // A jump is carried out by the first read call after it was asked for:
    // once it is no longer pending, a failure of that call is the jump's.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    return m_jumpAwaited && currentSeconds();
}

void PlaybackChannel::noteDeliveryAfterJump()
{
    // Only a block of a read that came after the jump was carried out counts.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (m_jumpAwaited && currentSeconds())
        m_deliveredJumpSeq = m_jumpSeq;
}

bool PlaybackChannel::landsAtEndWithoutPcr(uint32_t code)
{
    // A jump to a PAT that no PCR follows delivers the rest of the file without
    // showing where it landed: the plug-in's time says so.
    if (code != ts::kEndOfFile || !m_jumpAwaited || m_deliveredJumpSeq != m_jumpSeq)
        return false;
    if (const auto seconds = currentSeconds())
        m_positionTenths = int64_t(*seconds) * 10;
    return true;
}

bool PlaybackChannel::jumpFailedWith(uint32_t code)
{
    ++m_results.seekFailures;
    m_pacing.restart();
    if (!flushOutput())
        return false;
    m_stepSeq = 0;
    // A jump that ran into an end leaves the filter there; any other failure
    // puts it back where it was.
    if (code == ts::kEndOfFile)
        m_positionTenths = m_timeline.endTenths.value_or(int64_t(m_totalSeconds) * 10);
    else if (code == ts::kBeginOfFile)
        m_positionTenths = 0;
    const bool paused = pauseAfterRefusal(m_jumpSeq);
    const uint32_t target = m_jumpTarget.load();
    m_events.emit("seek_failed", m_port,
                  withTimes({{"to", target}, {"code", code}, {"message", describeResult(code)}}));
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        m_seekFailure = SeekFailure{target, code, paused};
    }
    m_jumpAwaited = false;
    m_changes.notify();
    return true;
}

void PlaybackChannel::refuse(uint32_t code, uint64_t seqAtCall, uint32_t modeAtCall)
{
    ++m_results.refusals;
    // Calls already under way when the filter was paused fail the same way.
    if (m_refusedSeq == seqAtCall)
        return;
    // A control call after the refused one has taken its place.
    if (!pauseAfterRefusal(seqAtCall))
        return;
    m_refusedSeq = seqAtCall;
    m_stepSeq = 0;
    m_events.emit("refused", m_port,
                  withTimes({{"speed", speedLabel(modeAtCall)}, {"code", code}, {"message", describeResult(code)}}));
    {
        std::lock_guard<std::mutex> lock(m_reportMutex);
        m_refusal = code;
    }
    m_changes.notify();
}

bool PlaybackChannel::pauseAfterRefusal(uint64_t seqAfter)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (m_controlSeq.load() != seqAfter)
        return false;
    m_modeCode = ts::kSpeedPause;
    m_media->setReadSpeed(ts::kSpeedPause);
    return true;
}

bool PlaybackChannel::deliver(int64_t arrivalMicros, uint64_t seqAtCall, bool controlDuringCall)
{
    const uint32_t length = m_packet.getDataLen();
    m_bytes += length;
    // A block read across a control call may be timed by either anchor: not measured.
    if (controlDuringCall || seqAtCall != m_meterSeq) {
        m_pacing.restart();
        m_meterSeq = m_controlSeq.load();
    }
    const auto pcr = firstPcrInBlock(m_buffer, length);
    m_lastBlockHadPcr = pcr.has_value();
    if (pcr && m_timeline.beginPcrBase)
        m_positionTenths = tenthsFromBegin(*pcr, *m_timeline.beginPcrBase);
    const uint32_t mode = m_modeCode.load();
    const bool paced = isPacedForwardCode(mode);
    if (!controlDuringCall && paced)
        m_pacing.block(arrivalMicros, pcr, signedSpeed(mode));
    m_sink->setPacedSpeed(paced ? signedSpeed(mode) : 0);
    return m_sink->write(m_buffer, length);
}

// The stream stops at a pause or an end: what the output holds back for the
// next PCR goes out now.
bool PlaybackChannel::flushOutput()
{
    if (m_sink->flush())
        return true;
    m_state = State::kOutputClosed;
    return false;
}

// A forward step has ended when, after the step was asked for, blocks were
// delivered and then the filter reports the pause.
void PlaybackChannel::trackForwardStep(uint32_t code, uint64_t seqAtCall)
{
    const uint64_t stepSeq = m_stepSeq.load();
    if (stepSeq == 0 || m_stepBackward || seqAtCall < stepSeq)
        return;
    if (stepSeq != m_countedStepSeq) {
        m_countedStepSeq = stepSeq;
        m_stepBlocks = 0;
    }
    if (code == ts::kOk)
        ++m_stepBlocks;
    else if (code == ts::kPaused && m_stepBlocks > 0)
        finishStep(stepSeq, "forward");
}

void PlaybackChannel::finishStep(uint64_t stepSeq, const char* direction)
{
    if (m_stepSeq.compare_exchange_strong(stepSeq, 0)) {
        m_events.emit("step_done", m_port, withTimes({{"direction", direction}}));
        m_changes.notify();
    }
}

void PlaybackChannel::checkJumpDone()
{
    if (!m_jumpAwaited)
        return;
    const auto seconds = currentSeconds();
    if (!seconds)
        return;
    bool awaited = true;
    if (m_jumpAwaited.compare_exchange_strong(awaited, false)) {
        m_events.emit("jumped", m_port, withTimes({{"to", m_jumpTarget.load()}}));
        m_changes.notify();
    }
}

JsonDocument PlaybackChannel::withTimes(JsonDocument fields) const
{
    if (const auto seconds = currentSeconds())
        fields["time"] = *seconds;
    fields["position"] = double(m_positionTenths.load()) / 10;
    return fields;
}

}  // namespace host
