// The binary interface of release 1.0.0 holds: a host built against its
// headers plays through this library, and the vtable slots and CDataPacket
// of the headers installed now are those of 1.0.0.
#include <gtest/gtest.h>

#include "abi_layout.h"
#include "ts_writer.h"

namespace {

TEST(Abi, SlotsAndPacketAreThoseOfRelease100)
{
    const tsabi::Layout frozen = tsabi::frozenLayout();
    const tsabi::Layout current = tsabi::currentLayout();
    EXPECT_EQ(current.slots, frozen.slots);
    EXPECT_EQ(current.packetSize, frozen.packetSize);
    EXPECT_EQ(current.packetAlign, frozen.packetAlign);
}

TEST(Abi, AHostBuiltAgainstRelease100PlaysThroughThisLibrary)
{
    // 2000 packets, a PCR every 10 packets 40 ms apart: 7.96 s.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;
    const tsw::Bytes bytes = tsw::buildProgramme(recipe).bytes;
    tsw::TempDir dir;
    const std::string strPath = dir.write("programme.ts", bytes);
    tsabi::playAsFrozenHost(TS_PLUGIN_PATH, strPath, std::string(bytes.begin(), bytes.end()));
}

}  // namespace
