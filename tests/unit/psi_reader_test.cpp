// The shared packet and PSI reader: the PCR distance across the wrap, the PAT
// rule (the first programme that is not program 0, entries bounded by the CRC
// and by the packet), the PMT's video PID and PCR_PID, and where a section
// starts after an adaptation field, both in the pure functions and through the
// filter playing a file.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "playback_fixture.h"
#include "ts_packet.h"
#include "ts_srcfilter_test_view.h"

namespace {

using tsw::Bytes;
using tsw::Packet;

// Builds all packets of the section with a counter starting at 0 and returns only the first. A
// section too long for one packet therefore arrives cut, which the long PMT test relies on.
Packet firstSectionPacket(uint16_t pid, const Bytes& section, const tsw::SectionLayout& layout = {})
{
    uint8_t counter = 0;
    return tsw::sectionPackets(pid, section, counter, layout).front();
}

// The section of a packet as the filter reads it, and the room left for it.
struct SectionAt
{
    // Points into the packet passed to sectionIn, so that packet must outlive this struct.
    const uint8_t* bytes;
    uint32_t room;
};

// Room counts from the section's first byte to the end of the packet: without an adaptation field
// and with a zero pointer_field the section starts at 5, which leaves 188 - 5 = 183 bytes.
SectionAt sectionIn(const Packet& packet)
{
    const auto offset = ts::sectionOffset(packet.data());
    // EXPECT rather than ASSERT, because the fatal macros cannot be used in a function that
    // returns a value. On a failure the offset falls back to 0 and the caller goes on with the
    // packet's header bytes, so later mismatches in the same test may only follow from this one.
    EXPECT_TRUE(offset);
    const uint32_t at = offset.value_or(0);
    return {packet.data() + at, uint32_t(ts::kPacketSize) - at};
}

std::optional<uint32_t> followedPmtPidOf(const Packet& packet)
{
    const SectionAt s = sectionIn(packet);
    return ts::followedPmtPid(s.bytes, s.room);
}

// The view carries the bounds found from the room, and pmtVideoPid walks the streams within them.
// Both calls must get the same section pointer, since the view holds offsets into it.
std::optional<uint32_t> videoPidOf(const Packet& packet)
{
    const SectionAt s = sectionIn(packet);
    return ts::pmtVideoPid(s.bytes, ts::viewPmt(s.bytes, s.room));
}

// ---- PAT

struct PatCase
{
    const char* name;
    std::vector<tsw::PatEntry> programs;
    // Counts program 0 too, although it is never the one followed.
    uint32_t entries;
    std::optional<uint32_t> followed;
};

// The host and the benchmarks measure every PCR step with it.
TEST(PacketUnitsTest, PcrDistanceCountsForwardsAcrossTheWrap)
{
    struct Case
    {
        int64_t from, to, distance;
    };
    // The distance is never negative. From kPcrModulus - 90 to 90 it is 90 up to the wrap plus 90
    // after it, 180 in all; a step back from 10 to 5 reads as almost a whole turn, kPcrModulus -
    // 5.
    for (const Case& c : {Case{0, 0, 0}, Case{90, 3690, 3600}, Case{ts::kPcrModulus - 90, 90, 180},
                          Case{ts::kPcrModulus - 1, 0, 1}, Case{10, 5, ts::kPcrModulus - 5}})
        EXPECT_EQ(ts::pcrDistance(c.from, c.to), c.distance) << c.from << " to " << c.to;
}

TEST(PsiReaderTest, PatFollowsTheFirstProgrammeThatIsNotProgramZero)
{
    const PatCase cases[] = {
        {"one programme", {{1, 0x1000}}, 1, 0x1000},
        {"program 0 first", {{0, 0x0010}, {1, 0x0218}}, 2, 0x0218},
        {"program 0 between", {{5, 0x0100}, {0, 0x0010}, {6, 0x0200}}, 3, 0x0100},
        {"only program 0", {{0, 0x0010}}, 1, std::nullopt},
        {"two programmes", {{7, 0x0300}, {8, 0x0400}}, 2, 0x0300},
    };
    for (const PatCase& c : cases) {
        tsw::PatRecipe pat;
        pat.programs = c.programs;
        const Packet packet = firstSectionPacket(tsw::kPatPid, tsw::patSection(pat));
        const SectionAt s = sectionIn(packet);
        EXPECT_EQ(ts::patEntryCount(s.bytes, s.room), c.entries) << c.name;
        EXPECT_EQ(ts::followedPmtPid(s.bytes, s.room), c.followed) << c.name;
        // Bounded by the table's own list as well, so a wrong count in a case fails the
        // expectation above instead of indexing past the programmes.
        for (uint32_t i = 0; i < c.entries && i < c.programs.size(); ++i) {
            EXPECT_EQ(ts::patEntry(s.bytes, i).programNumber, c.programs[i].programNumber) << c.name;
            EXPECT_EQ(ts::patEntry(s.bytes, i).pid, c.programs[i].pid) << c.name;
        }
    }
}

TEST(PsiReaderTest, PatEntriesEndBeforeTheCrcAndWithinThePacket)
{
    tsw::PatRecipe pat;
    pat.programs = {{0, 0x0010}, {1, 0x1000}};
    Bytes section = tsw::patSection(pat);  // 8 header bytes, two entries, the CRC: section_length 17
    // section_length counts what follows its own field: 5 more header bytes, two entries of 4 and
    // the CRC of 4 make 17, and the whole section is 20 bytes. The edits below rest on this
    // layout, hence the ASSERT.
    ASSERT_EQ(ts::length12(section.data() + 1), 17u);
    // A section_length four short puts the second entry over the CRC.
    section[2] = 13;
    // With 13 the section ends at 3 + 13 = 16 and its entries at 12, before the 4 CRC bytes. Only
    // the entry at 8..11 is left, and that is program 0, so there is no PMT to follow.
    EXPECT_EQ(ts::patEntryCount(section.data(), uint32_t(section.size())), 1u);
    EXPECT_EQ(ts::followedPmtPid(section.data(), uint32_t(section.size())), std::nullopt);
    // The true length is back, so from here on only the room limits the count.
    section[2] = 17;
    // Room for one entry only (the section is cut by the end of its packet).
    EXPECT_EQ(ts::patEntryCount(section.data(), 15), 1u);
    // The second entry takes bytes 12..15, so 16 bytes of room are enough and 15 are not. The CRC
    // itself need not be in the packet for the entries to count.
    EXPECT_EQ(ts::patEntryCount(section.data(), 16), 2u);
    EXPECT_EQ(ts::followedPmtPid(section.data(), 15), std::nullopt);
    EXPECT_EQ(ts::followedPmtPid(section.data(), 16), 0x1000u);
    // Two bytes do not even reach the end of section_length, so the count has to be 0 without
    // relying on that field.
    EXPECT_EQ(ts::patEntryCount(section.data(), 2), 0u);
}

// ---- PMT

struct PmtCase
{
    const char* name;
    std::vector<tsw::PmtStream> streams;
    std::optional<uint32_t> video;
};

TEST(PsiReaderTest, PmtVideoPidIsTheLastStreamOfAVideoType)
{
    const PmtCase cases[] = {
        {"MPEG-1", {{0x01, 0x0101, {}}}, 0x0101},
        {"MPEG-2", {{0x02, 0x0102, {}}}, 0x0102},
        {"MPEG-4 Visual", {{0x10, 0x0110, {}}}, 0x0110},
        {"H.264", {{0x1B, 0x011B, {}}}, 0x011B},
        {"user private 0x90", {{0x90, 0x0190, {}}}, 0x0190},
        {"HEVC", {{0x24, 0x0124, {}}}, 0x0124},
        {"VVC is not video here", {{0x33, 0x0133, {}}}, std::nullopt},
        {"audio only", {{0x03, 0x0103, {}}, {0x0F, 0x010F, {}}}, std::nullopt},
        {"the last video wins", {{0x02, 0x0200, {}}, {0x03, 0x0201, {}}, {0x1B, 0x0202, {}}}, 0x0202},
        {"ES_info is skipped", {{0x1B, 0x0300, tsw::descriptors(20)}, {0x02, 0x0301, tsw::descriptors(7)}}, 0x0301},
    };
    for (const PmtCase& c : cases) {
        tsw::PmtRecipe pmt;
        // A PID that no stream in the table uses, so a reader that took a stream's PID for the
        // PCR_PID would show.
        pmt.pcrPid = 0x0777;
        pmt.streams = c.streams;
        const Packet packet = firstSectionPacket(0x1000, tsw::pmtSection(pmt));
        EXPECT_EQ(videoPidOf(packet), c.video) << c.name;
        const SectionAt s = sectionIn(packet);
        const ts::PmtView view = ts::viewPmt(s.bytes, s.room);
        EXPECT_TRUE(view.bProgramInfoFits) << c.name;
        EXPECT_FALSE(view.bLongerThanPacket) << c.name;
        EXPECT_EQ(view.ulPcrPid, 0x0777u) << c.name;
        std::vector<uint32_t> pids;
        // The cursor starts at the first stream entry and nextPmtStream moves it on past each
        // entry and its ES_info, returning false at the end of the streams.
        uint32_t cursor = view.ulFirstStream;
        ts::PmtStream stream;
        while (ts::nextPmtStream(s.bytes, view, cursor, stream))
            pids.push_back(stream.ulPid);
        // Fatal, because the loop below indexes both lists by the same count.
        ASSERT_EQ(pids.size(), c.streams.size()) << c.name;
        for (size_t i = 0; i < pids.size(); ++i)
            EXPECT_EQ(pids[i], c.streams[i].pid) << c.name;
    }
}

TEST(PsiReaderTest, PmtLongerThanAPacketNamesOnlyTheStreamsInItsFirstPacket)
{
    // Entries: video at 12..16, audio with 160 bytes of ES_info at 17..181,
    // a second video at 182..186: past the 183 bytes the first packet holds.
    tsw::PmtRecipe pmt;
    pmt.streams = {{0x1B, 0x0100, {}}, {0x03, 0x0101, tsw::descriptors(160)}, {0x02, 0x0102, {}}};
    const Packet packet = firstSectionPacket(0x1000, tsw::pmtSection(pmt));
    const SectionAt s = sectionIn(packet);
    ASSERT_EQ(s.room, 183u);
    const ts::PmtView view = ts::viewPmt(s.bytes, s.room);
    EXPECT_TRUE(view.bLongerThanPacket);
    // The end is that of the packet, not of the section, which runs on to 191 with its CRC. Only
    // the first byte of the second video entry lies before 183, so that entry is not read.
    EXPECT_EQ(view.ulStreamsEnd, 183u);
    // If the cut entry were counted, the rule that the last video wins would give 0x0102 here.
    EXPECT_EQ(ts::pmtVideoPid(s.bytes, view), 0x0100u);
    const std::optional<ts::PmtStream> video = ts::pmtVideoStream(s.bytes, view);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->ulStreamType, 0x1Bu) << "the stream type of the stream followed";

    // program_info that runs past the packet: nothing is read.
    tsw::PmtRecipe longInfo;
    // The streams would start at 12 + 175 = 187, beyond the 183 bytes of room.
    longInfo.programInfo = tsw::descriptors(175);
    const Packet infoPacket = firstSectionPacket(0x1000, tsw::pmtSection(longInfo));
    const SectionAt t = sectionIn(infoPacket);
    EXPECT_FALSE(ts::viewPmt(t.bytes, t.room).bProgramInfoFits);
    EXPECT_EQ(ts::pmtVideoPid(t.bytes, ts::viewPmt(t.bytes, t.room)), std::nullopt);
}

// ---- Sections after an adaptation field

struct AdaptationCase
{
    const char* name;
    tsw::AdaptationField field;
    uint8_t pointerField;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AdaptationCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const AdaptationCase& c, std::ostream* out)
{
    *out << c.name;
}

// Shared by the test of the pure functions and by the suite that plays a file, so a case added
// here runs in both.
std::vector<AdaptationCase> adaptationCases()
{
    tsw::AdaptationField pcr;
    pcr.pcr = tsw::Pcr{90000, 0};
    tsw::AdaptationField stuffing;
    stuffing.length = 30;
    tsw::AdaptationField flagsOnly;
    // Only the flags byte follows the length. This is the one case with a pointer_field other than
    // 0: its section starts at 4 + 1 + 1 + 1 + 3 = 10.
    flagsOnly.length = 1;
    tsw::AdaptationField empty;
    // The field is then its length byte alone, without flags, and still takes one byte: the
    // section starts at 4 + 1 + 0 + 1 = 6.
    empty.length = 0;
    return {{"PCR", pcr, 0}, {"stuffing", stuffing, 0}, {"flags only", flagsOnly, 3}, {"length 0", empty, 0}};
}

TEST(PsiReaderTest, SectionStartsAfterTheAdaptationFieldAndThePointerField)
{
    for (const AdaptationCase& c : adaptationCases()) {
        tsw::SectionLayout layout;
        layout.firstAdaptation = c.field;
        layout.pointerField = c.pointerField;
        tsw::PatRecipe pat;
        pat.programs = {{0, 0x0010}, {1, 0x0234}};
        const Packet patPacket = firstSectionPacket(tsw::kPatPid, tsw::patSection(pat), layout);
        tsw::PmtRecipe pmt;
        pmt.streams = {{0x03, 0x0101, {}}, {0x02, 0x0345, {}}};
        const Packet pmtPacket = firstSectionPacket(0x0234, tsw::pmtSection(pmt), layout);

        for (const Packet* packet : {&patPacket, &pmtPacket}) {
            ASSERT_TRUE(ts::hasAdaptationField(packet->data())) << c.name;
            // Byte 4 is adaptation_field_length only when the field is present, so the check above
            // must come first and be fatal.
            const uint32_t afLength = packet->data()[4];
            // header, adaptation_field_length and the field, pointer_field and what it skips
            EXPECT_EQ(ts::sectionOffset(packet->data()), 4u + 1u + afLength + 1u + c.pointerField) << c.name;
        }
        EXPECT_EQ(followedPmtPidOf(patPacket), 0x0234u) << c.name;
        EXPECT_EQ(videoPidOf(pmtPacket), 0x0345u) << c.name;
    }
}

// A recording whose PAT packets carry the PCR in an adaptation field and whose
// PMT packets are stuffed by one, the section after it in both.
Bytes recordingWithAdaptationFieldsOnPsi(const tsw::AdaptationField& pmtField)
{
    Bytes out;
    // One counter for each PID, kept outside the loop, because continuity is counted per PID and
    // has to run on from one second to the next.
    uint8_t patCounter = 0;
    uint8_t pmtCounter = 0;
    uint8_t videoCounter = 0;
    tsw::PatRecipe pat;
    pat.programs = {{0, 0x0010}, {1, 0x0234}};
    tsw::PmtRecipe pmt;
    // The PCRs travel in the adaptation fields of the PAT packets, so the PMT names the PAT's PID
    // as its PCR_PID.
    pmt.pcrPid = tsw::kPatPid;
    pmt.streams = {{0x0F, 0x0101, {}}, {0x1B, 0x0345, {}}};
    for (uint64_t second = 0; second < 3; ++second) {
        tsw::SectionLayout patLayout;
        tsw::AdaptationField withPcr;
        // In units of 90 kHz, so the three rounds stand at 1, 2 and 3 seconds, and each frame's
        // PTS below equals the PCR of its round.
        withPcr.pcr = tsw::Pcr{90000 + second * 90000, 0};
        patLayout.firstAdaptation = withPcr;
        tsw::append(out, tsw::sectionPackets(tsw::kPatPid, tsw::patSection(pat), patCounter, patLayout));
        tsw::SectionLayout pmtLayout;
        pmtLayout.firstAdaptation = pmtField;
        tsw::append(out, tsw::sectionPackets(0x0234, tsw::pmtSection(pmt), pmtCounter, pmtLayout));
        tsw::PesStart frame;
        frame.pid = 0x0345;
        frame.continuityCounter = videoCounter++;
        frame.pts = 90000 + second * 90000;
        tsw::append(out, tsw::pesStartPacket(frame));
        for (int i = 0; i < 8; ++i)
            tsw::append(out, tsw::pesContinuationPacket(0x0345, uint8_t(videoCounter++ & 0x0F)));
    }
    return out;
}

class PsiThroughFilterTest : public tsplay::OpenFilterTest, public ::testing::WithParamInterface<AdaptationCase>
{
protected:
    struct Learned
    {
        uint32_t pmtPid;
        uint32_t videoPid;
    };

    // Plays the open file to its end and reads what parsePid learned.
    Learned playToEnd()
    {
        EXPECT_EQ(m_driver.readWhileDelivering(100000).code, ts::kEndOfFile);
        // Read only after the end of the file, when every PAT and PMT in the recording has gone
        // by.
        const CTsSrcFilterState learned = testView(m_filter).state();
        return {learned.pmtPid, learned.videoPid};
    }
};

TEST_P(PsiThroughFilterTest, PatAndPmtAfterAnAdaptationFieldAreLearnedWhilePlaying)
{
    // Only the field of the case is used here; its pointer_field is tested by the pure functions
    // alone.
    open(recordingWithAdaptationFieldsOnPsi(GetParam().field));
    const Learned learned = playToEnd();
    EXPECT_EQ(learned.pmtPid, 0x0234u);
    EXPECT_EQ(learned.videoPid, 0x0345u);
}

INSTANTIATE_TEST_SUITE_P(Fields, PsiThroughFilterTest, ::testing::ValuesIn(adaptationCases()),
                         [](const ::testing::TestParamInfo<AdaptationCase>& caseInfo) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so the rest is dropped: "flags only" becomes
                             // "flagsonly". The names must still differ after that.
                             std::string name;
                             for (const char* c = caseInfo.param.name; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

}  // namespace
