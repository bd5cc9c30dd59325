/*
 * Keeps the record of a channel's jumps, steps and ends that the control and reading threads
 * share. Each jump or speed request takes a number from one counter, and the reading side compares
 * numbers to tell whether a result belongs to the latest request or an older one. News for the
 * control thread is stored until a take call empties it.
 */
#include "channel_play_state.h"

#include <utility>

namespace host {

uint64_t ChannelPlayState::askJump(uint32_t target)
{
    // Counting up before use keeps 0 free, which m_stepSeq needs as its sign that no step is
    // awaited.
    m_jumpSeq = ++m_controlSeq;
    m_jumpTarget = target;
    m_jumpAwaited = true;
    m_live = false;
    return m_jumpSeq;
}

void ChannelPlayState::jumpRefusedAtOnce()
{
    m_jumpAwaited = false;
    ++m_jumpsRefused;
}

uint64_t ChannelPlayState::askSpeed(uint32_t code)
{
    const uint64_t seq = ++m_controlSeq;
    if (code == ts::kSpeedStepForward || code == ts::kSpeedStepBackward) {
        m_stepBackward = code == ts::kSpeedStepBackward;
        m_stepSeq = seq;
    } else {
        m_stepSeq = 0;
    }
    m_mode = code;
    if (code != ts::kSpeedNormal)
        m_live = false;
    return seq;
}

void ChannelPlayState::speedRefused(uint64_t seq)
{
    if (m_stepSeq == seq)
        m_stepSeq = 0;
}

void ChannelPlayState::noteDeliveryAfterJump()
{
    if (m_jumpAwaited)
        m_deliveredJumpSeq = m_jumpSeq;
}

std::optional<uint32_t> ChannelPlayState::landJump()
{
    if (!std::exchange(m_jumpAwaited, false))
        return std::nullopt;
    return m_jumpTarget;
}

void ChannelPlayState::jumpFailedWith(uint32_t code, int64_t endTenths)
{
    // The jump stays awaited here; reportSeekFailure ends it and still reads m_jumpTarget.
    m_stepSeq = 0;
    // A jump that ran into an end leaves the filter there; any other failure
    // puts it back where it was.
    if (code == ts::kEndOfFile)
        m_positionTenths = endTenths;
    else if (code == ts::kBeginOfFile)
        m_positionTenths = 0;
}

void ChannelPlayState::reportSeekFailure(uint32_t code, bool paused)
{
    m_seekFailure = SeekFailure{m_jumpTarget, code, paused};
    m_jumpAwaited = false;
}

bool ChannelPlayState::endBackwardStep()
{
    if (m_stepSeq == 0 || !m_stepBackward)
        return false;
    m_stepSeq = 0;
    return true;
}

bool ChannelPlayState::forwardStepRead(uint32_t code, uint64_t seqAtCall)
{
    // A read that began before the step was asked for says nothing about it. With the step at 5, a
    // read under 4 is ignored; under 5, kOk counts a block and the next kPaused ends the step. A
    // kPaused with no block counted is taken as the earlier pause and leaves the step awaited.
    if (m_stepSeq == 0 || m_stepBackward || seqAtCall < m_stepSeq)
        return false;
    if (m_stepSeq != m_countedStepSeq) {
        m_countedStepSeq = m_stepSeq;
        m_stepBlocks = 0;
    }
    if (code == ts::kOk) {
        ++m_stepBlocks;
        return false;
    }
    if (code != ts::kPaused || m_stepBlocks == 0)
        return false;
    m_stepSeq = 0;
    return true;
}

bool ChannelPlayState::reachEnd()
{
    m_stepSeq = 0;
    // A filter kept open at its end answers every read so: one end, one report.
    return !std::exchange(m_endReported, true);
}

void ChannelPlayState::reachBeginning()
{
    m_stepSeq = 0;
    m_endReported = false;
    // Reading resumes at the file's first PAT.
    m_positionTenths = 0;
}

bool ChannelPlayState::pauseIfLatest(uint64_t seq)
{
    // An equal number means no jump or speed was asked for since, so the pause overrides no newer
    // wish.
    if (m_controlSeq != seq)
        return false;
    m_mode = ts::kSpeedPause;
    return true;
}

void ChannelPlayState::refuse(uint64_t seq)
{
    m_refusedSeq = seq;
    m_stepSeq = 0;
}

bool ChannelPlayState::takeBeginningReached()
{
    return std::exchange(m_beginningReached, false);
}

std::optional<SeekFailure> ChannelPlayState::takeSeekFailure()
{
    return std::exchange(m_seekFailure, std::nullopt);
}

std::optional<uint32_t> ChannelPlayState::takeRefusal()
{
    return std::exchange(m_refusal, std::nullopt);
}

}  // namespace host
