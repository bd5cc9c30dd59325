// What the playback tests share: streams laid out packet by packet with known
// PCR times, the host's read loop over the channel driver, and an open filter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CDataPacket.h"
#include "channel_driver.h"
#include "filter_fixture.h"

namespace tsplay {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x0100;
// Absolute time of play time 0: the streams' PCRs start away from PCR base 0.
constexpr int64_t kOriginMs = 1000;

// A stream written packet by packet, each packet in a role the test names, with
// the offset of every PCR kept. Filler packets differ from each other, so a block
// read back shows where in the file it came from.
class Stream
{
public:
    Stream& pat() { return section(tsw::kPatPid, tsw::patSection(tsw::PatRecipe{1, 0, {tsw::PatEntry{1, kPmtPid}}})); }

    // A PMT naming kVideoPid as H.264 video.
    Stream& pmt() { return section(kPmtPid, tsw::pmtSection(tsw::PmtRecipe{})); }

    // A packet carrying the PCR of that play time, on the video PID unless another is given.
    Stream& pcr(int64_t dlPlayMs, uint16_t pid = kVideoPid)
    {
        m_pcrOffsets.push_back(size());
        const tsw::Pcr pcr{uint64_t(kOriginMs + dlPlayMs) * tsw::kTicksPerMs, 0};
        tsw::append(m_bytes, pid == kVideoPid ? tsw::pesContinuationPacket(pid, nextCounter(), pcr)
                                              : tsw::pcrOnlyPacket(pid, nextCounter(), pcr));
        return *this;
    }

    Stream& filler(size_t count = 1)
    {
        for (size_t i = 0; i < count; ++i) {
            tsw::PacketRecipe recipe;
            recipe.pid = kVideoPid;
            recipe.continuityCounter = nextCounter();
            // Payload bytes that name the packet and never form a sync triple.
            recipe.payloadPadding = uint8_t(1 + m_fillers++ % 0x46);
            tsw::append(m_bytes, tsw::makePacket(recipe));
        }
        return *this;
    }

    Stream& nulls(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            tsw::append(m_bytes, tsw::nullPacket());
        return *this;
    }

    // Bytes that are no whole packet, at the end of a file.
    Stream& tail(size_t count)
    {
        m_bytes.insert(m_bytes.end(), count, uint8_t(0x11));
        return *this;
    }

    int64_t size() const { return int64_t(m_bytes.size()); }
    const tsw::Bytes& bytes() const { return m_bytes; }
    const std::vector<int64_t>& pcrOffsets() const { return m_pcrOffsets; }

private:
    Stream& section(uint16_t pid, const tsw::Bytes& section)
    {
        uint8_t counter = 0;
        tsw::append(m_bytes, tsw::sectionPackets(pid, section, counter));
        return *this;
    }

    uint8_t nextCounter() { return uint8_t(m_counter++ & 0x0F); }

    tsw::Bytes m_bytes;
    std::vector<int64_t> m_pcrOffsets;
    uint32_t m_counter = 0;
    uint32_t m_fillers = 0;
};

// The play time of the first PCR a delivered block carries; nothing when it carries none.
inline std::optional<int64_t> pcrMsOf(const tsw::Bytes& block)
{
    for (size_t at = 0; at + tsw::kPacketSize <= block.size(); at += tsw::kPacketSize)
        if (const auto pcr = tsw::readPcr(block.data() + at))
            return int64_t(pcr->base / tsw::kTicksPerMs) - kOriginMs;
    return std::nullopt;
}

// The host's loop around one delivery: a pacing wait has slept, so it calls
// again, up to the budget of calls.
inline uint32_t readPaced(tsdriver::ChannelDriver& driver, uint64_t maxCalls = 1000)
{
    return driver
        .readUntil(
            [](uint32_t ulResult) {
                return ulResult != ts::kPacingWait;
            },
            maxCalls)
        .code;
}

// A read call's locks, in order, while no jump is pending and the filter
// plays: the pacing, then the commit of the play time. The look for a jump
// takes the lock only when one is pending.
constexpr int32_t kPacingLock = 1;
constexpr int32_t kPlayTimeCommitLock = 2;

// One read call whose block is due: the virtual clock first moves on past any
// PCR of these streams, so that the pacing never waits and a fault planned
// for the call's n-th lock or seek meets the same step on every call.
inline uint32_t readDue(tsdriver::ChannelDriver& driver)
{
    constexpr int64_t kPastAnyPcrMs = 100000;
    fake::advance(kPastAnyPcrMs);
    return driver.read();
}

// A test with a channel on the linked plug-in that can open a memory file the
// way the host does.
class OpenFilterTest : public tsfix::PlatformTest
{
protected:
    static constexpr const char* kPath = "memory/playback.ts";

    // A fault the test left planned, such as a lock that fails, would refuse the
    // registry's lock when the driver deletes the filter and leave it registered:
    // the driver goes on a clean platform.
    void TearDown() override { fake::reset(); }

    void open(const tsw::Bytes& bytes)
    {
        m_bytes = bytes;
        fake::addMemoryFile(kPath, bytes);
        ASSERT_EQ(m_driver.open(kPath), ts::kOk) << logText();
        fake::clearLog();
    }

    // getCurPlayTime's whole seconds, or "refused" and its code.
    std::string playTime()
    {
        std::string strSeconds;
        const uint32_t ulResult = m_filter.getCurPlayTime(strSeconds);
        return ulResult == ts::kOk ? strSeconds : "refused " + std::to_string(ulResult);
    }
    // What playTime says while a jump is under way.
    static std::string jumpUnderWay() { return "refused " + std::to_string(ts::kErrJumpPending); }

    // Every line logged, for the message of a failed assertion.
    static std::string logText()
    {
        std::string strText;
        for (const fake::LogLine& line : fake::logLines())
            strText += "\n  " + std::to_string(line.code) + " " + line.message;
        return strText;
    }

    tsdriver::ChannelDriver m_driver{tsdriver::linkedExports(), tsfix::kTestPort, "playback"};
    CTsSrcFilter& m_filter = tsfix::filterOf(m_driver);
    tsw::Bytes m_bytes;
};

}  // namespace tsplay
