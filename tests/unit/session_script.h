// A scripted host session over one recording, for the reliability tests: open,
// normal play, fast forward, jumps, backward play, backward and forward steps,
// release, all on the test platform's virtual clock.
//
// Every call's result must be one the host is told to expect, every loop is
// bounded, and every block delivered must be the file's own bytes: after a read
// that returns 0 the block is the bytes that end at m_dlCurPos. During normal
// forward play the blocks must also come in file order. What breaks a rule is
// collected in the report rather than asserted, so that a caller running
// thousands of sessions gets one readable failure per session.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_driver.h"
#include "filter_fixture.h"
#include "qv_log.h"
#include "read_results.h"
#include "ts_constants.h"
#include "ts_srcfilter_test_view.h"

namespace tssession {

using Bytes = std::vector<uint8_t>;

// Whether the long variants of the reliability tests are asked for (TS_LONG_TESTS=1).
inline bool longTests()
{
    const char* pszLong = std::getenv("TS_LONG_TESTS");
    return pszLong != nullptr && std::string(pszLong) == "1";
}

// Results a host may see from an open of a session on a good or a failed file
// (the read's are tsresults::readResults). kErrLockFailed belongs to them only
// when the test makes lock acquisition fail.
inline std::set<uint32_t> openResults()
{
    return {ts::kOk, ts::kErrOpenFailed, ts::kErrNoMemory, ts::kErrSeekFailed, ts::kErrSearchOrClockFailed};
}

// Fails the process, naming what hung, when it is not disarmed in time: a hang
// inside a call would otherwise stop the test run until CTest's timeout.
class Watchdog
{
public:
    Watchdog(std::chrono::seconds limit, std::string strWhat)
        : m_what(std::move(strWhat)), m_thread([this, limit] {
              watch(limit);
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, limit, [this] {
                return m_bDone;
            }))
            return;
        std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", m_what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }

    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bDone = false;
    std::thread m_thread;
};

// How long each part of the session runs, in read calls, and its random choices.
struct Script
{
    uint32_t seed = 1;
    int32_t normalReads = 300;  // at 1x, then as many at 4x
    int32_t fastReads = 150;    // at 16x, by key frames
    int32_t jumps = 10;
    int32_t readsPerJump = 40;  // until the jump has delivered a block
    int32_t backwardReads = 150;
    int32_t backwardSteps = 20;
    int32_t forwardSteps = 5;
    int32_t readsPerStep = 300;  // until the step has ended
    // A well-formed file with a PCR on its video PID: blocks in normal play are
    // back to back, progress never goes back there, a jump resumes at a PAT.
    bool cleanFile = false;
    // Lock acquisition may fail (kErrLockFailed is then an expected result).
    bool lockFaults = false;
};

// Every part, with fewer calls: for running a session for every injected fault.
inline Script quickScript(uint32_t seed = 1)
{
    Script script;
    script.seed = seed;
    script.normalReads = 20;
    script.fastReads = 10;
    script.jumps = 4;
    script.readsPerJump = 5;
    script.backwardReads = 10;
    script.backwardSteps = 4;
    script.forwardSteps = 2;
    script.readsPerStep = 40;
    return script;
}

struct Report
{
    uint32_t openResult = ts::kErrGeneric;
    int64_t readCalls = 0;
    int64_t blocks = 0;
    int64_t bytes = 0;
    int32_t jumpsMade = 0;
    int32_t stepCallbacks = 0;
    std::map<uint32_t, int64_t> results;  // of readDataPacket
    std::vector<std::string> violations;  // the first few rules broken

    // Whether any call reported a failure, as opposed to a normal outcome.
    bool sawFailure() const
    {
        static const std::set<uint32_t> normal = {ts::kOk, ts::kPaused, ts::kPacingWait, ts::kEndOfFile,
                                                  ts::kBeginOfFile};
        if (openResult != ts::kOk)
            return true;
        for (const auto& [code, count] : results)
            if (normal.count(code) == 0 && count > 0)
                return true;
        return false;
    }

    std::string summary() const
    {
        std::ostringstream out;
        out << "open " << openResult << ", " << readCalls << " reads, " << blocks << " blocks, " << bytes << " bytes, "
            << jumpsMade << " jumps, " << stepCallbacks << " step callbacks; results:";
        for (const auto& [code, count] : results)
            out << ' ' << code << "x" << count;
        for (const std::string& strViolation : violations)
            out << "\n  " << strViolation;
        return out.str();
    }
};

// Whether a PAT packet starts at the offset.
inline bool isPatAt(const Bytes& bytes, int64_t dlOffset)
{
    return dlOffset >= 0 && size_t(dlOffset) + ts::kPacketSize <= bytes.size() &&
           bytes[size_t(dlOffset)] == ts::kSyncByte && (bytes[size_t(dlOffset) + 1] & 0x1F) == 0 &&
           bytes[size_t(dlOffset) + 2] == 0;
}

// Offset of the first PAT packet of a file laid out in whole packets, or -1.
inline int64_t firstPatOffset(const Bytes& bytes)
{
    for (int64_t dlOffset = 0; size_t(dlOffset) + ts::kPacketSize <= bytes.size(); dlOffset += ts::kPacketSize)
        if (isPatAt(bytes, dlOffset))
            return dlOffset;
    return -1;
}

// What a file holds, for checking delivered blocks against: its size, and a
// fill that writes ulCount bytes from dlOffset (the test platform's form of a
// generated file), so that files too large to hold can be checked too.
struct Content
{
    int64_t size = 0;
    std::function<void(int64_t dlOffset, uint8_t* pOut, uint32_t ulCount)> fill;

    // Whether the bytes are the content's at the offset.
    bool holds(int64_t dlOffset, const uint8_t* pBytes, size_t count) const
    {
        if (dlOffset < 0 || dlOffset + int64_t(count) > size)
            return false;
        std::vector<uint8_t> expected(count);
        fill(dlOffset, expected.data(), uint32_t(count));
        return std::memcmp(expected.data(), pBytes, count) == 0;
    }
};

// Whether a block is a move's copy of the programme's tables: PAT and PMT
// packets (of ulPmtPid) only, each the file's own bytes at a packet before
// dlBefore, the read position, which stands on the picture they go out for.
inline bool isTablesCopy(const Content& file, const std::vector<uint8_t>& block, uint32_t ulPmtPid, int64_t dlBefore)
{
    constexpr int64_t kChunkPackets = 4096;
    for (size_t at = 0; at + ts::kPacketSize <= block.size(); at += ts::kPacketSize) {
        const uint8_t* pkt = block.data() + at;
        const uint32_t ulPid = ts::pid(pkt);
        if (ulPid != ts::kPatPid && ulPid != ulPmtPid)
            return false;
        bool bFound = false;
        std::vector<uint8_t> chunk;
        for (int64_t dlEnd = dlBefore; dlEnd >= ts::kPacketSize && !bFound;) {
            const int64_t dlStart = std::max(dlEnd - kChunkPackets * ts::kPacketSize, dlEnd % ts::kPacketSize);
            chunk.resize(size_t(dlEnd - dlStart));
            file.fill(dlStart, chunk.data(), uint32_t(chunk.size()));
            for (size_t off = 0; off + ts::kPacketSize <= chunk.size() && !bFound; off += ts::kPacketSize)
                bFound = std::memcmp(chunk.data() + off, pkt, ts::kPacketSize) == 0;
            dlEnd = dlStart;
        }
        if (!bFound)
            return false;
    }
    return !block.empty();
}

// The content of bytes held in memory; they must outlive it.
inline Content contentOf(const Bytes& bytes)
{
    return {int64_t(bytes.size()), [&bytes](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
                std::memcpy(pOut, bytes.data() + dlOffset, ulCount);
            }};
}

// Runs the script through a driver whose filter has no file open. The content
// is what the filter will read under strPath.
class Session
{
public:
    Session(tsdriver::ChannelDriver& driver, std::string strPath, const Bytes& fileBytes, Script script)
        : Session(driver, std::move(strPath), contentOf(fileBytes), script)
    {}

    Session(tsdriver::ChannelDriver& driver, std::string strPath, Content content, Script script)
        : m_driver(driver), m_filter(tsfix::filterOf(driver)), m_path(std::move(strPath)), m_file(std::move(content)),
          m_script(script), m_random(script.seed)
    {
        m_readResults = tsresults::readResults();
        if (m_script.lockFaults)
            m_readResults.insert(ts::kErrLockFailed);
    }

    Report run()
    {
        const uint64_t stepsBefore = m_driver.stepsDelivered();
        m_report.openResult = m_driver.open(m_path);
        check(openResults().count(m_report.openResult) == 1, "open returned " + code(m_report.openResult));
        if (m_report.openResult == ts::kOk) {
            checkProgressAfterOpen();
            normalPlay(ts::kSpeedNormal, m_script.normalReads);
            normalPlay(ts::kSpeedForward4x, m_script.normalReads);
            fastForward();
            jumps();
            backwardPlay();
            backwardSteps();
            forwardSteps();
        } else {
            check(testView(m_filter).state().fileHandle == -1 && testView(m_filter).state().workBuffer == nullptr,
                  "a failed open left the file open");
        }
        m_filter.releaseSource();
        check(testView(m_filter).state().fileHandle == -1 && testView(m_filter).state().workBuffer == nullptr,
              "release left the file open");
        std::string strText;
        check(m_filter.getTotalTime(strText) == ts::kErrNotOpen, "getTotalTime after release did not answer 14404");
        m_report.stepCallbacks = int32_t(m_driver.stepsDelivered() - stepsBefore);
        return m_report;
    }

private:
    static std::string code(uint32_t ulCode) { return std::to_string(ulCode); }

    void check(bool bHolds, const std::string& strWhat)
    {
        constexpr size_t kMaxViolations = 8;
        if (!bHolds && m_report.violations.size() < kMaxViolations)
            m_report.violations.push_back(std::string(m_phase) + ", read " + std::to_string(m_report.readCalls) + ": " +
                                          strWhat);
    }

    bool expectedSpeedResult(uint32_t ulResult) const
    {
        return ulResult == ts::kOk || (m_script.lockFaults && ulResult == ts::kErrLockFailed);
    }

    void setSpeed(uint32_t ulCode)
    {
        const uint32_t ulResult = m_filter.setReadSpeed(ulCode);
        check(expectedSpeedResult(ulResult), "setReadSpeed(" + code(ulCode) + ") returned " + code(ulResult));
    }

    // One readDataPacket call with every rule about its result and its bytes checked.
    uint32_t read()
    {
        const uint32_t ulResult = m_driver.read();
        ++m_report.readCalls;
        ++m_report.results[ulResult];
        check(m_readResults.count(ulResult) == 1, "readDataPacket returned " + code(ulResult));
        // A jump that fails passes on its search's result and leaves the
        // channel where it was, which jumpTo checks.
        if (ulResult == ts::kBeginOfFile && !m_bJumpRead)
            check(m_filter.isReadBegin() == 1, "14424 without isReadBegin");
        if (ulResult != ts::kOk)
            return ulResult;

        m_block = m_driver.lastBlock();
        const int64_t dlLength = int64_t(m_block.size());
        const int64_t dlEnd = testView(m_filter).state().curPos;
        m_lastStart = dlEnd - dlLength;
        ++m_report.blocks;
        m_report.bytes += dlLength;
        check(dlLength >= ts::kPacketSize && dlLength <= ts::kBlockSize,
              "a block of " + std::to_string(dlLength) + " bytes");
        if (m_lastStart < 0 || dlEnd > m_file.size) {
            check(false, "a block at [" + std::to_string(m_lastStart) + ", " + std::to_string(dlEnd) +
                             ") outside the file of " + std::to_string(m_file.size) + " bytes");
            return ulResult;
        }
        check(m_file.holds(m_lastStart, m_block.data(), size_t(dlLength)) ||
                  isTablesCopy(m_file, m_block, testView(m_filter).state().pmtPid, dlEnd),
              "the block delivered is not the file's bytes at " + std::to_string(m_lastStart));
        for (int64_t dlOff = 0; dlOff + ts::kPacketSize <= dlLength; dlOff += ts::kPacketSize)
            check(m_block[size_t(dlOff)] == ts::kSyncByte,
                  "a packet without sync byte delivered at " + std::to_string(m_lastStart + dlOff));
        check(m_filter.isReadEnd() == 0 && m_filter.isReadBegin() == 0, "an end flag set after a block");
        return ulResult;
    }

    // The play time in seconds; none when the query failed as the script allows.
    std::optional<uint32_t> progress()
    {
        std::string strText;
        const uint32_t ulResult = m_filter.getCurPlayTime(strText);
        check(ulResult == ts::kOk || (m_script.lockFaults && ulResult == ts::kErrLockFailed),
              "getCurPlayTime returned " + code(ulResult));
        if (ulResult != ts::kOk)
            return std::nullopt;
        return uint32_t(std::stoul(strText));
    }

    void checkProgressAfterOpen()
    {
        m_phase = "open";
        std::string strText;
        check(m_filter.getTotalTime(strText) == ts::kOk, "getTotalTime failed on an open file");
        m_totalSeconds = strText.empty() ? 0 : uint32_t(std::stoul(strText));
        std::string strCurrent;
        const uint32_t ulResult = m_filter.getCurPlayTime(strCurrent);
        if (ulResult == ts::kOk)
            check(strCurrent == "0", "the play time after open is " + strCurrent);
    }

    // Plays forwards at a speed code from kSpeedForwardQuarter to kSpeedForward4x:
    // the blocks come in file order.
    void normalPlay(uint32_t ulSpeedCode, int32_t lReads)
    {
        m_phase = ulSpeedCode == ts::kSpeedNormal ? "play 1x" : "play 4x";
        setSpeed(ulSpeedCode);
        int64_t dlPrevEnd = testView(m_filter).state().curPos;
        uint32_t ulPrevSeconds = progress().value_or(0);
        for (int32_t i = 0; i < lReads; ++i) {
            const uint32_t ulResult = read();
            if (ulResult == ts::kEndOfFile) {
                check(m_filter.isReadEnd() == 1, "14414 without isReadEnd");
                check(testView(m_filter).state().curPos <= m_file.size, "the position passed the end of the file");
                break;
            }
            if (ulResult != ts::kOk)
                continue;
            check(m_lastStart >= dlPrevEnd, "a block at " + std::to_string(m_lastStart) + " after one that ended at " +
                                                std::to_string(dlPrevEnd));
            if (m_script.cleanFile) {
                check(m_lastStart == dlPrevEnd, "a gap before the block at " + std::to_string(m_lastStart));
                if (const std::optional<uint32_t> seconds = progress()) {
                    check(*seconds >= ulPrevSeconds, "the play time went back from " + std::to_string(ulPrevSeconds) +
                                                         " to " + std::to_string(*seconds));
                    ulPrevSeconds = *seconds;
                }
            }
            dlPrevEnd = testView(m_filter).state().curPos;
        }
    }

    void fastForward()
    {
        m_phase = "fast forward 16x";
        setSpeed(ts::kSpeedNormal);
        jumpTo(0);
        setSpeed(ts::kSpeedFastForward16x);
        for (int32_t i = 0; i < m_script.fastReads; ++i) {
            read();
            progress();
        }
    }

    void jumps()
    {
        m_phase = "jumps";
        std::uniform_int_distribution<uint32_t> seconds(0, m_totalSeconds + 1);
        std::bernoulli_distribution paused(0.3);
        for (int32_t lJump = 0; lJump < m_script.jumps; ++lJump) {
            setSpeed(paused(m_random) ? ts::kSpeedPause : ts::kSpeedNormal);
            jumpTo(seconds(m_random));
        }
    }

    // Requests the jump and reads until it has delivered a block or ended otherwise.
    void jumpTo(uint32_t ulSeconds)
    {
        // Playback or a seek that meets a clock restart the open's probes did
        // not see lengthens the total; it never shrinks.
        std::string strTotal;
        check(m_filter.getTotalTime(strTotal) == ts::kOk, "getTotalTime failed on an open file");
        const uint32_t ulTotal = strTotal.empty() ? 0 : uint32_t(std::stoul(strTotal));
        check(ulTotal >= m_totalSeconds, "the total shrank to " + strTotal);
        m_totalSeconds = ulTotal;
        const uint32_t ulResult = m_filter.jumpByTime(std::to_string(ulSeconds));
        if (ulSeconds > m_totalSeconds) {
            check(ulResult == ts::kErrJumpOutOfRange, "a jump past the end returned " + code(ulResult));
            return;
        }
        if (m_script.lockFaults && ulResult == ts::kErrLockFailed)
            return;
        check(ulResult == ts::kOk, "jumpByTime(" + std::to_string(ulSeconds) + ") returned " + code(ulResult));
        if (ulResult != ts::kOk)
            return;
        ++m_report.jumpsMade;
        std::string strText;
        const uint32_t ulPending = m_filter.getCurPlayTime(strText);
        check(ulPending == ts::kErrJumpPending || (m_script.lockFaults && ulPending == ts::kErrLockFailed),
              "getCurPlayTime during a pending jump returned " + code(ulPending));
        for (int32_t i = 0; i < m_script.readsPerJump; ++i) {
            m_bJumpRead = i == 0;
            const uint32_t ulRead = read();
            m_bJumpRead = false;
            if (ulRead == ts::kOk && i == 0 && m_script.cleanFile)
                check(isPatAt(m_block, 0), "the jump resumed at " + std::to_string(m_lastStart) + ", not at a PAT");
            if (i == 0 && !(m_script.lockFaults && ulRead == ts::kErrLockFailed))
                check(m_filter.getCurPlayTime(strText) != ts::kErrJumpPending, "the jump is still pending");
            if (ulRead != ts::kPacingWait && ulRead != ts::kErrLockFailed)
                break;
        }
    }

    // Backward modes start three quarters into the file, so that they have room to go back.
    void jumpForBackward()
    {
        setSpeed(ts::kSpeedNormal);
        jumpTo(m_totalSeconds * 3 / 4);
    }

    void backwardPlay()
    {
        m_phase = "backward play";
        jumpForBackward();
        std::uniform_int_distribution<uint32_t> speedCode(ts::kSpeedBackward16x, ts::kSpeedBackwardQuarter);
        setSpeed(speedCode(m_random));
        for (int32_t i = 0; i < m_script.backwardReads; ++i) {
            if (read() == ts::kBeginOfFile)
                break;
            progress();
        }
    }

    // A step ends with kPaused once its frame is out, or with the beginning, the
    // end or a failure of the move; a step that does not end is cut off at the
    // bound. Returns the blocks delivered and the result that ended the step.
    std::pair<int32_t, uint32_t> step(uint32_t ulSpeedCode)
    {
        setSpeed(ulSpeedCode);
        int32_t lBlocks = 0;
        uint32_t ulResult = ts::kOk;
        for (int32_t i = 0; i < m_script.readsPerStep; ++i) {
            ulResult = read();
            lBlocks += ulResult == ts::kOk ? 1 : 0;
            if (ulResult != ts::kOk && ulResult != ts::kPacingWait)
                break;
        }
        return {lBlocks, ulResult};
    }

    // A backward step that delivers its frame tells the host so, once: it must
    // not pause without the callback, nor play on back to the beginning.
    void backwardSteps()
    {
        m_phase = "backward steps";
        jumpForBackward();
        for (int32_t lStep = 0; lStep < m_script.backwardSteps; ++lStep) {
            const uint64_t stepsBefore = m_driver.stepsDelivered();
            const auto [lBlocks, ulEnd] = step(ts::kSpeedStepBackward);
            const auto lCallbacks = int32_t(m_driver.stepsDelivered() - stepsBefore);
            check(lCallbacks <= 1, "one backward step called back " + std::to_string(lCallbacks) + " times");
            if (lBlocks > 0 && (ulEnd == ts::kPaused || ulEnd == ts::kBeginOfFile))
                check(lCallbacks == 1, "a backward step delivered " + std::to_string(lBlocks) +
                                           " blocks and ended with " + code(ulEnd) + " without its callback");
        }
    }

    void forwardSteps()
    {
        m_phase = "forward steps";
        for (int32_t lStep = 0; lStep < m_script.forwardSteps; ++lStep)
            step(ts::kSpeedStepForward);
    }

    tsdriver::ChannelDriver& m_driver;
    CTsSrcFilter& m_filter;
    std::string m_path;
    Content m_file;
    Script m_script;
    std::mt19937 m_random;
    Bytes m_block;  // the last block delivered
    std::set<uint32_t> m_readResults;
    Report m_report;
    const char* m_phase = "start";
    int64_t m_lastStart = 0;
    bool m_bJumpRead = false;  // the read call that carries out a jump
    uint32_t m_totalSeconds = 0;
};

// What playing an open file with one speed code until its end showed.
struct PlayThrough
{
    uint32_t lastResult = ts::kErrGeneric;  // kEndOfFile when the end was reached
    int64_t calls = 0;
    int64_t blocks = 0;
    int64_t firstStart = -1;        // offset of the first byte delivered
    int64_t delivered = 0;          // bytes delivered
    int64_t endPosition = 0;        // m_dlCurPos at the end
    int64_t gaps = 0;               // blocks that did not start where the previous one ended
    int64_t backwards = 0;          // blocks that started before the previous one ended
    int64_t foreignBlocks = 0;      // blocks that are neither the file's bytes before m_dlCurPos nor its tables
    int64_t failures = 0;           // calls that failed and were read on after
    int64_t virtualMs = 0;          // test-platform time the play took
    std::vector<uint32_t> seconds;  // getCurPlayTime after each block
};

// Reads with the speed code until a result other than kOk and kPacingWait comes, or
// lMaxCalls calls have been made. With bReadOnAfterFailure it reads on, as a
// host does, after the failures of damaged data, and stops only at an end of
// the file or a pause.
inline PlayThrough playThrough(tsdriver::ChannelDriver& driver, const Bytes& fileBytes, uint32_t ulSpeedCode,
                               int64_t lMaxCalls = 2000000, bool bReadOnAfterFailure = false)
{
    PlayThrough play;
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    const int64_t dlStartMs = CQVTime::getCurrentTime();
    if (filter.setReadSpeed(ulSpeedCode) != ts::kOk)
        return play;
    int64_t dlPrevEnd = testView(filter).state().curPos;
    while (play.calls < lMaxCalls) {
        play.lastResult = driver.read();
        ++play.calls;
        if (play.lastResult == ts::kPacingWait)
            continue;
        if (play.lastResult != ts::kOk) {
            const bool bEnded = play.lastResult == ts::kEndOfFile || play.lastResult == ts::kBeginOfFile ||
                                play.lastResult == ts::kPaused;
            if (bEnded || !bReadOnAfterFailure)
                break;
            ++play.failures;
            continue;
        }
        const Bytes block = driver.lastBlock();
        const auto dlLength = int64_t(block.size());
        const int64_t dlStart = testView(filter).state().curPos - dlLength;
        if (play.firstStart < 0)
            play.firstStart = dlStart;
        ++play.blocks;
        play.delivered += dlLength;
        play.gaps += dlStart != dlPrevEnd ? 1 : 0;
        play.backwards += dlStart < dlPrevEnd ? 1 : 0;
        const bool bInFile = dlStart >= 0 && testView(filter).state().curPos <= int64_t(fileBytes.size());
        if ((!bInFile || std::memcmp(block.data(), fileBytes.data() + dlStart, size_t(dlLength)) != 0) &&
            !isTablesCopy(contentOf(fileBytes), block, testView(filter).state().pmtPid, dlStart + dlLength))
            ++play.foreignBlocks;
        dlPrevEnd = testView(filter).state().curPos;
        std::string strSeconds;
        if (filter.getCurPlayTime(strSeconds) == ts::kOk)
            play.seconds.push_back(uint32_t(std::stoul(strSeconds)));
    }
    play.endPosition = testView(filter).state().curPos;
    play.virtualMs = CQVTime::getCurrentTime() - dlStartMs;
    return play;
}

// Whether the values never decrease.
inline bool nonDecreasing(const std::vector<uint32_t>& values)
{
    return std::is_sorted(values.begin(), values.end());
}

// Opens the file and plays it at 4x from the first PAT for up to lReads calls:
// after a session, whatever it met, the filter must start again from scratch.
// Returns what broke, or an empty text.
inline std::string playsFromStart(tsdriver::ChannelDriver& driver, const std::string& strPath, const Bytes& fileBytes,
                                  int64_t dlFirstPat, int32_t lReads = 200)
{
    CTsSrcFilter& filter = tsfix::filterOf(driver);
    const uint32_t ulOpen = driver.open(strPath);
    if (ulOpen != ts::kOk)
        return "reopening returned " + std::to_string(ulOpen);
    std::string strProblem;
    if (driver.speed(ts::kSpeedForward4x) != ts::kOk)
        strProblem = "setReadSpeed(ts::kSpeedForward4x) failed";
    int64_t dlExpected = dlFirstPat;
    for (int32_t i = 0; i < lReads && strProblem.empty(); ++i) {
        const uint32_t ulResult = driver.read();
        if (ulResult == ts::kEndOfFile)
            break;
        if (ulResult == ts::kPacingWait)
            continue;
        if (ulResult != ts::kOk) {
            strProblem = "reading after reopening returned " + std::to_string(ulResult);
            break;
        }
        const Bytes block = driver.lastBlock();
        const size_t length = block.size();
        if (testView(filter).state().curPos - int64_t(length) != dlExpected ||
            dlExpected + int64_t(length) > int64_t(fileBytes.size()) ||
            std::memcmp(block.data(), fileBytes.data() + dlExpected, length) != 0)
            strProblem = "after reopening, the block at " + std::to_string(dlExpected) + " is not the file's bytes";
        dlExpected += int64_t(length);
    }
    filter.releaseSource();
    return strProblem;
}

}  // namespace tssession
