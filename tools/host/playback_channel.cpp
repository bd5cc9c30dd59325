#include "playback_channel.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "decimal_text.h"
#include "refusal_reasons.h"
#include "speed_table.h"
#include "ts_scan.h"

namespace host {
namespace {

using ts::kPcrTicksPerMs;
using ts::pcrDistance;

constexpr const char* kFilterName = "ts_play";
// How often play at the end of a followed recording looks for new data.
constexpr auto kWriterPollPeriod = std::chrono::milliseconds(100);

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
    return mode == ts::kSpeedStepBackward || isBackwardCode(mode) || isFastForwardCode(mode);
}

}  // namespace

PlaybackChannel::PlaybackChannel(const tsdriver::PluginLibrary& plugin, uint32_t port, std::unique_ptr<OutputSink> sink,
                                 EventLog& events, ChangeSignal& changes, const Timeline& timeline,
                                 const StreamScan& scan)
    : m_plugin(plugin), m_port(port), m_sink(std::move(sink)), m_events(events), m_changes(changes),
      m_timeline(timeline), m_scan(scan), m_packet(m_buffer, ts::kBlockSize)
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
    const uint32_t code = openSource(path);
    if (code != ts::kOk) {
        m_failureCode = code;
        m_state = State::kFailed;
    }
    return code;
}

uint32_t PlaybackChannel::openSource(const std::string& path)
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

    m_path = path;
    refreshTotal();
    m_events.emit("opened", m_port, {{"path", path}, {"total", totalSeconds()}});
    return ts::kOk;
}

bool PlaybackChannel::refreshTotal()
{
    std::string text;
    if (m_media->getTotalTime(text) != ts::kOk)
        return false;
    const uint32_t total = parseUnsigned(text).value_or(0);
    return total > m_totalSeconds.exchange(total);
}

void PlaybackChannel::start(bool keepOpen)
{
    m_keepOpen = keepOpen;
    m_state = State::kPlaying;
    m_reader = std::thread([this] {
        readLoop();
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
    play(&ChannelPlayState::askJump, seconds);
    const uint32_t code = m_media->jumpByTime(std::to_string(seconds));
    if (code != ts::kOk)
        play(&ChannelPlayState::jumpRefusedAtOnce);
    return code;
}

uint32_t PlaybackChannel::setSpeed(uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    const uint64_t seq = play(&ChannelPlayState::askSpeed, code);
    const uint32_t result = m_media->setReadSpeed(code);
    if (result != ts::kOk)
        play(&ChannelPlayState::speedRefused, seq);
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
    results.seekFailures += playNow().jumpsRefused();
    return results;
}

std::optional<PlaybackChannel::SeekFailure> PlaybackChannel::takeSeekFailure()
{
    return play(&ChannelPlayState::takeSeekFailure);
}

std::optional<uint32_t> PlaybackChannel::takeRefusal()
{
    return play(&ChannelPlayState::takeRefusal);
}

ChannelPlayState PlaybackChannel::playNow() const
{
    std::lock_guard<std::mutex> lock(m_playMutex);
    return m_play;
}

int32_t PlaybackChannel::onStepDelivered(uint32_t port)
{
    std::lock_guard<std::mutex> lock(g_channelsMutex);
    if (const auto found = g_channelsByPort.find(port); found != g_channelsByPort.end())
        found->second->m_stepCallbackSeen = true;
    return 0;
}

void PlaybackChannel::readLoop()
{
    while (!m_stopRequested) {
        ReadCall call;
        call.start = playNow().callStart();
        m_packet.setDataLen(ts::kBlockSize);
        call.code = m_source->readDataPacket(&m_packet);
        call.arrivalMicros = nowMicros();
        call.controlDuringCall = playNow().controlSeq() != call.start.seq;
        m_pausedAtSeq = call.code == ts::kPaused ? call.start.seq : kNotPaused;
        if (!handleResult(call)) {
            m_changes.notify();
            return;
        }
    }
    m_state = State::kStopped;
}

bool PlaybackChannel::handleResult(const ReadCall& call)
{
    if (landsAtEndWithoutPcr(call.code))
        checkJumpDone();
    else if (failsAwaitedJump(call.code))
        return jumpFailedWith(call.code);
    switch (call.code) {
    case ts::kOk:
        return onDelivered(call);
    case ts::kPacingWait:
        ++m_results.pacingWaits;
        // Behind the writer, so that the idle time counts from its last write.
        if (m_followIdle)
            fileChanged();
        return true;
    case ts::kPaused:
        return onPaused(call);
    case ts::kEndOfFile:
        return onEnd(call);
    case ts::kBeginOfFile:
        onBeginning();
        return true;
    default:
        return onFailure(call);
    }
}

bool PlaybackChannel::onDelivered(const ReadCall& call)
{
    ++m_results.delivered;
    if (!deliver(call)) {
        m_state = State::kOutputClosed;
        return false;
    }
    // The callback comes inside the call that delivered the step's last block.
    if (m_stepCallbackSeen.exchange(false) && play(&ChannelPlayState::endBackwardStep))
        announceStepDone("backward");
    trackForwardStep(call.code, call.start.seq);
    play(&ChannelPlayState::blockDelivered);
    // A jump has landed once a block shows where: the first with a PCR.
    if (m_lastBlockHadPcr)
        checkJumpDone();
    else if (playNow().jumpAwaited())
        noteDeliveryAfterJump();
    return true;
}

bool PlaybackChannel::onPaused(const ReadCall& call)
{
    ++m_results.paused;
    m_pacing.restart();
    if (!flushOutput())
        return false;
    trackForwardStep(call.code, call.start.seq);
    return true;
}

bool PlaybackChannel::onEnd(const ReadCall& call)
{
    ++m_results.ends;
    if (!flushOutput())
        return false;
    if (m_followIdle)
        return followTheWriter(call);
    // Fast forward that runs into the end goes on without pausing the filter.
    if (!m_media->isReadEnd())
        return true;
    refuseStepAtEnd(call);
    return endHere();
}

void PlaybackChannel::refuseStepAtEnd(const ReadCall& call)
{
    // A forward step asked for at the end has no frame to go to.
    if (call.start.mode == ts::kSpeedStepForward && playNow().stepAwaited())
        refuse(call.code, call.start);
}

bool PlaybackChannel::endHere()
{
    m_pacing.restart();
    if (play(&ChannelPlayState::reachEnd))
        m_events.emit("end", m_port, withTimes({}));
    if (m_keepOpen)
        return true;
    m_state = State::kEnded;
    return false;
}

bool PlaybackChannel::followTheWriter(const ReadCall& call)
{
    // Not the end: fast forward found no key position ahead, and what comes
    // next is played at 1x behind the writer; or a backward frame met the
    // end, and backward play goes on.
    const bool atEnd = m_media->isReadEnd() != 0;
    if (!atEnd && !isFastForwardCode(call.start.mode))
        return true;
    // Data written after the edge is delivered at its own pace, not as a burst.
    m_pacing.restart();
    if (play(&ChannelPlayState::reachLiveEdge))
        m_events.emit("live", m_port, withTimes({{"total", totalSeconds()}}));
    if (atEnd) {
        const uint64_t controlSeq = playNow().controlSeq();
        refuseStepAtEnd(call);
        switch (waitForTheWriter(controlSeq)) {
        case EdgeWait::kGrown:
            break;
        case EdgeWait::kControlCall:
        case EdgeWait::kStopped:
            return true;
        case EdgeWait::kIdle:
            return endHere();
        }
    }
    // A step that met the edge stays paused; playing goes on at 1x.
    const uint32_t askedMode = playNow().mode();
    if (!isPlayingCode(askedMode))
        return true;
    setSpeed(ts::kSpeedNormal);
    if (askedMode != ts::kSpeedNormal) {
        play(&ChannelPlayState::reportLiveSpeed);
        m_changes.notify();
    }
    return true;
}

PlaybackChannel::EdgeWait PlaybackChannel::waitForTheWriter(uint64_t controlSeq)
{
    while (!m_stopRequested) {
        // Data written since the last look, even just before the edge, is read at once.
        if (fileChanged())
            return EdgeWait::kGrown;
        if (playNow().controlSeq() != controlSeq)
            return EdgeWait::kControlCall;
        if (std::chrono::steady_clock::now() - m_changedAt >= *m_followIdle)
            return EdgeWait::kIdle;
        std::this_thread::sleep_for(kWriterPollPeriod);
    }
    return EdgeWait::kStopped;
}

bool PlaybackChannel::fileChanged()
{
    struct stat status
    {
    };
    const int64_t size = ::stat(m_path.c_str(), &status) == 0 ? int64_t(status.st_size) : -1;
    if (size == m_sizeSeen)
        return false;
    m_sizeSeen = size;
    m_changedAt = std::chrono::steady_clock::now();
    return true;
}

void PlaybackChannel::onBeginning()
{
    ++m_results.beginnings;
    m_pacing.restart();
    play(&ChannelPlayState::reachBeginning);
    m_events.emit("beginning", m_port, withTimes({}));
    play(&ChannelPlayState::reportBeginning);
    m_changes.notify();
}

bool PlaybackChannel::onFailure(const ReadCall& call)
{
    // A key-frame move or step the plug-in cannot make, or whose read
    // fails because the file was cut shorter behind it, leaves the
    // channel paused where it delivered last.
    if ((call.code == ts::kErrSearchOrClockFailed || call.code == ts::kErrReadFailed) &&
        movesByKeyPositions(call.start.mode)) {
        refuse(call.code, call.start);
        return true;
    }
    ++m_results.failures;
    m_failureCode = call.code;
    m_events.emit("failure", m_port, {{"code", call.code}, {"message", describeResult(call.code)}});
    m_state = State::kFailed;
    return false;
}

bool PlaybackChannel::failsAwaitedJump(uint32_t code)
{
    if (code == ts::kOk || code == ts::kPacingWait || code == ts::kPaused)
        return false;
    // A jump is carried out by the first read call after it was asked for:
    // once it is no longer pending, a failure of that call is the jump's.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    return playNow().jumpAwaited() && currentSeconds();
}

void PlaybackChannel::noteDeliveryAfterJump()
{
    // Only a block of a read that came after the jump was carried out counts.
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (playNow().jumpAwaited() && currentSeconds())
        play(&ChannelPlayState::noteDeliveryAfterJump);
}

bool PlaybackChannel::landsAtEndWithoutPcr(uint32_t code)
{
    // A jump to a PAT that no PCR follows delivers the rest of the file without
    // showing where it landed: the plug-in's time says so.
    if (code != ts::kEndOfFile || !playNow().jumpDeliveredThrough())
        return false;
    if (const auto seconds = currentSeconds())
        play(&ChannelPlayState::setPosition, int64_t(*seconds) * 10);
    return true;
}

bool PlaybackChannel::jumpFailedWith(uint32_t code)
{
    ++m_results.seekFailures;
    m_pacing.restart();
    if (!flushOutput())
        return false;
    play(&ChannelPlayState::jumpFailedWith, code, m_timeline.endTenths.value_or(int64_t(totalSeconds()) * 10));
    const bool paused = pauseAfterRefusal(playNow().jumpSeq());
    m_events.emit(
        "seek_failed", m_port,
        withTimes({{"to", playNow().jumpTarget()}, {"code", code}, {"message", whySeekFailed(code, m_scan)}}));
    play(&ChannelPlayState::reportSeekFailure, code, paused);
    m_changes.notify();
    return true;
}

void PlaybackChannel::refuse(uint32_t code, const ChannelPlayState::CallStart& start)
{
    ++m_results.refusals;
    // Calls already under way when the filter was paused fail the same way.
    if (!playNow().refusalIsNew(start.seq))
        return;
    // A control call after the refused one has taken its place.
    if (!pauseAfterRefusal(start.seq))
        return;
    play(&ChannelPlayState::refuse, start.seq);
    m_events.emit(
        "refused", m_port,
        withTimes({{"speed", speedLabel(start.mode)}, {"code", code}, {"message", whyRefused(code, m_scan)}}));
    play(&ChannelPlayState::reportRefusal, code);
    m_changes.notify();
}

bool PlaybackChannel::pauseAfterRefusal(uint64_t seqAfter)
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (!play(&ChannelPlayState::pauseIfLatest, seqAfter))
        return false;
    m_media->setReadSpeed(ts::kSpeedPause);
    return true;
}

bool PlaybackChannel::deliver(const ReadCall& call)
{
    const uint32_t length = m_packet.getDataLen();
    m_bytes += length;
    // A block read across a control call may be timed by either anchor: not measured.
    if (call.controlDuringCall || call.start.seq != m_meterSeq) {
        m_pacing.restart();
        m_meterSeq = playNow().controlSeq();
    }
    const auto pcr = firstPcrInBlock(m_buffer, length);
    m_lastBlockHadPcr = pcr.has_value();
    if (pcr && m_timeline.beginPcrBase)
        play(&ChannelPlayState::setPosition, tenthsFromBegin(*pcr, *m_timeline.beginPcrBase));
    const uint32_t mode = playNow().mode();
    const bool paced = isPacedForwardCode(mode);
    if (!call.controlDuringCall && paced)
        m_pacing.block(call.arrivalMicros, pcr, signedSpeed(mode));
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
    if (play(&ChannelPlayState::forwardStepRead, code, seqAtCall))
        announceStepDone("forward");
}

void PlaybackChannel::announceStepDone(const char* direction)
{
    m_events.emit("step_done", m_port, withTimes({{"direction", direction}}));
    m_changes.notify();
}

void PlaybackChannel::checkJumpDone()
{
    if (!playNow().jumpAwaited())
        return;
    if (!currentSeconds())
        return;
    const auto target = play(&ChannelPlayState::landJump);
    if (!target)
        return;
    m_events.emit("jumped", m_port, withTimes({{"to", *target}}));
    m_changes.notify();
}

JsonDocument PlaybackChannel::withTimes(JsonDocument fields) const
{
    if (const auto seconds = currentSeconds())
        fields["time"] = *seconds;
    fields["position"] = double(playNow().positionTenths()) / 10;
    return fields;
}

}  // namespace host
