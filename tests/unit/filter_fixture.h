// Shared set-up of the unit tests: a clean test platform for every test, the
// packets many tests need, a filter with a file open on it, and readers of the
// filter's file state and of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_driver.h"
#include "fake_platform.h"
#include "ts_constants.h"
#include "ts_srcfilter_test_view.h"
#include "ts_writer.h"
#include "velt.h"

namespace tsfix {

constexpr uint32_t kTestPort = 7;
constexpr const char* kTestPortPrefix = "[PortID: 7]";

// The filter behind a driver over the linked plug-in, for the tests' view of it.
inline CTsSrcFilter& filterOf(tsdriver::ChannelDriver& driver)
{
    return static_cast<CTsSrcFilter&>(driver.source());
}

// Every test starts on a fresh test platform: clock, faults, files and log.
class PlatformTest : public ::testing::Test
{
protected:
    void SetUp() override { fake::reset(); }
};

// A packet of the PID with payload only.
inline tsw::Packet payloadPacket(uint16_t pid, bool bUnitStart = false)
{
    tsw::PacketRecipe recipe;
    recipe.pid = pid;
    recipe.payloadUnitStart = bUnitStart;
    return tsw::makePacket(recipe);
}

// The one-packet PAT of a single programme whose PMT is on pmtPid.
inline tsw::Packet patPacket(uint16_t pmtPid = 0x1000)
{
    uint8_t counter = 0;
    tsw::PatRecipe pat;
    pat.programs = {{1, pmtPid}};
    return tsw::sectionPackets(tsw::kPatPid, tsw::patSection(pat), counter).front();
}

// An adaptation-field-only packet that carries a PCR with this base.
inline tsw::Packet pcrPacket(uint64_t base, uint16_t pid = 0x0100)
{
    return tsw::pcrOnlyPacket(pid, 0, tsw::Pcr{base, 0});
}

// The packets' bytes, one after another.
inline tsw::Bytes bytesOf(const std::vector<tsw::Packet>& packets)
{
    tsw::Bytes out;
    tsw::append(out, packets);
    return out;
}

// Gives the filter what a successful open leaves it, an open handle on a file
// that the test platform serves and the work buffer, without the open's
// searches, so that tests can drive the reading operations on any bytes.
inline void attachFile(CTsSrcFilter& filter, const std::string& strPath)
{
    filter.setFilePath(strPath, 0);
    const int32_t hFile = VELT_open(strPath.c_str(), 0, 1);
    ASSERT_NE(hFile, -1) << strPath;
    uint8_t* pWorkBuffer = static_cast<uint8_t*>(VELT_malloc(ts::kModuleId, ts::kRegionSize));
    testView(filter).givenOpenFile(hFile, pWorkBuffer);
    ASSERT_NE(pWorkBuffer, nullptr);
}

// attachFile on the bytes, served from memory under the path.
inline void attachMemoryFile(CTsSrcFilter& filter, const std::string& strPath, const tsw::Bytes& bytes)
{
    fake::addMemoryFile(strPath, bytes);
    attachFile(filter, strPath);
}

// Where the file pointer of the filter's open file stands.
inline int64_t filePointer(CTsSrcFilter& filter)
{
    return VELT_llseek(testView(filter).state().fileHandle, 0, 1);
}

// One read call offered a buffer one byte short of a block: the read cycle
// makes the pending jump, the pause, the key-position move and the pacing,
// then refuses the buffer (kErrNoMemory) before it reads a byte, so that a
// case sees what those steps left; a step that fails returns its own code.
inline uint32_t readWithoutDelivery(tsdriver::ChannelDriver& driver)
{
    driver.offerCapacity(uint32_t(ts::kBlockSize - 1));
    const uint32_t ulResult = driver.read();
    driver.offerCapacity(uint32_t(ts::kBlockSize));
    return ulResult;
}

// Number of log lines with this code whose message contains the text.
inline size_t logCount(uint32_t ulCode, const std::string& strText)
{
    size_t count = 0;
    for (const fake::LogLine& line : fake::logLinesContaining(strText))
        count += line.code == ulCode ? 1 : 0;
    return count;
}

// The bytes [from, from + count) of a byte string, for comparing a block read
// back with the file it came from.
inline tsw::Bytes slice(const tsw::Bytes& bytes, int64_t dlFrom, int64_t dlCount)
{
    return tsw::Bytes(bytes.begin() + dlFrom, bytes.begin() + dlFrom + dlCount);
}

}  // namespace tsfix
