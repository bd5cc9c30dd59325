// Whole-channel fuzz target: one filter driven the way a host drives it, by
// the channel driver over a recording served from memory by the test platform,
// with the read cycle's promises checked after every call. The virtual clock
// turns the pacing and pause sleeps into clock moves, so an input runs in
// milliseconds; the number of commands and of read calls per input is bounded
// as well.
//
// The input layout is in channel_input.h. A broken promise prints what was
// expected and aborts, which libFuzzer reports as a crash.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "CDataPacket.h"
#include "channel_driver.h"
#include "channel_input.h"
#include "fake_platform.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_srcfilter_test_view.h"
#include "velt.h"

using namespace ts;
using namespace chanfuzz;

namespace {

constexpr uint32_t kPort = 11;
constexpr int32_t kMaxCommands = 64;
constexpr int32_t kMaxReads = 256;
constexpr uint32_t kReadsPerStep = 16;
constexpr uint8_t kGuardByte = 0xA5;  // fills the host's buffer before a read

const char* const kWholePath = "memory/channel_fuzz.ts";
const char* const kTailPath = "memory/channel_fuzz_tail.ts";
const char* const kMissingPath = "memory/channel_fuzz_missing.ts";

void require(bool bHolds, const char* pszPromise)
{
    if (bHolds)
        return;
    std::fprintf(stderr, "channel_fuzz: broken promise: %s\n", pszPromise);
    std::abort();
}

bool oneOf(uint32_t ulCode, std::initializer_list<uint32_t> codes)
{
    return std::find(codes.begin(), codes.end(), ulCode) != codes.end();
}

// Every code the read cycle can hand the host: its own, the jump's, the
// key-position move's, the pacing's and the synchronizer's.
bool isReadResult(uint32_t ulCode)
{
    return oneOf(ulCode, {kOk, kErrInvalidParam, kErrNoMemory, kErrLockFailed, kErrNotOpen, kPaused, kErrSeekFailed,
                          kErrReadFailed, kEndOfFile, kErrSearchOrClockFailed, kPacingWait, kBeginOfFile});
}

bool isSpeed(uint32_t ulSpeed)
{
    return std::any_of(std::begin(kSpeedCodes), std::end(kSpeedCodes), [ulSpeed](const SpeedCodeRow& row) {
        return row.thousandths == ulSpeed;
    });
}

// Play times count from the file's start across the segments of its clock:
// never negative, and past one period of the PCR base on a recording joined
// from parts whose clocks together run longer.
bool isPlayTime(int64_t dlTime)
{
    return dlTime >= 0;
}

bool isDecimal(const std::string& strText)
{
    return !strText.empty() && std::all_of(strText.begin(), strText.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// What the step callback has seen during the current input.
struct StepCalls
{
    bool bInRead = false;
    int32_t lCalls = 0;
    int32_t lOutsideRead = 0;
    uint32_t ulLastPort = 0;
};
StepCalls g_stepCalls;

int32_t recordStep(uint32_t ulPortID)
{
    ++g_stepCalls.lCalls;
    g_stepCalls.lOutsideRead += g_stepCalls.bInRead ? 0 : 1;
    g_stepCalls.ulLastPort = ulPortID;
    return 0;
}

// The port's filter, driven through the channel driver, and what the checks
// know of it: the bytes of the file it has open. The checks look inside the
// filter through the test view, for the state no call of a host shows.
class CheckedChannel
{
public:
    explicit CheckedChannel(const std::vector<uint8_t>& recording)
        : m_whole(recording), m_tail(recording.begin() + std::ptrdiff_t(recording.size() / 2), recording.end()),
          m_filter(filterOf(m_driver))
    {
        fake::addMemoryFile(kWholePath, m_whole);
        fake::addMemoryFile(kTailPath, m_tail);
        // A channel starts without a step callback; kCallback installs the
        // recording one.
        m_driver.media().setStepCallback(nullptr);
    }

    void run(const uint8_t* pCommands, size_t size)
    {
        size_t at = 0;
        for (int32_t lCommand = 0; lCommand < kMaxCommands && at + 2 <= size; ++lCommand) {
            const Op eOp = static_cast<Op>(pCommands[at] % kOpCount);
            const uint8_t arg = pCommands[at + 1];
            at += 2;
            switch (eOp) {
            case kOpen:
                open(static_cast<FileChoice>(arg % kFileChoices));
                break;
            case kRead:
                readBlocks(1 + (arg & 7u), uint32_t(kBlockSize) + (arg >> 3) * 8u);
                break;
            case kJump: {
                const size_t textLen = std::min<size_t>(arg % (kMaxJumpText + 1), size - at);
                jump(std::string(reinterpret_cast<const char*>(pCommands + at), textLen));
                at += textLen;
                break;
            }
            case kSpeed:
                setSpeed(speedCode(arg));
                break;
            case kStep:
                step((arg & 1u) != 0 ? kSpeedStepBackward : kSpeedStepForward, 1 + (arg >> 1) % kReadsPerStep);
                break;
            case kProgress:
                progress();
                break;
            case kRelease:
                release();
                break;
            case kCallback:
                m_driver.media().setStepCallback(arg & 1u ? recordStep : nullptr);
                break;
            case kFault:
                planFault(static_cast<FaultKind>(arg % kFaultKinds), 1 + (arg / kFaultKinds) % 8, arg);
                break;
            case kBadRead:
                badRead(arg);
                break;
            case kClock:
                fake::advance(arg < 128 ? arg * 100 : (127 - arg) * 1000);
                break;
            case kOpCount:
                break;
            }
            checkState();
        }
    }

private:
    static CTsSrcFilter& filterOf(tsdriver::ChannelDriver& driver)
    {
        require(driver.valid(), "createSourceFilter hands out a filter");
        return dynamic_cast<CTsSrcFilter&>(driver.source());
    }

    static const char* pathOf(FileChoice eChoice)
    {
        return eChoice == kWholeRecording ? kWholePath : eChoice == kRecordingTail ? kTailPath : kMissingPath;
    }

    const std::vector<uint8_t>* fileOf(FileChoice eChoice) const
    {
        return eChoice == kWholeRecording ? &m_whole : eChoice == kRecordingTail ? &m_tail : nullptr;
    }

    void open(FileChoice eChoice)
    {
        if (testView(m_filter).state().fileHandle != -1) {
            require(m_driver.source().openDestSource() == kErrAlreadyOpen, "a second open is refused with 14403");
            return;
        }
        const uint32_t ulResult = m_driver.open(pathOf(eChoice));
        require(oneOf(ulResult, {kOk, kErrNoMemory, kErrOpenFailed, kErrSeekFailed, kErrSearchOrClockFailed}),
                "openDestSource returns 0, 3, 14402, 14411 or 14416");
        if (ulResult != kOk) {
            require(testView(m_filter).state().fileHandle == -1 && testView(m_filter).state().workBuffer == nullptr &&
                        fake::openHandles() == 0,
                    "a failed open leaves no file and no work buffer");
            return;
        }
        m_pOpenFile = fileOf(eChoice);
        require(m_pOpenFile != nullptr, "only a file that exists opens");
        const std::vector<uint8_t>& file = *m_pOpenFile;
        const CTsSrcFilterState opened = testView(m_filter).state();
        require(opened.fileLength == int64_t(file.size()), "the file length is measured");
        require(opened.curPos == opened.beginPos, "an open leaves the position at the begin position");
        require(opened.beginPos + kPacketSize <= opened.fileLength && pid(file.data() + opened.beginPos) == kPatPid,
                "the begin position is a PAT packet");
        requirePointerAtPosition();
    }

    void readBlocks(uint32_t ulCalls, uint32_t ulCapacity)
    {
        for (uint32_t i = 0; i < ulCalls; ++i)
            readOnce(ulCapacity);
    }

    // One read call with a host buffer of exactly ulCapacity bytes; its result,
    // or 1 without a call once the input's read calls are used up.
    uint32_t readOnce(uint32_t ulCapacity)
    {
        if (m_lReads >= kMaxReads)
            return kErrGeneric;
        ++m_lReads;
        std::vector<uint8_t> buffer(ulCapacity, kGuardByte);
        CDataPacket packet(buffer.data(), ulCapacity);

        const CTsSrcFilterState before = testView(m_filter).state();
        const bool bWasOpen = before.fileHandle != -1;
        const bool bForwardKeyMoveDue = before.play.keyPositionDue && before.play.forward;
        // A jump that fails passes its search's end or beginning on and leaves
        // the channel where it was.
        const bool bJumpDue = before.pendingJumpTime != -1;
        const int64_t dlPosBefore = before.curPos;
        const bool bReadEndBefore = m_filter.isReadEnd() == 1;
        const bool bReadBeginBefore = m_filter.isReadBegin() == 1;
        const auto channelKept = [&] {
            return bJumpDue && testView(m_filter).state().curPos == dlPosBefore &&
                   (m_filter.isReadEnd() == 1) == bReadEndBefore && (m_filter.isReadBegin() == 1) == bReadBeginBefore;
        };
        const int32_t lStepCallsBefore = g_stepCalls.lCalls;
        g_stepCalls.bInRead = true;
        const uint32_t ulResult = m_driver.read(packet);
        g_stepCalls.bInRead = false;

        require(isReadResult(ulResult), "readDataPacket returns a documented code");
        require(std::all_of(buffer.begin() + std::min<std::ptrdiff_t>(kBlockSize, ulCapacity), buffer.end(),
                            [](uint8_t b) {
                                return b == kGuardByte;
                            }),
                "nothing is written past the first 940 bytes of the host's buffer");
        if (ulResult != kErrLockFailed)
            require(testView(m_filter).state().pendingJumpTime == -1, "a read call carries out the pending jump");
        const int32_t lStepCalls = g_stepCalls.lCalls - lStepCallsBefore;
        require(lStepCalls == 0 || (ulResult == kOk && lStepCalls == 1 && g_stepCalls.ulLastPort == kPort &&
                                    testView(m_filter).playMode().stepNotifyDue == 0),
                "the step callback comes once, with the port id, from a read that delivered");

        switch (ulResult) {
        case kOk:
            requireDelivered(buffer, packet.getDataLen(), ulCapacity, bWasOpen);
            break;
        case kPaused:
            require(testView(m_filter).playMode().speed == 0, "a paused read means speed 0");
            break;
        case kEndOfFile:
            // A forward key-position move that runs into the end reports it
            // without pausing. Backward play, whose frame the end completes,
            // moves on to the previous key position in the same call, so it
            // never reports the end.
            if (bForwardKeyMoveDue || channelKept())
                break;
            require(m_filter.isReadEnd() == 1 && testView(m_filter).playMode().speed == 0,
                    "the end pauses and sets read-end");
            break;
        case kBeginOfFile:
            if (channelKept())
                break;
            require(m_filter.isReadBegin() == 1 && testView(m_filter).playMode().speed == 0,
                    "the beginning pauses and sets read-begin");
            break;
        default:
            break;
        }
        return ulResult;
    }

    // Whether some PAT packet of the file before dlBefore names ulPid as the
    // followed programme's PMT, at any byte offset, damage included.
    bool aPatBeforeNames(uint32_t ulPid, int64_t dlBefore) const
    {
        const uint8_t* pFile = m_pOpenFile->data();
        for (int64_t at = 0; at + kPacketSize <= dlBefore; ++at) {
            const uint8_t* pkt = pFile + at;
            if (!ts::hasSyncByte(pkt) || ts::pid(pkt) != ts::kPatPid || !ts::payloadUnitStart(pkt))
                continue;
            const auto sectionAt = ts::sectionOffset(pkt);
            if (sectionAt && ts::followedPmtPid(pkt + *sectionAt, uint32_t(kPacketSize) - *sectionAt) == ulPid)
                return true;
        }
        return false;
    }

    // A move to a key picture with no PAT before it sends the programme's
    // tables first: PAT and PMT packets, each the file's own bytes before the
    // position, which stands on the picture.
    bool isTablesCopy(const std::vector<uint8_t>& buffer, uint32_t ulLen, int64_t dlBefore) const
    {
        // The PMT packets are of the filter's PMT PID, or of one a PAT before
        // named: a recording whose PATs change names another PMT later on.
        const uint32_t ulPmtPid = testView(m_filter).state().pmtPid;
        for (uint32_t at = 0; at + kPacketSize <= ulLen; at += kPacketSize) {
            const uint8_t* pkt = buffer.data() + at;
            const uint32_t ulPid = ts::pid(pkt);
            if (ulPid != ts::kPatPid && ulPid != ulPmtPid && !aPatBeforeNames(ulPid, dlBefore))
                return false;
            // Damage may stand between them: at any byte before the position.
            const uint8_t* pEnd = m_pOpenFile->data() + std::max<int64_t>(dlBefore, 0);
            if (std::search(m_pOpenFile->data(), pEnd, pkt, pkt + kPacketSize) == pEnd)
                return false;
        }
        return true;
    }

    // The block delivered is the file's bytes just before the position, or
    // the programme's tables a move sends first.
    void requireDelivered(const std::vector<uint8_t>& buffer, uint32_t ulLen, uint32_t ulCapacity, bool bWasOpen)
    {
        require(bWasOpen && m_pOpenFile != nullptr, "only an open file delivers");
        require(ulLen >= uint32_t(kPacketSize) && ulLen <= uint32_t(kBlockSize) && ulLen <= ulCapacity,
                "a delivered block is 188 to 940 bytes and fits the buffer");
        const int64_t dlEnd = testView(m_filter).state().curPos;
        const int64_t dlStart = dlEnd - ulLen;
        if (dlStart < 0 || std::memcmp(buffer.data(), m_pOpenFile->data() + dlStart, ulLen) != 0) {
            require(isTablesCopy(buffer, ulLen, dlEnd), "the block delivered is the file's bytes just before the "
                                                        "position, or the programme's tables copied from the file");
            requirePointerAtPosition();
            return;
        }
        require(dlStart >= 0 && dlEnd <= int64_t(m_pOpenFile->size()), "the block delivered lies inside the file");
        require(std::memcmp(buffer.data(), m_pOpenFile->data() + dlStart, ulLen) == 0,
                "the block delivered is the file's bytes just before the position");
        // The block ends with its first PCR packet that times the play (on the
        // followed programme's PCR PID once that has carried one, any before),
        // or with the packet after it when that is the first; a block without
        // one is a whole read. Only the end of the file or a planned short read
        // makes a read shorter.
        const bool bAtFileEnd = dlEnd == int64_t(m_pOpenFile->size());
        // A frame from a key picture ends where a picture of the video PID
        // begins, before the PCR that block would end with.
        const uint32_t ulVideoPid = testView(m_filter).state().videoPid;
        const uint8_t* pNext = m_pOpenFile->data() + dlEnd;
        const bool bBeforePicture = !bAtFileEnd && dlEnd + kPacketSize <= int64_t(m_pOpenFile->size()) &&
                                    ulVideoPid != 0 && ts::hasSyncByte(pNext) && ts::pid(pNext) == ulVideoPid &&
                                    ts::payloadUnitStart(pNext);
        const auto timingPid = m_filter.reader().timingPid();
        const auto pcrAt = timingPid ? ts::firstPcrPacketOfPid(buffer.data(), ulLen, *timingPid)
                                     : ts::firstPcrPacket(buffer.data(), ulLen);
        const bool bCutBeforePicture = bBeforePicture && (!pcrAt || (*pcrAt == 0 && ulLen == uint32_t(kPacketSize)));
        if (!bCutBeforePicture) {
            if (pcrAt && *pcrAt > 0)
                require(ulLen == *pcrAt + kPacketSize, "a block ends with its first PCR packet");
            else if (pcrAt)
                require(ulLen == 2 * kPacketSize || bAtFileEnd || m_bShortReadPlanned,
                        "a PCR in the first packet takes the next one along");
            else
                require(ulLen == uint32_t(kBlockSize) || bAtFileEnd || m_bShortReadPlanned,
                        "a block without a PCR is a whole block");
        }
        require(m_filter.isReadEnd() == 0 && m_filter.isReadBegin() == 0,
                "a delivered block clears read-end and read-begin");
        requirePointerAtPosition();
    }

    void jump(const std::string& strSeconds)
    {
        const bool bPending = testView(m_filter).state().pendingJumpTime != -1;
        const uint32_t ulResult = m_driver.jumpText(strSeconds);
        require(
            oneOf(ulResult, {kOk, kErrInvalidParam, kErrLockFailed, kErrNotOpen, kErrJumpOutOfRange, kErrJumpPending}),
            "jumpByTime returns 0, 2, 10109, 14404, 14417 or 14423");
        if (testView(m_filter).state().fileHandle == -1)
            require(ulResult == kErrNotOpen, "no jump without a file");
        if (ulResult == kOk)
            require(!bPending && testView(m_filter).state().pendingJumpTime >= 0 &&
                        testView(m_filter).state().pendingJumpTime <=
                            testView(m_filter).state().endTime - testView(m_filter).state().beginTime,
                    "an accepted jump is pending and inside the span");
        if (ulResult == kErrJumpPending)
            require(bPending, "14423 only while a jump is pending");
    }

    void setSpeed(uint32_t ulCode)
    {
        const uint32_t ulResult = m_driver.speed(ulCode);
        if (ulCode <= kHighestSpeedCode) {
            require(oneOf(ulResult, {kOk, kErrLockFailed}), "a valid speed code is taken");
            return;
        }
        require(ulResult == kErrInvalidParam, "a speed code above 16 is refused with 2");
        const PlayModeState mode = testView(m_filter).playMode();
        require(mode.speed == 0 && !mode.keyPositionDue && !mode.stepRequested && !mode.stepNotifyDue,
                "an invalid speed code leaves the filter paused");
    }

    void step(uint32_t ulCode, uint32_t ulMaxReads)
    {
        setSpeed(ulCode);
        for (uint32_t i = 0; i < ulMaxReads; ++i) {
            if (readOnce(kBlockSize) == kOk)
                break;
        }
    }

    void progress()
    {
        const bool bJumping = testView(m_filter).state().pendingJumpTime != -1;
        std::string strCurrent;
        std::string strTotal;
        const uint32_t ulCurrent = m_driver.media().getCurPlayTime(strCurrent);
        const uint32_t ulTotal = m_driver.media().getTotalTime(strTotal);
        if (testView(m_filter).state().fileHandle == -1) {
            require(ulCurrent == kErrNotOpen && ulTotal == kErrNotOpen, "no progress without a file");
            return;
        }
        require(ulTotal == kOk && isDecimal(strTotal), "the total time is whole seconds");
        require(oneOf(ulCurrent, {kOk, kErrLockFailed, kErrJumpPending}), "getCurPlayTime returns 0, 10109 or 14423");
        if (ulCurrent != kErrLockFailed)
            require((ulCurrent == kErrJumpPending) == bJumping, "the current time is refused exactly while jumping");
        if (ulCurrent == kOk)
            require(isDecimal(strCurrent), "the current time is whole seconds");
    }

    void release()
    {
        m_driver.source().releaseSource();
        m_pOpenFile = nullptr;
        require(testView(m_filter).state().fileHandle == -1 && testView(m_filter).state().workBuffer == nullptr &&
                    fake::openHandles() == 0,
                "releaseSource closes the file and frees the work buffer");
    }

    void planFault(FaultKind eKind, int32_t lNth, uint8_t arg)
    {
        switch (eKind) {
        case kFailRead:
            fake::failNth(fake::Call::Read, lNth);
            break;
        case kFailSeek:
            fake::failNth(fake::Call::Seek, lNth);
            break;
        case kFailLock:
            fake::failNth(fake::Call::LockAcquire, lNth);
            break;
        case kFailMalloc:
            fake::failNth(fake::Call::Malloc, lNth);
            break;
        case kFailClose:
            fake::failNth(fake::Call::Close, lNth);
            break;
        case kShortRead:
            fake::shortReadNth(lNth, arg * 3u);
            m_bShortReadPlanned = true;
            break;
        case kFaultKinds:
            break;
        }
    }

    void badRead(uint8_t arg)
    {
        if (m_lReads >= kMaxReads)
            return;
        ++m_lReads;
        switch (arg % 3) {
        case 0:
            require(m_driver.source().readDataPacket(nullptr) == kErrInvalidParam,
                    "a missing record is refused with 2");
            break;
        case 1: {
            CDataPacket packet(nullptr, kBlockSize);
            require(m_driver.read(packet) == kErrInvalidParam, "a record without data is refused with 2");
            break;
        }
        default: {
            const uint32_t ulCapacity = uint32_t(kBlockSize) - 1 - arg / 3u;
            std::vector<uint8_t> buffer(ulCapacity, kGuardByte);
            CDataPacket packet(buffer.data(), ulCapacity);
            const uint32_t ulResult = m_driver.read(packet);
            require(isReadResult(ulResult) && ulResult != kOk, "a buffer below 940 bytes gets nothing");
            require(std::all_of(buffer.begin(), buffer.end(),
                                [](uint8_t b) {
                                    return b == kGuardByte;
                                }),
                    "a buffer below 940 bytes stays untouched");
            break;
        }
        }
    }

    // The file pointer, read back without moving it, stands at the position.
    // A planned seek fault that this look consumes leaves nothing to compare.
    void requirePointerAtPosition()
    {
        const CTsSrcFilterState state = testView(m_filter).state();
        const int64_t dlPointer = VELT_llseek(state.fileHandle, 0, 1);
        if (dlPointer >= 0)
            require(dlPointer == state.curPos, "the file pointer stands at the position");
    }

    // What holds between any two calls.
    void checkState()
    {
        const CTsSrcFilterState state = testView(m_filter).state();
        require((state.fileHandle == -1) == (m_pOpenFile == nullptr), "the filter's file is the one opened last");
        require((state.fileHandle == -1) == (state.workBuffer == nullptr), "the work buffer exists with the file");
        const int64_t dlLength = m_pOpenFile == nullptr ? 0 : int64_t(m_pOpenFile->size());
        require(state.curPos >= 0 && state.curPos <= dlLength, "the position lies within the file");
        if (m_pOpenFile != nullptr)
            require(state.beginPos >= 0 && state.beginPos + kPacketSize <= dlLength,
                    "the begin position is a packet of the file");
        require(isPlayTime(state.beginTime) && isPlayTime(state.endTime) && isPlayTime(state.curTime),
                "begin, end and current time are play times");
        require(state.pendingJumpTime >= -1, "a pending jump time is not negative");
        require(isSpeed(state.play.speed), "the speed is one of the table's");
        require(g_stepCalls.lOutsideRead == 0, "the step callback runs only inside a read call");
    }

    const std::vector<uint8_t> m_whole;
    const std::vector<uint8_t> m_tail;
    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), kPort, "channel_fuzz"};
    CTsSrcFilter& m_filter;
    const std::vector<uint8_t>* m_pOpenFile = nullptr;  // the bytes of the file open on the filter
    int32_t m_lReads = 0;
    bool m_bShortReadPlanned = false;  // a short read cuts a block in the middle of the file
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    if (size == 0)
        return 0;
    fake::reset();
    g_stepCalls = StepCalls{};
    const size_t commandLen = std::min<size_t>(pData[0], size - 1);
    const uint8_t* pRecording = pData + 1 + commandLen;
    {
        CheckedChannel channel(std::vector<uint8_t>(pRecording, pData + size));
        channel.run(pData + 1, commandLen);
    }
    // A lock fault still planned may have refused the delete of the filter;
    // the next input starts with a new one.
    fake::reset();
    tsdriver::linkedExports().deleteSourceFilter(kPort);
    return 0;
}
