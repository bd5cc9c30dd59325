// Packet inspection: the PAT, PCR and video-frame finders, the play-time clock,
// and what parsePid learns from PAT and PMT packets. Every block lives in a
// buffer of exactly its own size, so that a read past a packet is caught.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_fixture.h"

using namespace ts;
using tsfix::bytesOf;
using tsfix::logCount;
using tsfix::payloadPacket;
using tsfix::pcrPacket;

namespace {

// Joins the packets in argument order, so packet n starts at byte 188 * n; the expected offsets
// 188, 376 and 564 further down rest on this.
tsw::Bytes block(std::initializer_list<tsw::Packet> packets)
{
    tsw::Bytes out;
    for (const tsw::Packet& packet : packets)
        tsw::append(out, packet);
    return out;
}

// The finders and parsePid take a signed 32-bit length, while a vector counts in size_t. The
// narrowing loses nothing for blocks of a few packets.
int32_t len(const tsw::Bytes& bytes)
{
    return int32_t(bytes.size());
}

// The single packet of a section on this PID, the section placed as the layout says.
tsw::Packet sectionPacket(uint16_t pid, const tsw::Bytes& section, const tsw::SectionLayout& layout = {})
{
    // The counter is taken by reference and starts again at 0 for each call, so a packet built
    // here does not depend on those built before it.
    uint8_t counter = 0;
    const auto packets = tsw::sectionPackets(pid, section, counter, layout);
    // An EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns a packet. A section too long for one packet marks the test as failed;
    // tests that want two packets call sectionPackets themselves.
    EXPECT_EQ(packets.size(), 1u);
    return packets.front();
}

// Entries are {program number, PID}, in the order the section lists them. Program number 0 is the
// network entry, whose PID is not that of a PMT.
tsw::Packet patWith(std::vector<tsw::PatEntry> programs)
{
    tsw::PatRecipe pat;
    pat.programs = std::move(programs);
    return sectionPacket(tsw::kPatPid, tsw::patSection(pat));
}

// Streams are {stream type, PID, descriptors}, in the order the section lists them. parsePid reads
// the result as a PMT only if the filter already holds pmtPid, from a PAT or from givenPmtPid.
tsw::Packet pmtPacket(uint16_t pmtPid, std::vector<tsw::PmtStream> streams)
{
    tsw::PmtRecipe pmt;
    pmt.streams = std::move(streams);
    return sectionPacket(pmtPid, tsw::pmtSection(pmt));
}

// A packet of a section start whose pointer_field is p, the section cut off
// where the packet ends.
tsw::Packet sectionAfterPointer(uint16_t pid, const tsw::Bytes& section, uint8_t p)
{
    tsw::PacketRecipe recipe;
    recipe.pid = pid;
    recipe.payloadUnitStart = true;
    // The pointer_field tells how many bytes to skip before the section, so p stuffing bytes
    // follow it and the section begins at packet byte 5 + p.
    recipe.payload.push_back(p);
    recipe.payload.insert(recipe.payload.end(), p, tsw::kStuffingByte);
    recipe.payload.insert(recipe.payload.end(), section.begin(), section.end());
    // Works both ways: a short section is filled up with zero bytes, a long one is cut. At p = 255
    // the stuffing alone overruns the payload, so no section byte is left and the pointer leads
    // out of the packet.
    recipe.payload.resize(tsw::kMaxPayload);
    return tsw::makePacket(recipe);
}

// Calls the filter's reader directly on blocks in memory, without opening a file, and sets or
// checks the learned state through the test view. A new m_filter comes with each test but lives
// through all the cases of a loop, so loops put the PIDs back before each case.
class InspectTest : public tsfix::PlatformTest
{
protected:
    // The PIDs as if a PAT or a PMT had named them.
    void givenPmtPid(uint32_t ulPid) { givenPids(ulPid, testView(m_filter).state().videoPid); }
    // Hands the current PMT PID back unchanged, so that setting one PID does not clear the other.
    void givenVideoPid(uint32_t ulPid) { givenPids(testView(m_filter).state().pmtPid, ulPid); }
    void givenPids(uint32_t ulPmtPid, uint32_t ulVideoPid)
    {
        // Changes a copy of the whole file state and writes it back, so that fields other than the
        // two PIDs keep their values.
        CTsSrcFilterTestView::FileState file = testView(m_filter).fileState();
        file.m_ulPmtPid = ulPmtPid;
        file.m_ulVideoPid = ulVideoPid;
        testView(m_filter).givenFileState(file);
    }
    // The open's step that fixes the clock: the first PCR read, with no origin
    // yet, becomes the origin.
    void takeClockOrigin(const tsw::Bytes& first, uint32_t& ulOffset)
    {
        int64_t dlFirstPcr = -1;
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without an origin.
        ASSERT_EQ(readerOf(m_filter).getPcr(first.data(), len(first), dlFirstPcr, ulOffset), kOk);
        // Has to follow getPcr: while no origin is set, getPcr returns absolute milliseconds, and
        // that is the value the origin needs. Later readings come out relative to it.
        readerOf(m_filter).setClockOrigin(dlFirstPcr);
    }

    CTsSrcFilter m_filter{tsfix::kTestPort, "inspect"};
};

// ---- getPatPos ----

TEST_F(InspectTest, PatFinderLooksOnlyAtThe13BitPidOfWholePackets)
{
    tsw::Packet flagsAndPidZero = payloadPacket(0x0100);
    flagsAndPidZero[1] = 0xE0;  // error, unit start and priority bits over PID 0
    flagsAndPidZero[2] = 0x00;
    tsw::Packet pidZeroNoSync = patWith({{1, 0x1000}});
    pidZeroNoSync[0] = 0x00;
    const tsw::Bytes twoWithPatSecond = block({payloadPacket(0x0100), patWith({{1, 0x1000}})});
    tsw::Bytes patInPartialPacket = block({payloadPacket(0x0100), payloadPacket(0x0101)});
    // Four bytes that form a complete PAT header: sync byte, unit start, PID 0. A finder that
    // checked the header without asking for 188 bytes would report offset 376 here.
    tsw::append(patInPartialPacket, tsw::Bytes{0x47, 0x40, 0x00, 0x10});

    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        int32_t length;
        uint32_t result;
        uint32_t offset;
    };
    // Offset 99 is the value ulOffset holds before the call, so expecting 99 checks that a failed
    // search leaves the output alone. A 0 would look the same as a PAT found in the first packet.
    const Case cases[] = {
        {"PAT in the second packet", twoWithPatSecond, 376, kOk, 188},
        {"byte 1 0xE0 is PID 0", block({payloadPacket(0x0100), flagsAndPidZero}), 376, kOk, 188},
        {"sync byte not tested", block({pidZeroNoSync}), 188, kOk, 0},
        {"PID 0x0100 is no PAT", block({payloadPacket(0x0100), payloadPacket(0x1000)}), 376, kNoPat, 99},
        {"length 187 looks at nothing", block({patWith({{1, 0x1000}})}), 187, kNoPat, 99},
        {"a trailing partial packet is ignored", patInPartialPacket, 380, kNoPat, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies just the length under test. For the 187 and 380 byte cases the buffer then ends
        // where the finder is told it ends, and not at a packet boundary beyond.
        const tsw::Bytes exact(c.bytes.begin(), c.bytes.begin() + c.length);
        uint32_t ulOffset = 99;
        EXPECT_EQ(readerOf(m_filter).getPatPos(exact.data(), c.length, ulOffset), c.result);
        EXPECT_EQ(ulOffset, c.offset);
    }
}

// ---- getPcr ----

TEST_F(InspectTest, PcrFinderTakesTheFirstAdaptationFieldLongEnoughForAPcr)
{
    // A PCR needs 7 bytes of adaptation field: one of flags and six of PCR. The recipe asks for a
    // PCR at either length, so length 6, one byte short, has to be turned down on the length.
    auto withAdaptationLength = [](uint8_t length) {
        tsw::PacketRecipe recipe;
        recipe.pid = 0x0100;
        recipe.adaptation = tsw::AdaptationField{};
        recipe.adaptation->length = length;
        recipe.adaptation->pcr = tsw::Pcr{90000, 0};
        recipe.payload.assign(tsw::payloadRoom(length), 0x00);
        return tsw::makePacket(recipe);
    };
    // The PCR bytes stay where pcrPacket put them; byte 3 alone now says that they are payload. A
    // finder that went straight to the flags at byte 5 would report a time of 1000 ms.
    tsw::Packet flagWithoutAdaptationField = pcrPacket(90000);
    flagWithoutAdaptationField[3] = 0x10;  // payload only: bytes 4 to 10 are payload
    tsw::Packet pcrWithoutSync = pcrPacket(180000, tsw::kNullPid);
    pcrWithoutSync[0] = 0x00;

    struct Case
    {
        const char* name;
        tsw::Bytes bytes;
        int32_t length;
        uint32_t result;
        uint32_t offset;
        int64_t time;  // absolute ms, the clock's origin staying unset
    };
    const tsw::Packet plain = payloadPacket(0x0100);
    // Times are ticks of 90 kHz divided by 90: 90000 * 7 gives 7000 ms. In that case the PCR sits
    // at 3 * 188 = 564, and the later one of 1000 ms must not replace it. Length 375 is one byte
    // short of two packets, which makes the second one partial.
    const Case cases[] = {
        {"adaptation length 7 holds a PCR", block({withAdaptationLength(7)}), 188, kOk, 0, 1000},
        {"adaptation length 6 does not", block({withAdaptationLength(6)}), 188, kNoPcr, 99, -1},
        {"PCR_flag without the adaptation field bit", block({flagWithoutAdaptationField}), 188, kNoPcr, 99, -1},
        {"PCR in the fourth packet", block({plain, plain, plain, pcrPacket(90000 * 7), pcrPacket(90000)}), 940, kOk,
         564, 7000},
        {"any PID, sync byte not tested", block({plain, pcrWithoutSync}), 376, kOk, 188, 2000},
        {"length 187 looks at nothing", block({pcrPacket(90000)}), 187, kNoPcr, 99, -1},
        {"a PCR in a trailing partial packet is ignored", block({plain, pcrPacket(90000)}), 375, kNoPcr, 99, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case has no clock origin, so getPcr gives the absolute times the
        // table lists.
        CTsSrcFilter filter(tsfix::kTestPort, "inspect");
        const tsw::Bytes exact(c.bytes.begin(), c.bytes.begin() + c.length);
        uint32_t ulOffset = 99;
        int64_t dlTime = -1;
        EXPECT_EQ(readerOf(filter).getPcr(exact.data(), c.length, dlTime, ulOffset), c.result);
        EXPECT_EQ(ulOffset, c.offset);
        EXPECT_EQ(dlTime, c.time);
    }
}

// ---- the play-time clock ----

TEST_F(InspectTest, FirstPcrOfTheBeginTimeSearchIsTheOriginOfTheClock)
{
    const uint64_t dlOriginTicks = 90ull * 3600000;  // one hour
    const tsw::Bytes first = block({pcrPacket(dlOriginTicks)});
    uint32_t ulOffset = 0;
    ASSERT_NO_FATAL_FAILURE(takeClockOrigin(first, ulOffset));
    // The origin itself is play time 0, while pcrBase keeps its absolute time: 90 * 3600000 ticks
    // / 90 = 3600000 ms.
    EXPECT_EQ(testView(m_filter).state().beginTime, 0);
    EXPECT_EQ(testView(m_filter).state().pcrBase, 3600000);

    struct Case
    {
        uint64_t ticks;
        int64_t time;
    };
    // Worked for the second row: the ticks divided by 90 give 3601000.98, cut to 3601000, less the
    // origin 3600000 is 1000. The last row reads the origin's own PCR again and gets 0.
    const Case cases[] = {
        {dlOriginTicks + 90000, 1000},
        {dlOriginTicks + 90000 + 89, 1000},  // the absolute time truncates to whole ms
        {dlOriginTicks, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        const tsw::Bytes later = block({pcrPacket(c.ticks)});
        int64_t dlTime = -1;
        ASSERT_EQ(readerOf(m_filter).getPcr(later.data(), len(later), dlTime, ulOffset), kOk);
        EXPECT_EQ(dlTime, c.time);
    }
    EXPECT_EQ(testView(m_filter).state().pcrBase, 3600000) << "the origin is set once";
}

TEST_F(InspectTest, PlayTimeRunsOnAcrossTheWrapOfThePcrBase)
{
    // Puts the origin 717 ms before the end of the period. The cast comes before the
    // multiplication because the product lies just under 2^33 and would not fit in 32 bits.
    const uint64_t dlOriginTicks = uint64_t(kPlayTimePeriod - 717) * 90;
    const tsw::Bytes first = block({pcrPacket(dlOriginTicks)});
    uint32_t ulOffset = 0;
    ASSERT_NO_FATAL_FAILURE(takeClockOrigin(first, ulOffset));
    ASSERT_EQ(testView(m_filter).state().pcrBase, kPlayTimePeriod - 717);

    struct Case
    {
        const char* name;
        uint64_t ticks;
        int64_t time;
    };
    // After the wrap the absolute time falls below the origin, and one period is added: 0 -
    // (period - 717) + period = 717, and 1000 ms gives 1717. The last base and base 0 both give
    // 717 because 2^33 is no multiple of 90: the final ticks fill only part of a millisecond, and
    // the play time stands still there instead of jumping.
    const Case cases[] = {
        {"one ms before the period", uint64_t(kPlayTimePeriod - 1) * 90, 716},
        {"last base before the wrap", tsw::kPcrBaseModulus - 1, 717},
        {"base 0 after the wrap", 0, 717},
        {"one second after the wrap", 90000, 1717},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tsw::Bytes later = block({pcrPacket(c.ticks)});
        int64_t dlTime = -1;
        ASSERT_EQ(readerOf(m_filter).getPcr(later.data(), len(later), dlTime, ulOffset), kOk);
        EXPECT_EQ(dlTime, c.time);
    }
}

// ---- getVideoFramePos ----

TEST_F(InspectTest, VideoFrameFinderWantsTheVideoPidWithUnitStart)
{
    struct Case
    {
        const char* name;
        uint32_t videoPid;
        tsw::Bytes bytes;
        uint32_t result;
        uint32_t offset;
    };
    // A video PID of 0 means none learned; compared as a plain number it would match PAT packets.
    // In the second row the packet at 0 has the PID without unit start and the one at 188 unit
    // start on another PID, so 376 is right. 0x0100 and 0x1100 differ only in the top PID bit, so
    // a 12-bit mask would wrongly answer 0.
    const Case cases[] = {
        {"no video PID learned: PID 0 with unit start is no frame", 0, block({payloadPacket(0, true)}), kNoVideoFrame,
         99},
        {"continuation, then the frame start", 0x0100,
         block({payloadPacket(0x0100), payloadPacket(0x0101, true), payloadPacket(0x0100, true)}), kOk, 376},
        {"a 13-bit PID", 0x1100, block({payloadPacket(0x0100, true), payloadPacket(0x1100, true)}), kOk, 188},
        {"no frame start in the block", 0x0100, block({payloadPacket(0x0100), payloadPacket(0x0200, true)}),
         kNoVideoFrame, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        givenVideoPid(c.videoPid);
        uint32_t ulOffset = 99;
        EXPECT_EQ(readerOf(m_filter).getVideoFramePos(c.bytes.data(), len(c.bytes), ulOffset), c.result);
        EXPECT_EQ(ulOffset, c.offset);
    }
    givenVideoPid(0x0100);
    const tsw::Bytes frame = block({payloadPacket(0x0100, true)});
    uint32_t ulOffset = 99;
    // A whole frame start lies in the buffer, but the length given is one byte short of a packet,
    // so it must not be found.
    EXPECT_EQ(readerOf(m_filter).getVideoFramePos(frame.data(), 187, ulOffset), kNoVideoFrame);
}

// ---- parsePid: the PAT ----

TEST_F(InspectTest, PatGivesThePidOfTheFirstProgramThatIsNotTheNetwork)
{
    tsw::PatRecipe shortSection;
    shortSection.programs = {{0, 0x0010}, {1, 0x1234}};
    tsw::Bytes cut = tsw::patSection(shortSection);
    // 13 is 5 header bytes after the length field, 4 for the network entry and 4 of CRC; with both
    // entries it would be 17. Section bytes 12 to 15, which hold the entry for 0x1234, now count
    // as the CRC, so a parser that ran on would learn 0x1234 instead of keeping 0x0777.
    cut[2] = 13;  // section_length covers the network entry and the CRC only

    struct Case
    {
        const char* name;
        tsw::Packet packet;
        uint32_t pmtPid;  // m_ulPmtPid before is 0x0777
    };
    const Case cases[] = {
        {"one program", patWith({{1, 0x1000}}), 0x1000},
        {"network entry first", patWith({{0, 0x0010}, {1, 0x1234}}), 0x1234},
        {"only the network entry", patWith({{0, 0x0010}}), 0x0777},
        {"the first program, not the last", patWith({{3, 0x0ABC}, {4, 0x0DEF}}), 0x0ABC},
        {"the full 13 bits", patWith({{2, 0x1FFE}}), 0x1FFE},
        {"entries that lie in the CRC are not read", sectionPacket(tsw::kPatPid, cut), 0x0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        givenPmtPid(0x0777);
        const tsw::Bytes bytes = block({c.packet});
        readerOf(m_filter).parsePid(bytes.data(), len(bytes));
        EXPECT_EQ(testView(m_filter).state().pmtPid, c.pmtPid);
    }
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(InspectTest, PatEntryIsReadOnlyWhenItLiesInsideThePacket)
{
    const tsw::Bytes section = tsw::patSection({1, 0, {{1, 0x1234}}});
    // The section starts after the header and the pointer_field p: its entry
    // (bytes 8 to 11) fits while 5 + p + 12 <= 188.
    for (int p = 0; p <= 255; ++p) {
        SCOPED_TRACE(p);
        // Cleared on each pass; otherwise the PID learned at a smaller p would still be there and
        // hide a later p at which nothing is read.
        givenPmtPid(0);
        const tsw::Bytes bytes = block({sectionAfterPointer(tsw::kPatPid, section, uint8_t(p))});
        readerOf(m_filter).parsePid(bytes.data(), len(bytes));
        // The limit is p = 171, where 5 + 171 + 12 = 188 and the entry ends with the packet. At
        // 172 its last byte would lie outside. Values from 184 up point past the payload
        // altogether.
        EXPECT_EQ(testView(m_filter).state().pmtPid, p <= 171 ? 0x1234u : 0u);
    }
}

TEST_F(InspectTest, PatPacketWithoutRoomForThePointerFieldIsPassedOver)
{
    // The header and the length byte take 5 bytes. Length 182 leaves one byte, room for a
    // pointer_field but no section; 183 leaves none; 255 runs past the end of the packet.
    for (const uint8_t adaptationLength : {uint8_t(182), uint8_t(183), uint8_t(255)}) {
        SCOPED_TRACE(int(adaptationLength));
        tsw::PacketRecipe recipe;
        recipe.pid = tsw::kPatPid;
        recipe.payloadUnitStart = true;
        recipe.adaptation = tsw::AdaptationField{};
        recipe.adaptation->length = adaptationLength;
        // Control value 3 announces a payload after the adaptation field, whatever the length
        // leaves for it, so the parser has to work out the room from the length.
        recipe.adaptationFieldControl = 0x03;
        const tsw::Bytes bytes = block({tsw::makePacket(recipe)});
        givenPmtPid(0x0777);
        readerOf(m_filter).parsePid(bytes.data(), len(bytes));
        EXPECT_EQ(testView(m_filter).state().pmtPid, 0x0777u);
    }
}

// ---- parsePid: the PMT ----

TEST_F(InspectTest, PmtGivesTheLastVideoStreamListed)
{
    struct Case
    {
        const char* name;
        std::vector<tsw::PmtStream> streams;
        uint32_t videoPid;  // m_ulVideoPid before is 0x0777
        size_t unknownLines;
    };
    // A kept 0x0777 means that no video stream was taken. Unknown types cost one log line but do
    // not end the walk: after type 0x00 the H.264 entry is still learned. With 40 descriptor bytes
    // the next entry starts 45 bytes on, so a fixed step of 5 would read descriptors as streams.
    const Case cases[] = {
        {"H.264 with a PID of 0x1000 or more, then AAC", {{0x1B, 0x1ABC, {}}, {0x0F, 0x0101, {}}}, 0x1ABC, 0},
        {"MPEG-2 then H.264: the last wins", {{0x02, 0x0100, {}}, {0x1B, 0x0200, {}}}, 0x0200, 0},
        {"MPEG-1 video", {{0x01, 0x0300, {}}}, 0x0300, 0},
        {"MPEG-4 video", {{0x10, 0x0301, {}}}, 0x0301, 0},
        {"user private 0x90 is video", {{0x90, 0x0302, {}}}, 0x0302, 0},
        {"known audio types pass silently",
         {{0x03, 0x0400, {}}, {0x04, 0x0401, {}}, {0x0F, 0x0402, {}}, {0x80, 0x0403, {}}},
         0x0777,
         0},
        {"stream type 0x06 is unknown", {{0x06, 0x0500, {}}}, 0x0777, 1},
        {"stream type 0x00 is unknown", {{0x00, 0x0501, {}}, {0x1B, 0x0502, {}}}, 0x0502, 1},
        {"descriptors are stepped over", {{0x0F, 0x0101, tsw::descriptors(40)}, {0x1B, 0x0600, {}}}, 0x0600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::clearLog();
        // No PAT is in the block, so the PMT PID has to be set by hand for the packet to be parsed
        // at all.
        givenPids(0x1000, 0x0777);
        const tsw::Bytes bytes = block({pmtPacket(0x1000, c.streams)});
        readerOf(m_filter).parsePid(bytes.data(), len(bytes));
        EXPECT_EQ(testView(m_filter).state().videoPid, c.videoPid);
        EXPECT_EQ(logCount(kErrGeneric, "[CTsSrcFilter::parsePid] unknown elementary_PID!"), c.unknownLines);
        // The total equals the count of the one message, so no other line was logged, not even for
        // the audio types.
        EXPECT_EQ(fake::logLines().size(), c.unknownLines);
    }
}

TEST_F(InspectTest, PmtFieldsAreReadOnlyInsideThePacket)
{
    // One H.264 entry: section_length 18, the entry at section bytes 12 to 16.
    // With the pointer_field p the section has 183 - p bytes of room.
    tsw::PmtRecipe pmt;
    pmt.streams = {{0x1B, 0x0ABC, {}}};
    const tsw::Bytes section = tsw::pmtSection(pmt);
    for (int p = 0; p <= 183; ++p) {
        SCOPED_TRACE(p);
        fake::clearLog();
        givenPids(0x1000, 0);
        const tsw::Bytes bytes = block({sectionAfterPointer(0x1000, section, uint8_t(p))});
        readerOf(m_filter).parsePid(bytes.data(), len(bytes));
        const int room = 183 - p;
        // The entry ends at section byte 16, so 17 bytes are enough even though the CRC is cut
        // off. Room for 17 (p = 166) is the one case that both learns the PID and logs the
        // oversize section_length.
        EXPECT_EQ(testView(m_filter).state().videoPid, room >= 17 ? 0x0ABCu : 0u);
        // The fixed part up to program_info_length takes 12 bytes. With 1 to 11 of them the parser
        // logs this line; with none (p = 183) it logs nothing; from 18 on it is silent as well.
        EXPECT_EQ(logCount(kErrGeneric, "program_info_length oversize!"), room >= 1 && room < 12 ? 1u : 0u);
        EXPECT_EQ(logCount(kErrGeneric, "section_length oversize!"), room >= 12 && room < 18 ? 1u : 0u);
    }
}

TEST_F(InspectTest, PmtWhoseProgramInfoDoesNotFitIsPassedOver)
{
    tsw::PmtRecipe pmt;
    // The 12 fixed bytes and 200 of program info come to 212, more than the 183 section bytes a
    // first packet holds, so the stream loop starts outside it.
    pmt.programInfo = tsw::descriptors(200);  // the section needs two packets
    pmt.streams = {{0x1B, 0x0ABC, {}}};
    uint8_t counter = 0;
    const auto packets = tsw::sectionPackets(0x1000, tsw::pmtSection(pmt), counter);
    ASSERT_EQ(packets.size(), 2u);
    givenPmtPid(0x1000);
    const tsw::Bytes bytes = block({packets[0]});
    readerOf(m_filter).parsePid(bytes.data(), len(bytes));
    EXPECT_EQ(testView(m_filter).state().videoPid, 0u);
    EXPECT_EQ(logCount(kErrGeneric, "[CTsSrcFilter::parsePid] program_info_length oversize!"), 1u);
    EXPECT_EQ(fake::logLines().size(), 1u);
}

TEST_F(InspectTest, TwoPacketPmtNamesTheStreamsOfItsFirstPacketOnly)
{
    // H.264 on 0x0100 and AAC with 200 bytes of descriptors in the first
    // packet; an MPEG-2 video entry on 0x0555 after them, in the second.
    tsw::PmtRecipe pmt;
    // The entries start at section bytes 12, 17 and 222. The first packet ends after byte 182,
    // inside the AAC descriptors, so the walk has H.264 by then and never gets to 0x0555.
    pmt.streams = {{0x1B, 0x0100, {}}, {0x0F, 0x0101, tsw::descriptors(200)}, {0x02, 0x0555, {}}};
    uint8_t counter = 0;
    auto packets = tsw::sectionPackets(0x1000, tsw::pmtSection(pmt), counter);
    ASSERT_EQ(packets.size(), 2u);
    // The continuation's payload laid out like a section start listing video
    // on 0x0777: read as one, it would overwrite what the first packet gave.
    const uint8_t lookalike[] = {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                                 0x00, 0xF0, 0x00, 0x1B, 0xE7, 0x77, 0xF0, 0x00};
    // Starts at byte 4 to leave the header as it was: same PID, and no unit start.
    std::copy(std::begin(lookalike), std::end(lookalike), packets[1].begin() + 4);

    givenPmtPid(0x1000);
    const tsw::Bytes bytes = bytesOf(packets);
    readerOf(m_filter).parsePid(bytes.data(), len(bytes));
    EXPECT_EQ(testView(m_filter).state().videoPid, 0x0100u);
    EXPECT_EQ(logCount(kErrGeneric, "[CTsSrcFilter::parsePid] section_length oversize!"), 1u);
    EXPECT_EQ(fake::logLines().size(), 1u);

    // The continuation alone teaches nothing either.
    givenVideoPid(0);
    // The filter still holds PMT PID 0x1000, so this packet is on the PID being parsed and is
    // turned down for another reason than its PID.
    const tsw::Bytes continuation = block({packets[1]});
    readerOf(m_filter).parsePid(continuation.data(), len(continuation));
    EXPECT_EQ(testView(m_filter).state().videoPid, 0u);
}

// ---- parsePid: the block as a whole ----

TEST_F(InspectTest, PatEarlierInTheBlockChoosesThePmtOfTheLaterPackets)
{
    const tsw::Packet pat = patWith({{1, 0x1000}});
    const tsw::Packet pmt = pmtPacket(0x1000, {{0x1B, 0x0100, {}}});

    // parsePid goes through the packets in order and uses what it learns at once: the PAT at 0
    // sets the PID by which the PMT at 188 is recognised in the same call.
    const tsw::Bytes patFirst = block({pat, pmt});
    readerOf(m_filter).parsePid(patFirst.data(), len(patFirst));
    EXPECT_EQ(testView(m_filter).state().pmtPid, 0x1000u);
    EXPECT_EQ(testView(m_filter).state().videoPid, 0x0100u);

    // Needs a filter that has learned nothing; m_filter already knows 0x1000 and would take the
    // PMT even ahead of its PAT.
    CTsSrcFilter other(tsfix::kTestPort, "inspect");
    const tsw::Bytes pmtFirst = block({pmt, pat});
    readerOf(other).parsePid(pmtFirst.data(), len(pmtFirst));
    EXPECT_EQ(testView(other).state().pmtPid, 0x1000u);
    EXPECT_EQ(testView(other).state().videoPid, 0u) << "the PMT came before its PID was known";

    // No PAT is needed in this block, because m_filter keeps the PMT PID from the first one.
    const tsw::Bytes secondPmt = block({pmt, pmtPacket(0x1000, {{0x1B, 0x0200, {}}})});
    readerOf(m_filter).parsePid(secondPmt.data(), len(secondPmt));
    EXPECT_EQ(testView(m_filter).state().videoPid, 0x0200u) << "each PMT overwrites the one before";
}

TEST_F(InspectTest, NullAndPayloadlessPacketsLogAndBadSyncIsSkippedSilently)
{
    tsw::Packet patWithoutSync = patWith({{1, 0x1234}});
    patWithoutSync[0] = 0x00;
    tsw::Packet pmtAdaptationOnly = pcrPacket(90000, 0x1000);  // the PMT PID, but no payload
    givenPmtPid(0x1000);
    // The null packet and the PMT packet without payload give the two log lines. The PAT with the
    // bad sync byte gives none, and its 0x1234 must not replace the 0x1000 set above.
    const tsw::Bytes bytes = block({tsw::nullPacket(), pmtAdaptationOnly, patWithoutSync});
    readerOf(m_filter).parsePid(bytes.data(), len(bytes));
    EXPECT_EQ(testView(m_filter).state().pmtPid, 0x1000u);
    EXPECT_EQ(logCount(kErrGeneric, "[CTsSrcFilter::parsePid] The packet is NULL."), 2u);
    const auto lines = fake::logLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const fake::LogLine& line : lines) {
        EXPECT_EQ(line.level, 1);
        EXPECT_EQ(line.moduleId, kModuleId);
    }

    fake::clearLog();
    // The null packet less its last byte. Parsed as a whole packet it would log a line, so the
    // empty log shows that it was not looked at.
    const tsw::Bytes partial(bytes.begin(), bytes.begin() + 187);
    readerOf(m_filter).parsePid(partial.data(), 187);
    EXPECT_TRUE(fake::logLines().empty()) << "length 187 looks at no packet";
}

}  // namespace
