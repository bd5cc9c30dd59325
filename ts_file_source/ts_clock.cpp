// The recording's clock: the PID whose PCRs time the play, the segments of its
// timeline found by the open's probes, and the play time of every PCR read,
// with the restarts that only playback or a seek comes across.

#include <algorithm>
#include <vector>

#include "ts_recording_reader.h"
#include "ts_time.h"
#include "velt.h"

using namespace ts;

namespace {

constexpr int64_t kTicksPerSecond = 1000 * kPcrTicksPerMs;
// A stretch gives a byte rate to judge the clock by over this much clock or
// this many bytes: over less of both, a few packets say nothing of the rate.
constexpr int64_t kRateSampleTicks = kTicksPerSecond;

// Bytes per second of the clock from one PCR to a later one; 0 when the
// stretch is shorter than the rate sample. A clock that stands still over
// many bytes has a rate beyond any other.
int64_t bytesPerSecond(const PcrProbe& earlier, const PcrProbe& later)
{
    const int64_t dlTicks = pcrDistance(earlier.dlPcr, later.dlPcr);
    const int64_t dlBytes = later.dlPos - earlier.dlPos;
    if (dlBytes <= 0 || (dlTicks < kRateSampleTicks && dlBytes < kRateSampleBytes))
        return 0;
    return dlBytes * kTicksPerSecond / std::max<int64_t>(dlTicks, 1);
}

// The byte rates between neighbouring probes, where they give one.
std::vector<int64_t> neighbourRates(const std::vector<PcrProbe>& probes)
{
    std::vector<int64_t> rates;
    for (size_t i = 1; i < probes.size(); ++i)
        if (const int64_t dlRate = bytesPerSecond(probes[i - 1], probes[i]))
            rates.push_back(dlRate);
    return rates;
}

// One clock runs through the probes when every stretch between them moves the
// clock forward at about the same byte rate. A restart makes one stretch step
// back or far forward, and its rate falls away from the others.
bool showOneClock(const std::vector<PcrProbe>& probes)
{
    const std::vector<int64_t> rates = neighbourRates(probes);
    if (rates.empty())
        return true;
    const auto [slowest, fastest] = std::minmax_element(rates.begin(), rates.end());
    return *fastest * kQuarterRateSpreadDen <= *slowest * kQuarterRateSpreadNum;
}

// The rate most stretches agree on: a restart spoils only the stretch it lies
// in. 0 when none gives a rate.
int64_t medianRate(const std::vector<PcrProbe>& probes)
{
    std::vector<int64_t> rates = neighbourRates(probes);
    if (rates.empty())
        return 0;
    std::nth_element(rates.begin(), rates.begin() + std::ptrdiff_t(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

uint32_t RecordingReader::readAt(int64_t dlPos, uint32_t ulLen)
{
    static const char* const kFn = "CTsSrcFilter::probePcr";
    if (m_file.m_ulProbeFailure != kOk)
        return 0;
    if (seekTo(dlPos, kFn) != kOk) {
        m_file.m_ulProbeFailure = kErrSeekFailed;
        return 0;
    }
    const int32_t lRead = VELT_read(m_hFile, m_pReadBuf, ulLen);
    if (lRead < 0) {
        m_file.m_ulProbeFailure = logReadFailure(true, kFn, static_cast<int32_t>(ulLen / kPacketSize));
        return 0;
    }
    return static_cast<uint32_t>(lRead);
}

void RecordingReader::learnTimingPid(int64_t dlPatPos)
{
    // The PMT follows its PAT closely; the packets are read as they stand
    // after the PAT, without resynchronising.
    std::optional<uint32_t> pmtPid;
    for (int64_t dlPos = dlPatPos; dlPos - dlPatPos < kProbeWindow && !m_file.m_pcrRule.namedPid();) {
        const uint32_t ulLen = readAt(dlPos, kRegionSize);
        uint32_t ulOff = 0;
        for (; ulOff + kPacketSize <= ulLen && hasSyncByte(m_pReadBuf + ulOff); ulOff += kPacketSize) {
            const uint8_t* pPacket = m_pReadBuf + ulOff;
            const auto sectionAt =
                payloadUnitStart(pPacket) && hasPayload(pPacket) ? sectionOffset(pPacket) : std::nullopt;
            if (!sectionAt)
                continue;
            const uint32_t ulRoom = kPacketSize - *sectionAt;
            if (pid(pPacket) == kPatPid) {
                pmtPid = followedPmtPid(pPacket + *sectionAt, ulRoom);
            } else if (pmtPid && pid(pPacket) == *pmtPid) {
                if (const auto pcrPid = pmtPcrPid(pPacket + *sectionAt, ulRoom)) {
                    m_file.m_pcrRule.nameFromPmt(*pcrPid);
                    break;
                }
            }
        }
        if (ulOff + kPacketSize <= ulLen || ulOff == 0)
            break;  // the rhythm broke, or the file ended
        dlPos += ulOff;
    }
    const auto named = m_file.m_pcrRule.namedPid();
    if (named && *named != kNullPid && probePcr(dlPatPos, m_file.m_dlFileLength, named))
        m_file.m_pcrRule.sawNamedPcr();
}

std::optional<PcrProbe> RecordingReader::probePcr(int64_t dlPos, int64_t dlLimit, std::optional<uint32_t> onlyPid)
{
    for (int64_t dlRead = 0; dlPos < dlLimit && dlRead < kProbeWindow;) {
        const uint32_t ulLen = readAt(dlPos, kRegionSize);
        if (ulLen < uint32_t(kSyncTripleSpan))
            return std::nullopt;
        dlRead += ulLen;
        uint32_t ulOff = 0;
        if (findSyncPos(m_pReadBuf, static_cast<int32_t>(ulLen), ulOff) != kOk) {
            dlPos += ulLen - kSyncTripleSpan + 1;
            continue;
        }
        for (; ulOff + kPacketSize <= ulLen && hasSyncByte(m_pReadBuf + ulOff); ulOff += kPacketSize) {
            const uint8_t* pPacket = m_pReadBuf + ulOff;
            if (dlPos + ulOff >= dlLimit)
                return std::nullopt;
            if (hasPcr(pPacket) && (!onlyPid || pid(pPacket) == *onlyPid))
                return PcrProbe{dlPos + ulOff, pcrBase(pPacket)};
        }
        // On at the packet that did not fit, or just after the byte that broke the rhythm.
        dlPos += ulOff + kPacketSize <= ulLen ? ulOff + 1 : ulOff;
    }
    return std::nullopt;
}

std::optional<PcrProbe> RecordingReader::lastPcrOfFile(int64_t dlFrom, int64_t dlBudget)
{
    // Regions overlap by a sync triple, so that every packet lies whole in one
    // of them and junk across a border does not hide the packets after it.
    int64_t dlEnd = m_file.m_dlFileLength;
    for (int64_t dlExamined = 0; dlEnd > dlFrom && dlExamined < dlBudget;) {
        const int64_t dlStart = std::max<int64_t>(dlEnd - kRegionSize, dlFrom);
        const uint32_t ulLen = readAt(dlStart, static_cast<uint32_t>(dlEnd - dlStart));
        if (ulLen == 0)
            return std::nullopt;
        if (const auto pcrAt = m_file.m_pcrRule.lastTimingPcr(m_pReadBuf, ulLen))
            return PcrProbe{dlStart + *pcrAt, pcrBase(m_pReadBuf + *pcrAt)};
        if (dlStart == dlFrom)
            break;
        dlExamined += ulLen;
        dlEnd = dlStart + kSyncTripleSpan;
    }
    return std::nullopt;
}

void RecordingReader::learnTimeline(const PcrProbe& end)
{
    const PcrProbe& begin = m_file.m_beginPcr;
    const auto onlyPid = m_file.m_pcrRule.timingPid();
    // The first PCR found at or after dlPos, when it lies between those found so far and the end.
    std::vector<PcrProbe> probes;
    probes.reserve(size_t(kMaxProbes) + 1);
    probes.push_back(begin);
    const auto probeAt = [&](int64_t dlPos) {
        const auto pcr = probePcr(dlPos, end.dlPos, onlyPid);
        if (pcr && pcr->dlPos > probes.back().dlPos)
            probes.push_back(*pcr);
    };
    // The rate of the first stretch beside those between the quarters: parts
    // that overlap keep the quarters' rates alike, but faster than the clock's own.
    probeAt(begin.dlPos + kRateSampleBytes);
    const int64_t dlLength = m_file.m_dlFileLength;
    for (int64_t dlQuarter = 1; dlQuarter < 4; ++dlQuarter)
        probeAt(dlLength * dlQuarter / 4);
    if (end.dlPos > probes.back().dlPos)
        probes.push_back(end);
    if (showOneClock(probes)) {
        // One clock from the first PCR to the last: only a step back, which
        // no stretch between the quarters showed, would be a restart.
        m_file.m_timeline = ClockTimeline(0);
    } else {
        // As many probes as the file holds rate samples, up to the most: a
        // few would fall on the same place of each part of a file of copies.
        probes.assign(1, begin);
        const int64_t dlProbes = std::clamp<int64_t>(dlLength / kRateSampleBytes, 4, kMaxProbes);
        for (int64_t dlProbe = 1; dlProbe < dlProbes; ++dlProbe)
            probeAt(begin.dlPos + (end.dlPos - begin.dlPos) * dlProbe / dlProbes);
        if (end.dlPos > probes.back().dlPos)
            probes.push_back(end);
        m_file.m_timeline = ClockTimeline(medianRate(probes));
    }
    m_file.m_timeline.addProbes(probes);
    narrowRestarts();
}

void RecordingReader::narrowRestarts()
{
    const auto onlyPid = m_file.m_pcrRule.timingPid();
    ClockTimeline& timeline = m_file.m_timeline;
    for (int32_t lProbes = 0; lProbes < kMaxRestartProbes; ++lProbes) {
        const auto range = timeline.restartToBisect(kBlockSize);
        if (!range)
            return;
        // The middle of the range first; where no PCR lies after it inside
        // the range, the first PCR after its earlier end.
        auto pcr = probePcr((range->dlAfterPos + range->dlBeforePos) / 2, range->dlBeforePos, onlyPid);
        if (!pcr)
            pcr = probePcr(range->dlAfterPos + kPacketSize, range->dlBeforePos, onlyPid);
        if (pcr)
            timeline.addProbe(*pcr);
        else
            timeline.noPcrBetween(*range);
    }
}

int64_t RecordingReader::playTimeAt(const PcrProbe& pcr)
{
    ClockTimeline& timeline = m_file.m_timeline;
    if (timeline.segments().empty())  // the open, before the timeline
        return playTimeFromOrigin(pcr.dlPcr / kPcrTicksPerMs, m_file.m_dlPcrBase);
    if (const auto dlPlayTime = timeline.playTime(pcr))
        return *dlPlayTime;
    // A restart between two probes that agreed: the last PCR delivered and
    // this one bound it, and the bytes between them count at the rate.
    if (m_file.m_lastPcr.dlPos != pcr.dlPos)
        timeline.addProbe(m_file.m_lastPcr);
    timeline.addProbe(pcr);
    m_file.m_bTimelineGrew = true;
    return timeline.playTime(pcr).value_or(m_file.m_dlCurTime);
}

int64_t RecordingReader::deliveredPlayTime(const PcrProbe& pcr)
{
    // The PCR just after the last one delivered must run on from it: where it
    // does not, a restart lies between the two that the probes did not see,
    // however well the timeline places the PCR.
    const PcrProbe& last = m_file.m_lastPcr;
    const bool bNext = pcr.dlPos > last.dlPos && pcr.dlPos - last.dlPos <= int64_t(kProbeWindow);
    ClockTimeline& timeline = m_file.m_timeline;
    if (bNext && !timeline.segments().empty() && !timeline.runsOn(last, pcr)) {
        timeline.addProbes({last, pcr});
        m_file.m_bTimelineGrew = true;
    }
    return playTimeAt(pcr);
}

void RecordingReader::settleTimeline()
{
    if (!m_file.m_bTimelineGrew)
        return;
    narrowRestarts();
    m_file.m_ulProbeFailure = kOk;  // what the probes missed, later ones find
    // The probes moved the file pointer: back to the read position.
    if (seekTo(m_file.m_dlCurPos, "CTsSrcFilter::probePcr") != kOk)
        leftFilePointerAway(kErrSeekFailed);
    m_file.m_dlEndTime = m_file.m_timeline.totalMs();
    m_file.m_bTimelineGrew = false;
}
