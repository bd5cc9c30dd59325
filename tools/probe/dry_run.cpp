#include "dry_run.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "channel_driver.h"
#include "fake_platform.h"
#include "host_codes.h"
#include "ts_constants.h"
#include "ts_file_source_codes.h"
#include "ts_srcfilter.h"

namespace host {
namespace {

// The dry run's filter lives on a port of the linked code's own registry,
// which no other part of ts_play uses.
constexpr uint32_t kDryRunPort = 0;
// Beyond the time a mode needs at its pace, for the searches and waits around it.
constexpr int64_t kSlackMs = 10000;
// Reads are bounded by virtual time; this bounds them too where a result comes
// back without the clock moving.
constexpr uint64_t kMaxCallsPerScript = 50000000;
// How long a pause is watched for a block that should not come.
constexpr int64_t kPauseWatchMs = 1000;

// A move to the next key position steps the play time further than the PCRs
// within a frame lie apart (at most 100 ms), or back.
constexpr uint64_t kMoveStepTicks = 150 * 90;

// The moves among the first PCRs of the delivered blocks, the first frame's included.
uint64_t movesIn(const std::vector<uint64_t>& pcrBases)
{
    uint64_t moves = pcrBases.empty() ? 0 : 1;
    for (size_t i = 1; i < pcrBases.size(); ++i)
        moves += pcrBases[i] < pcrBases[i - 1] || pcrBases[i] - pcrBases[i - 1] > kMoveStepTicks ? 1 : 0;
    return moves;
}

// The number after the last occurrence of the text in the message.
std::optional<int64_t> numberAfter(const std::string& message, const std::string& text, size_t before)
{
    const size_t at = message.rfind(text, before);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoll(message.c_str() + at + text.size(), nullptr, 10);
}

// "... is TIME, and the POSNAME pos is POS!": the plug-in's milestone lines
// that carry a time and a file position.
struct TimeAndPosition
{
    int64_t time = 0;
    int64_t position = 0;
};

std::optional<TimeAndPosition> timeAndPosition(const std::string& milestone, const std::string& posName)
{
    const auto lines = fake::logLinesContaining(milestone);
    if (lines.empty())
        return std::nullopt;
    const std::string& message = lines.back().message;
    const std::string posText = ", and the " + posName + " is ";
    const size_t posAt = message.rfind(posText);
    if (posAt == std::string::npos)
        return std::nullopt;
    const auto time = numberAfter(message, " is ", posAt);
    if (!time)
        return std::nullopt;
    return TimeAndPosition{*time, std::strtoll(message.c_str() + posAt + posText.size(), nullptr, 10)};
}

// The inner result of a failed opening search, as its log line gives it.
std::optional<uint32_t> searchFailure(const std::string& text)
{
    const auto lines = fake::logLinesContaining(text);
    if (lines.empty())
        return std::nullopt;
    return lines.back().code;
}

// How the failed search ended, from the lines it logged: damaged data that
// the synchronizer could not read through, the block walk's limit, a failed
// read, or the end of the file.
std::string searchDetail()
{
    if (!fake::logLinesContaining("Cann't find synchronous byte").empty())
        return ": the search met 9400 bytes without three sync bytes 188 apart";
    if (!fake::logLinesContaining("Cann't find").empty())
        return ": the search gives up after 188,000,000 bytes of packets without one";
    if (searchFailure("Failed to synchronize and read data") == ts::kErrReadFailed)
        return ": reading the file failed";
    return ": the search reached the end of the file first";
}

// Why the open failed, from the plug-in's own log lines.
std::string openFailureReason(uint32_t code)
{
    if (code == ts::kErrOpenFailed) {
        const auto lines = fake::logLinesContaining("system error is ");
        const auto error =
            lines.empty() ? std::nullopt : numberAfter(lines.back().message, "system error is ", std::string::npos);
        return "the file could not be opened" +
               (error ? std::string(": ") + std::strerror(int(*error)) : std::string());
    }
    if (code != ts::kErrSearchOrClockFailed)
        return describeResult(code) + " (" + std::to_string(code) + ")";
    if (searchFailure("whose payload is PAT table"))
        return "no PAT found" + searchDetail();
    if (searchFailure("[CTsSrcFilter::readBeginTime] Failed to get PCR"))
        return "no PCR after the first PAT, so no begin time" + searchDetail();
    if (searchFailure("Failed to get PCR backward"))
        return "no PCR near the end: the backward search from the end finds none, so no end time" + searchDetail();
    return describeResult(code) + " (" + std::to_string(code) + ")";
}

// A result after which a mode goes on: a delivery or a wait for its pace.
bool goesOn(uint32_t code)
{
    return code == ts::kOk || code == ts::kPacingWait;
}

double secondsSince(int64_t startMs)
{
    return double(fake::now() - startMs) / 1000.0;
}

// A fresh filter on the file, its log recorded from the open on.
class Script
{
public:
    explicit Script(const std::string& path) : m_driver(tsdriver::linkedExports(), kDryRunPort, "dry run")
    {
        fake::clearLog();
        m_openCode = m_driver.valid() ? m_driver.open(path) : uint32_t(ts::kErrLockFailed);
    }

    bool opened() const { return m_openCode == ts::kOk; }
    uint32_t openCode() const { return m_openCode; }
    tsdriver::ChannelDriver& driver() { return m_driver; }

    // Reads until stop says so or the virtual time since now passes limitMs;
    // the outcome, with the time it took.
    tsdriver::ReadOutcome readFor(int64_t limitMs, const std::function<bool(uint32_t)>& stop)
    {
        const int64_t start = fake::now();
        return m_driver.readUntil(
            [&](uint32_t code) {
                return stop(code) || fake::now() - start > limitMs;
            },
            kMaxCallsPerScript);
    }

    // Reads until the first block after a jump; the jump's landing.
    SeekLanding land(uint32_t target, const FileTimes& times)
    {
        SeekLanding landing;
        landing.targetSeconds = target;
        fake::clearLog();
        landing.code = m_driver.jump(target);
        if (landing.code != ts::kOk)
            return landing;
        m_driver.clearDelivered();
        const auto outcome = readFor(kSlackMs, [this](uint32_t code) {
            return !goesOn(code) || !m_driver.delivered().pcrBases.empty();
        });
        if (const auto after = timeAndPosition("after jumping is", "pos"))
            landing.landedOffset = after->position;
        if (!m_driver.delivered().pcrBases.empty())
            landing.landedTenths = tenthsFromBegin(m_driver.delivered().pcrBases.front(), times.beginPcrBase);
        else
            landing.code = goesOn(outcome.code) ? uint32_t(ts::kErrSearchOrClockFailed) : outcome.code;
        return landing;
    }

    // Plays in a mode until it reaches the result that ends it.
    Reach reach(uint32_t code, uint32_t goal, int64_t limitMs)
    {
        Reach result;
        result.tried = true;
        const int64_t start = fake::now();
        m_driver.speed(code);
        const auto outcome = readFor(limitMs, [this](uint32_t read) {
            // Backward play's frame that meets the end of the file does not pause it.
            if (read == ts::kEndOfFile)
                return m_driver.readEnd();
            return !goesOn(read);
        });
        result.code = outcome.code;
        result.reached = outcome.code == goal && (goal != ts::kEndOfFile || m_driver.readEnd());
        result.seconds = secondsSince(start);
        return result;
    }

    // A single-frame step: made when blocks came and the filter then paused,
    // or, backwards, when it called back that the frame was delivered.
    StepOutcome step(bool backward)
    {
        StepOutcome outcome;
        outcome.tried = true;
        m_driver.clearDelivered();
        const uint64_t stepsBefore = m_driver.stepsDelivered();
        const int64_t start = fake::now();
        m_driver.step(backward);
        const auto read = readFor(kSlackMs, [&](uint32_t code) {
            return (backward && m_driver.stepsDelivered() != stepsBefore) || !goesOn(code);
        });
        outcome.code = read.code;
        outcome.seconds = secondsSince(start);
        outcome.made = m_driver.delivered().blocks > 0 &&
                       (backward ? m_driver.stepsDelivered() != stepsBefore : read.code == ts::kPaused);
        if (!outcome.made)
            outcome.reason = read.code == ts::kPaused
                                 ? std::string("nothing was delivered")
                                 : describeResult(read.code) + " (" + std::to_string(read.code) + ")";
        return outcome;
    }

private:
    tsdriver::ChannelDriver m_driver;
    uint32_t m_openCode = 0;
};

// Opens, then jumps to the middle and waits for its first block; false when it does not land.
bool landInTheMiddle(Script& script, const FileTimes& times)
{
    return script.opened() && script.land(tenthTargetSeconds(times, 5), times).code == ts::kOk;
}

}  // namespace

std::optional<FileTimes> openTimes(const std::string& path, uint32_t& code, std::string& reason)
{
    Script script(path);
    code = script.openCode();
    if (!script.opened()) {
        reason = openFailureReason(code);
        return std::nullopt;
    }
    // Both times are on the clock whose origin is the begin time.
    const auto begin = timeAndPosition("the begin time of the file[", "begin pos");
    const auto end = timeAndPosition("the end time of the file[", "end pos");
    auto& driver = script.driver();
    script.readFor(kSlackMs, [&driver](uint32_t result) {
        return !goesOn(result) || !driver.delivered().pcrBases.empty();
    });
    if (!begin || !end || driver.delivered().pcrBases.empty()) {
        reason = "the plug-in opened the file without telling its begin and end times";
        return std::nullopt;
    }
    const ts::RecordingReader& reader = static_cast<CTsSrcFilter&>(driver.source()).reader();
    return FileTimes{driver.delivered().pcrBases.front(), end->time - begin->time, reader.timingPid(),
                     reader.timeline().segments()};
}

DryRun dryRun(const std::string& path, uint64_t fileSize)
{
    DryRun run;
    run.times = openTimes(path, run.openCode, run.openReason);
    if (!run.times)
        return run;
    const FileTimes times = *run.times;
    const int64_t span = times.endMs;

    for (int tenth = 0; tenth < 10; ++tenth) {
        Script script(path);
        run.seeks.push_back(script.land(tenthTargetSeconds(times, tenth), times));
    }

    const int64_t fastLimit = span / 16 * 3 + kSlackMs;
    {
        Script script(path);
        run.fastForward = script.reach(ts::kSpeedFastForward16x, ts::kEndOfFile, fastLimit);
        run.fastForwardBytesShare = fileSize > 0 ? double(script.driver().delivered().bytes) / double(fileSize) : 0;
        if (run.fastForward.seconds > 0)
            run.fastForwardPicturesPerSecond =
                double(movesIn(script.driver().delivered().pcrBases)) / run.fastForward.seconds;
        if (run.fastForward.reached)
            run.backwardFromEnd = script.reach(ts::kSpeedBackward16x, ts::kBeginOfFile, fastLimit);
    }
    {
        Script script(path);
        if (landInTheMiddle(script, times))
            run.backwardFromMiddle = script.reach(ts::kSpeedBackward1x, ts::kBeginOfFile, span * 2 + kSlackMs);
    }
    {
        // Fast forward runs on past an end that does not pause it, as a host's reading does.
        Script script(path);
        auto& driver = script.driver();
        driver.speed(ts::kSpeedFastForward16x);
        const auto lead =
            script.readFor(int64_t(fastForwardBeforePauseSeconds(times) * 1000), [&driver](uint32_t code) {
                return code == ts::kEndOfFile ? driver.readEnd() : !goesOn(code);
            });
        run.pauseAfterFastForwardTried = !driver.readEnd() && goesOn(lead.code);
        if (run.pauseAfterFastForwardTried) {
            driver.speed(ts::kSpeedPause);
            // What the pause lets through at once is not counted: a frame under way may end.
            script.readFor(kPauseWatchMs, [](uint32_t) {
                return false;
            });
            driver.clearDelivered();
            script.readFor(kPauseWatchMs, [](uint32_t code) {
                return code == ts::kOk;
            });
            run.pauseAfterFastForwardHolds = driver.delivered().blocks == 0 && !driver.readEnd();
        }
    }
    for (const bool backward : {false, true}) {
        Script script(path);
        if (landInTheMiddle(script, times))
            (backward ? run.stepBack : run.step) = script.step(backward);
    }
    return run;
}

}  // namespace host
