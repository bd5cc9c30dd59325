/*
 * Passes each request, such as a seek or a speed change, on to the channels that have not finished
 * and keeps the mode left in force. The first channel is the lead: positions and the total are
 * read from it alone. A request that was accepted can still fail later, so poll() collects what
 * the channels noticed since and corrects m_mode, reports the failure or retries a live seek.
 * m_startSeek and m_liveSeek tell it which request a late failure belongs to; seek() clears both,
 * so its callers set them afterwards.
 */
#include "playback_controller.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "host_codes.h"
#include "refusal_reasons.h"

namespace host {
namespace {

constexpr int kBarWidth = 24;

}  // namespace

std::string clockText(int64_t tenths)
{
    // A negative time would put minus signs into the remainders, so it is shown as 00:00.0.
    const int64_t clamped = std::max<int64_t>(tenths, 0);
    const auto seconds = static_cast<long long>(clamped / 10);
    const auto tenth = static_cast<int>(clamped % 10);
    char text[48];
    // The hours appear only from 3600 s on: 35999 tenths give 59:59.9 and 36000 give 1:00:00.0.
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%d", seconds / 3600, seconds / 60 % 60, seconds % 60,
                      tenth);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld.%d", seconds / 60, seconds % 60, tenth);
    return text;
}

// The vector must already hold a channel, because lead() is called here for the total, and it must
// outlive the controller, which keeps only a reference. Without an end time in tenths the total
// falls back to whole seconds times ten.
PlaybackController::PlaybackController(const std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
                                       Console& console, const StreamScan& scan, bool follow)
    : m_channels(channels), m_events(events), m_console(console), m_mode(ts::kSpeedNormal),
      m_playCode(ts::kSpeedNormal), m_scan(scan),
      m_totalTenths(lead().timeline().endTenths.value_or(int64_t(lead().totalSeconds()) * 10)), m_follow(follow)
{}

// The flag is set after seek(), which clears it. It stays up after an accepted jump, so a failure
// that poll() finds later still counts as a failed start.
bool PlaybackController::startSeek(uint32_t seconds)
{
    const bool applied = seek(seconds, false);
    m_startSeek = applied;
    m_startFailed = !applied;
    return applied;
}

bool PlaybackController::seek(int64_t seconds, bool relative)
{
    const int64_t total = lead().totalSeconds();
    // Any new seek takes the place of the start's or the live one, so a late failure is no longer
    // treated as theirs.
    m_startSeek = false;
    m_liveSeek = false;
    int64_t target = seconds;
    if (relative) {
        // While a jump is awaited the position does not show its target yet, so a relative seek
        // counts from the target: +10 during a jump to 40 s asks for 50 s.
        const int64_t current = lead().jumpAwaited() ? m_lastSeekTarget : lead().positionTenths() / 10;
        // Relative moves stop at the ends: -10 from 4 s goes to 0. An absolute target is passed on
        // as given, and one beyond the end is left for the channel to refuse.
        target = std::clamp<int64_t>(current + seconds, 0, total);
    }
    bool applied = false;
    for (const auto& channel : m_channels) {
        if (channel->finished())
            continue;
        const uint32_t code = channel->jump(static_cast<uint32_t>(target));
        if (code == ts::kOk) {
            applied = true;
            continue;
        }
        std::string why;
        if (code == ts::kErrJumpOutOfRange)
            why = std::to_string(target) + " s is beyond the end of the recording (" + std::to_string(total) + " s)";
        else if (code == ts::kErrJumpPending)
            why = "the previous seek is still under way";
        else
            why = describeResult(code) + " (" + std::to_string(code) + ")";
        m_console.message("seek: " + why);
        m_events.emit("seek_failed", channel->port(), {{"to", target}, {"code", code}, {"message", why}});
        // The first refusal ends the loop. True here means that a channel before this one has
        // already taken the jump.
        return applied;
    }
    // Relative seeks and the status line use this target for as long as the jump is awaited.
    m_lastSeekTarget = static_cast<uint32_t>(target);
    return applied;
}

bool PlaybackController::setSpeed(uint32_t code)
{
    bool applied = false;
    for (const auto& channel : m_channels) {
        if (channel->finished())
            continue;
        if (const uint32_t result = channel->setSpeed(code); result != ts::kOk) {
            m_console.message("speed " + speedLabel(code) + ": " + describeResult(result) + " (" +
                              std::to_string(result) + ")");
            return applied;
        }
        applied = true;
        // A step is not a change of speed, so it leaves no speed event.
        if (code != ts::kSpeedStepForward && code != ts::kSpeedStepBackward)
            m_events.emit("speed", channel->port(), {{"code", code}, {"speed", speedLabel(code)}});
    }
    // Reached only when no channel refused the code. Steps are recorded too, so m_mode can hold a
    // step code, which the status line shows as paused.
    m_mode = code;
    // Other codes leave m_playCode alone, so that play() can return to the speed used before them.
    if (isPlayingCode(code))
        m_playCode = code;
    return applied;
}

bool PlaybackController::step(bool backward)
{
    return setSpeed(backward ? ts::kSpeedStepBackward : ts::kSpeedStepForward);
}

void PlaybackController::togglePause()
{
    if (isPlayingCode(m_mode))
        pause();
    else
        play();
}

// Outside a playing mode no channel is called: the code is only remembered, and the next play()
// applies it.
void PlaybackController::changePlaySpeed(uint32_t code)
{
    if (isPlayingCode(m_mode)) {
        setSpeed(code);
        return;
    }
    m_playCode = code;
    m_console.message("speed " + speedLabel(code) + " when playing resumes");
}

void PlaybackController::faster()
{
    // Starts from m_playCode rather than m_mode, so repeated presses add up even while paused.
    changePlaySpeed(fasterCode(m_playCode));
}

void PlaybackController::slower()
{
    changePlaySpeed(slowerCode(m_playCode));
}

void PlaybackController::fastForward()
{
    // Repeated calls go from 8x to 16x and back to normal; any other mode, pause included, enters
    // at 8x.
    setSpeed(m_mode == ts::kSpeedFastForward8x    ? ts::kSpeedFastForward16x
             : m_mode == ts::kSpeedFastForward16x ? ts::kSpeedNormal
                                                  : ts::kSpeedFastForward8x);
}

void PlaybackController::reverse()
{
    setSpeed(isBackwardCode(m_mode) ? ts::kSpeedNormal : ts::kSpeedBackward1x);
}

void PlaybackController::goLive()
{
    // Comes first so that the jump aims at the total as it is now, not as it was at the last poll.
    refreshTotal();
    if (m_mode != ts::kSpeedNormal)
        setSpeed(ts::kSpeedNormal);
    // The total is the end time's whole second, always in the jump range. The
    // search there can meet the packet the recorder is writing and fail with
    // the end: retried a second earlier.
    const uint32_t newest = lead().totalSeconds();
    // Set after seek(), which clears the flag. With a total of 0 there is no earlier second to
    // fall back on, so no retry is prepared.
    m_liveSeek = seek(newest, false) && newest > 0;
}

// True means the failure has been dealt with and needs no report. The new seek() clears
// m_liveSeek, which limits this to one retry: if 120 s fails, 119 s is tried, and a failure there
// is reported.
bool PlaybackController::retryLiveSeek(const PlaybackChannel::SeekFailure& failure)
{
    if (!m_liveSeek || failure.code != ts::kEndOfFile || failure.target == 0)
        return false;
    // The failed jump left the channel paused, so playing has to be set going again for the retry.
    if (failure.paused)
        setSpeed(ts::kSpeedNormal);
    return seek(failure.target - 1, false);
}

void PlaybackController::refreshTotal()
{
    for (const auto& channel : m_channels) {
        if (channel->finished() || !channel->refreshTotal())
            continue;
        m_events.emit("total", channel->port(), {{"total", channel->totalSeconds()}});
    }
    // Whole seconds must not cut off known tenths: with 1234 stored, 123 s gives 1230 and changes
    // nothing, while 124 s raises it to 1240.
    m_totalTenths = std::max<int64_t>(m_totalTenths, int64_t(lead().totalSeconds()) * 10);
}

void PlaybackController::poll()
{
    // The filter looks at the file's length at most once a second; asking it
    // costs no file access.
    if (m_follow)
        refreshTotal();
    // The reports of all channels are gathered before any is acted on, since the reactions below
    // call every channel again. If several report a failure or a refusal, the last one counts.
    bool liveSpeedChosen = false;
    bool beginningReached = false;
    std::optional<PlaybackChannel::SeekFailure> seekFailure;
    std::optional<uint32_t> refusal;
    for (const auto& channel : m_channels) {
        // The call stands before the || so that it is made for each channel even when the result
        // is already true.
        beginningReached = channel->takeBeginningReached() || beginningReached;
        if (auto failure = channel->takeSeekFailure())
            seekFailure = failure;
        if (auto code = channel->takeRefusal())
            refusal = code;
        liveSpeedChosen = channel->takeLiveSpeedChosen() || liveSpeedChosen;
    }
    if (liveSpeedChosen && m_mode != ts::kSpeedNormal) {
        m_console.message("caught up with the recorder: playing on at 1x");
        // Only the controller's own codes change here; no speed is sent to the channels.
        m_mode = m_playCode = ts::kSpeedNormal;
    }
    if (seekFailure && !retryLiveSeek(*seekFailure))
        reportSeekFailure(*seekFailure);
    if (refusal)
        reportRefusal(*refusal);
    // Comes after the refusal, which sets m_mode to pause: this test then sees the pause and does
    // not start playing over it.
    if (beginningReached && isBackwardCode(m_mode)) {
        m_console.message("beginning reached: playing on at 1x");
        setSpeed(ts::kSpeedNormal);
    }
}

void PlaybackController::reportSeekFailure(const PlaybackChannel::SeekFailure& failure)
{
    // Where the failed jump left the filter.
    std::string where = clockText(lead().positionTenths());
    if (failure.code == ts::kEndOfFile)
        where += ", the end";
    else if (failure.code == ts::kBeginOfFile)
        where += ", the beginning";
    m_console.message("seek to " + std::to_string(failure.target) + " s failed: " +
                      whySeekFailed(failure.code, m_scan) + (failure.paused ? "; paused at " : "; now at ") + where);
    // m_playCode is kept, so play() resumes at the earlier speed.
    if (failure.paused)
        m_mode = ts::kSpeedPause;
    if (m_startSeek)
        m_startFailed = true;
}

void PlaybackController::reportRefusal(uint32_t code)
{
    // The message must be built before m_mode changes, because the label names the move that was
    // refused.
    m_console.message(speedLabel(m_mode) + " refused by the plug-in (" + std::to_string(code) +
                      "): " + whyRefused(code, m_scan) + "; paused at " + clockText(lead().positionTenths()));
    m_mode = ts::kSpeedPause;
    // Never reset: one refusal is enough to end a run that nothing can resume.
    m_refused = true;
}

bool PlaybackController::awaiting() const
{
    return std::any_of(m_channels.begin(), m_channels.end(), [](const auto& channel) {
        return !channel->finished() && (channel->jumpAwaited() || channel->stepAwaited());
    });
}

int64_t PlaybackController::totalTenths() const
{
    // A followed recording reaches at least to the tenth delivered last: the
    // plug-in's total is whole seconds.
    return m_follow ? std::max(m_totalTenths, lead().positionTenths()) : m_totalTenths;
}

std::string PlaybackController::statusText() const
{
    const int64_t totalTenths = this->totalTenths();
    const bool seeking = lead().jumpAwaited();
    // During a seek the bar already stands at the target, although the text gives no time.
    const int64_t position = seeking ? int64_t(m_lastSeekTarget) * 10 : lead().positionTenths();
    std::string text = "  " + (seeking ? std::string("seeking") : clockText(position)) + " / " + clockText(totalTenths);

    // A position past the total would fill more than the bar's width and make the count of dots
    // negative, which size_t turns into a huge length.
    const int64_t shown = std::clamp<int64_t>(position, 0, totalTenths);
    // For example, 450 of 1800 tenths fill 450 * 24 / 1800 = 6 characters. An unknown total of 0
    // leaves the bar empty instead of dividing by it.
    const int filled = totalTenths > 0 ? static_cast<int>(shown * kBarWidth / totalTenths) : 0;
    text += "  [" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '.') + "]  ";

    // The order matters: a step under way hides the mode, and live is shown only at normal speed.
    if (lead().stepAwaited())
        text += "stepping";
    else if (m_mode == ts::kSpeedNormal && lead().live())
        text += "live";
    else if (m_mode == ts::kSpeedPause || m_mode == ts::kSpeedStepForward || m_mode == ts::kSpeedStepBackward)
        text += "paused";
    else
        text += speedLabel(m_mode);
    // The plug-in's own whole seconds, as its progress calls report them.
    if (const auto seconds = lead().currentSeconds())
        text += "  (plug-in " + std::to_string(*seconds) + "/" + std::to_string(lead().totalSeconds()) + " s)";
    if (m_channels.size() > 1)
        text += "  (" + std::to_string(m_channels.size()) + " channels)";
    return text;
}

}  // namespace host
