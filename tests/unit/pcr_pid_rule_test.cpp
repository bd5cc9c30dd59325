// Which PCRs time the play: the PMT's PCR_PID as the reader finds it, and the
// rule that takes any PCR until that PID has carried one, and only that PID's
// from then on.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ts_packet.h"
#include "ts_writer.h"

namespace {

using tsw::Bytes;

constexpr uint16_t kFollowed = 0x0100;
constexpr uint16_t kOther = 0x0200;

std::optional<uint32_t> pcrPidOfSection(const Bytes& section, uint32_t room)
{
    return ts::pmtPcrPid(section.data(), room);
}

TEST(PcrPidRuleTest, PmtPcrPidIsReadWhereItLies)
{
    tsw::PmtRecipe recipe;
    recipe.pcrPid = 0x1ABC;
    const Bytes section = tsw::pmtSection(recipe);
    EXPECT_EQ(pcrPidOfSection(section, uint32_t(section.size())), 0x1ABCu);
    EXPECT_EQ(pcrPidOfSection(section, 10), 0x1ABCu) << "the field ends at byte 10";
    EXPECT_EQ(pcrPidOfSection(section, 9), std::nullopt) << "the field runs past the packet";
    recipe.pcrPid = 0x1FFF;
    const Bytes none = tsw::pmtSection(recipe);
    EXPECT_EQ(pcrPidOfSection(none, uint32_t(none.size())), 0x1FFFu);
}

// A block of packets: 'F' a PCR on the followed PID, 'O' a PCR on another
// PID, '.' a plain packet of the followed PID.
Bytes blockOf(const std::string& layout)
{
    Bytes block;
    uint8_t counter = 0;
    for (char c : layout) {
        if (c == '.')
            tsw::append(block, tsw::pesContinuationPacket(kFollowed, counter++));
        else
            tsw::append(block, tsw::pcrOnlyPacket(c == 'F' ? kFollowed : kOther, counter++, tsw::Pcr{90000}));
    }
    return block;
}

struct RuleCase
{
    std::string name;
    std::optional<uint32_t> named;    // what the PMT named, if it has been seen
    std::vector<std::string> blocks;  // examined in order
    std::vector<std::optional<uint32_t>> offsets;
    std::optional<uint32_t> timingPid;  // after the last block
};

TEST(PcrPidRuleTest, AnyPcrUntilTheNamedPidCarriesOne)
{
    const uint32_t p = uint32_t(ts::kPacketSize);
    const std::vector<RuleCase> cases = {
        {"no PMT yet: the first PCR of any PID", std::nullopt, {"O.F.."}, {0u}, std::nullopt},
        {"named: its PCR over an earlier one", kFollowed, {"O.F.."}, {2 * p}, kFollowed},
        {"named, not yet seen: any PCR serves", kFollowed, {"..O..", "F...."}, {2 * p, 0u}, kFollowed},
        {"once seen, other PIDs never count",
         kFollowed,
         {"F....", "O.O..", "O..F."},
         {0u, std::nullopt, 3 * p},
         kFollowed},
        {"a PID without PCRs leaves any PCR serving", 0x0300, {"O....", ".F..."}, {0u, p}, std::nullopt},
        {"0x1FFF names no PCR PID", 0x1FFF, {"O.F..", "....."}, {0u, std::nullopt}, std::nullopt},
    };
    for (const RuleCase& c : cases) {
        ts::PcrPidRule rule;
        if (c.named)
            rule.nameFromPmt(*c.named);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const Bytes block = blockOf(c.blocks[i]);
            EXPECT_EQ(rule.firstTimingPcr(block.data(), int64_t(block.size())), c.offsets[i])
                << c.name << ", block " << i;
        }
        EXPECT_EQ(rule.timingPid(), c.timingPid) << c.name;
    }
}

// A region as a backward search reads it: the layout's packets ('F', 'O', '.'
// as above; 'j' a run of 97 junk bytes; 'h' the last 100 bytes of a packet;
// 't' the first 100 bytes of one), with the offset of each packet.
struct Region
{
    Bytes bytes;
    std::vector<uint32_t> packetAt;
};

Region regionOf(const std::string& layout)
{
    Region region;
    for (char c : layout) {
        if (c == 'j') {
            tsw::append(region.bytes, tsw::garbage(97, uint32_t(region.bytes.size())));
            continue;
        }
        const Bytes packet = blockOf(c == 'h' || c == 't' ? "F" : std::string(1, c));
        if (c == 'h')
            region.bytes.insert(region.bytes.end(), packet.end() - 100, packet.end());
        else if (c == 't')
            region.bytes.insert(region.bytes.end(), packet.begin(), packet.begin() + 100);
        else
            region.packetAt.push_back(uint32_t(tsw::append(region.bytes, packet)));
    }
    return region;
}

struct RegionCase
{
    std::string name;
    std::optional<uint32_t> named;
    std::string layout;
    std::optional<size_t> lastPacket;  // index in packetAt of the PCR expected
};

TEST(PcrPidRuleTest, LastTimingPcrOfARegionResyncsOverJunk)
{
    const std::vector<RegionCase> cases = {
        {"clean", kFollowed, "..F..F..", 5u},
        {"junk after every five packets", kFollowed, "..F..j.F...j..F..j.....", 12u},
        {"the last PCR right after junk", kFollowed, "F....j.....jF....", 10u},
        {"a region that starts and ends inside packets", kFollowed, "h..F.....t", 2u},
        {"junk, then fewer than three packets: not resynchronised", kFollowed, "F....jF.", 0u},
        {"the named PID over a later one of another", kFollowed, "..F..O..", 2u},
        {"no name: the last of any PID", std::nullopt, "..F..O..", 5u},
        {"no PCR", kFollowed, "........", std::nullopt},
        {"no sync triple", kFollowed, "h..j", std::nullopt},
    };
    for (const RegionCase& c : cases) {
        ts::PcrPidRule rule;
        if (c.named)
            rule.nameFromPmt(*c.named);
        const Region region = regionOf(c.layout);
        const auto found = rule.lastTimingPcr(region.bytes.data(), int64_t(region.bytes.size()));
        if (c.lastPacket)
            EXPECT_EQ(found, region.packetAt.at(*c.lastPacket)) << c.name;
        else
            EXPECT_EQ(found, std::nullopt) << c.name;
    }
}

TEST(PcrPidRuleTest, ANewNameStartsOver)
{
    ts::PcrPidRule rule;
    rule.nameFromPmt(kFollowed);
    const Bytes followed = blockOf("F....");
    ASSERT_TRUE(rule.firstTimingPcr(followed.data(), int64_t(followed.size())));
    rule.nameFromPmt(kFollowed);
    EXPECT_EQ(rule.timingPid(), kFollowed) << "the same name again keeps what was learned";
    rule.nameFromPmt(kOther);
    EXPECT_EQ(rule.timingPid(), std::nullopt);
    EXPECT_EQ(rule.firstTimingPcr(followed.data(), int64_t(followed.size())), 0u)
        << "until the new PID carries a PCR, any serves";
}

}  // namespace
