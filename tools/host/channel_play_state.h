// What the host knows of one channel's play, apart from the filter: the mode
// code it asked for, the jump and the step it waits for, the position it last
// saw delivered, the ends, and the reports the control thread has yet to take.
//
// A plain value: the channel holds it under one lock, so each transition below
// is seen by the other thread whole or not at all. Control calls are counted
// in a sequence; a reading-thread transition that weighs a result against the
// control calls takes the sequence its read call started under.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ts_file_source_codes.h"

namespace host {

// A jump that did not land: its target, the filter's result, and whether the
// channel was paused for it (not when a later control call had changed the speed).
struct SeekFailure
{
    uint32_t target = 0;
    uint32_t code = 0;
    bool paused = false;
};

class ChannelPlayState
{
public:
    // What a read call starts under.
    struct CallStart
    {
        uint64_t seq = 0;
        uint32_t mode = 0;
    };

    // Control side: each returns the sequence number of the control call.
    uint64_t askJump(uint32_t target);
    void jumpRefusedAtOnce();
    uint64_t askSpeed(uint32_t code);
    // The filter refused the speed asked for by seq: a step it started is not awaited.
    void speedRefused(uint64_t seq);

    CallStart callStart() const { return {m_controlSeq, m_mode}; }
    uint64_t controlSeq() const { return m_controlSeq; }
    uint32_t mode() const { return m_mode; }
    int64_t positionTenths() const { return m_positionTenths; }
    bool jumpAwaited() const { return m_jumpAwaited; }
    uint32_t jumpTarget() const { return m_jumpTarget; }
    uint64_t jumpSeq() const { return m_jumpSeq; }
    bool stepAwaited() const { return m_stepSeq != 0; }
    uint64_t jumpsRefused() const { return m_jumpsRefused; }
    // Following a recording being written: play has caught up with the
    // writer and goes on at 1x behind it, until a jump or another speed.
    bool live() const { return m_live; }

    // Reading side.
    void blockDelivered() { m_endReported = false; }
    void setPosition(int64_t positionTenths) { m_positionTenths = positionTenths; }
    // A block was delivered after the awaited jump was carried out.
    void noteDeliveryAfterJump();
    // The awaited jump delivered through to the end without a PCR to show its landing.
    bool jumpDeliveredThrough() const { return m_jumpAwaited && m_deliveredJumpSeq == m_jumpSeq; }
    // The awaited jump has landed: its target, once.
    std::optional<uint32_t> landJump();
    // The awaited jump failed with code: the position follows where the
    // filter was left (endTenths at an end) and no step is awaited.
    void jumpFailedWith(uint32_t code, int64_t endTenths);
    // Then the jump is over and its failure awaits the control thread.
    void reportSeekFailure(uint32_t code, bool paused);
    // The step callback came: true, once, when a backward step was awaited.
    bool endBackwardStep();
    // A forward step ends at the first pause after blocks of read calls that
    // started after it was asked for: true, once, then.
    bool forwardStepRead(uint32_t code, uint64_t seqAtCall);
    // True the first time since the last delivery.
    bool reachEnd();
    void reachBeginning();
    // Play met the end of what the recorder has written: true the first time
    // since the channel was last moved away from it.
    bool reachLiveEdge() { return !std::exchange(m_live, true); }
    // The reading thread chose 1x at the edge after another speed: the control
    // thread learns it once.
    void reportLiveSpeed() { m_liveSpeedChosen = true; }
    bool takeLiveSpeedChosen() { return std::exchange(m_liveSpeedChosen, false); }
    // Then the beginning awaits the control thread.
    void reportBeginning() { m_beginningReached = true; }
    // Whether a refusal of the call started under seq is new.
    bool refusalIsNew(uint64_t seq) const { return m_refusedSeq != seq; }
    // The filter is to be paused after a refusal or a failed jump, unless a
    // control call came after the one refused (seq): false then.
    bool pauseIfLatest(uint64_t seq);
    // The request of the call started under seq was refused: no step is awaited.
    void refuse(uint64_t seq);
    // Then the refusal awaits the control thread.
    void reportRefusal(uint32_t code) { m_refusal = code; }

    // Reports for the control thread, each taken once.
    bool takeBeginningReached();
    std::optional<SeekFailure> takeSeekFailure();
    std::optional<uint32_t> takeRefusal();

private:
    uint64_t m_controlSeq = 0;
    uint32_t m_mode = ts::kSpeedNormal;  // a filter starts at normal speed
    bool m_jumpAwaited = false;
    uint32_t m_jumpTarget = 0;
    uint64_t m_jumpSeq = 0;       // the control sequence of the latest jump
    uint64_t m_jumpsRefused = 0;  // by jumpByTime itself
    uint64_t m_stepSeq = 0;       // the control sequence of an awaited step, 0 for none
    bool m_stepBackward = false;
    int64_t m_positionTenths = 0;
    bool m_live = false;
    bool m_liveSpeedChosen = false;

    uint64_t m_deliveredJumpSeq = 0;       // the latest jump that a block was delivered after
    bool m_endReported = false;            // since the last delivery
    std::optional<uint64_t> m_refusedSeq;  // the control sequence whose request was refused
    uint64_t m_countedStepSeq = 0;         // the step whose blocks m_stepBlocks counts
    uint64_t m_stepBlocks = 0;

    bool m_beginningReached = false;
    std::optional<SeekFailure> m_seekFailure;
    std::optional<uint32_t> m_refusal;
};

}  // namespace host
