// Writes the seed corpora of the fuzz targets: synthetic programmes from the
// fixture writer, intact and damaged, and a short ffmpeg recording when ffmpeg
// is installed.
//
// Usage: fuzz_seed_writer <inspect corpus dir> <channel corpus dir> <picture corpus dir>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include "channel_input.h"
#include "media_fixtures.h"
#include "ts_constants.h"
#include "ts_packet.h"
#include "ts_picture.h"
#include "ts_writer.h"

using namespace chanfuzz;

namespace {

// Bytes of the ffmpeg recording kept: enough for several PATs and key frames.
constexpr size_t kRecordingCut = 64 * 1024;
// Sizes come from the constants of the code under test, so the seeds follow when a block or a
// region changes its size there.
constexpr size_t kBlock = size_t{ts::kBlockSize};
constexpr size_t kRegion = size_t{ts::kRegionSize};
constexpr uint64_t kTicksPerSecond = tsw::kTicksPerMs * 1000;

// ---- inspection seeds: a 12-byte header, then the block ----

struct InspectHeader
{
    uint32_t pcrOrigin = 0;  // ms; 0 leaves the origin to the first PCR
    uint32_t beginTime = 0;  // ms
    uint16_t videoPid = 0;
    uint16_t pmtPid = 0;
};

// Writes the lowest byte first: 1000 in 4 bytes becomes E8 03 00 00. Bytes above the asked count
// are dropped, and the count must not exceed 4, since shifting a 32-bit value by 32 or more is
// undefined.
void putLittleEndian(tsw::Bytes& out, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// The fields go out one by one, 4 + 4 + 2 + 2 = 12 bytes, so neither the host's byte order nor
// struct padding reaches the corpus.
tsw::Bytes inspectInput(const InspectHeader& header, const tsw::Bytes& stream, size_t from, size_t size)
{
    tsw::Bytes out;
    putLittleEndian(out, header.pcrOrigin, 4);
    putLittleEndian(out, header.beginTime, 4);
    putLittleEndian(out, header.videoPid, 2);
    putLittleEndian(out, header.pmtPid, 2);
    // Both ends are clamped to the stream: a size that runs past it gives a shorter block, and a
    // start past it gives the header alone.
    const size_t end = std::min(stream.size(), from + size);
    out.insert(out.end(), stream.begin() + std::ptrdiff_t(std::min(from, end)), stream.begin() + std::ptrdiff_t(end));
    return out;
}

// ---- channel seeds: the command stream, then the recording ----

class Commands
{
public:
    // A plain command is two bytes, the operation and its argument; returning the object lets a
    // script be written as one chain.
    Commands& op(Op eOp, uint8_t arg)
    {
        m_bytes.push_back(eOp);
        m_bytes.push_back(arg);
        return *this;
    }
    // The argument is the length of the text, and the text follows it, so "99999" takes 7 bytes in
    // all. Keeping the time as text lets a script pass negative times; the length must fit one
    // byte.
    Commands& jump(const std::string& strSeconds)
    {
        op(kJump, uint8_t(strSeconds.size()));
        m_bytes.insert(m_bytes.end(), strSeconds.begin(), strSeconds.end());
        return *this;
    }
    // 1 to 8 read calls with a 940-byte buffer.
    Commands& read(uint8_t calls) { return op(kRead, uint8_t(calls - 1)); }
    const tsw::Bytes& bytes() const { return m_bytes; }

private:
    tsw::Bytes m_bytes;
};

tsw::Bytes channelInput(const Commands& commands, const tsw::Bytes& recording)
{
    // The length is stored in a single byte. A longer script would wrap it, and it would no longer
    // mark where the commands end and the recording begins.
    if (commands.bytes().size() > 255)
        throw std::length_error("a command stream holds at most 255 bytes");
    tsw::Bytes out{uint8_t(commands.bytes().size())};
    out.insert(out.end(), commands.bytes().begin(), commands.bytes().end());
    out.insert(out.end(), recording.begin(), recording.end());
    return out;
}

// Makes 12 * 8 = 96 read calls. The 120-packet programme is 22560 bytes, or 24 full buffers of
// 940, which leaves plenty of calls for those that deliver nothing. The last progress and read
// calls come after the release on purpose.
Commands playToEnd()
{
    Commands c;
    c.op(kOpen, kWholeRecording).op(kProgress, 0);
    for (int i = 0; i < 12; ++i)
        c.read(8);
    return c.op(kProgress, 0).op(kSpeed, 12).read(2).op(kRelease, 0).op(kProgress, 0).read(1);
}

// The second jump follows the first with no read between them. Later come a time far beyond the
// 4.8 s programme, a negative time, and a jump made while speed code 2 has paused the reading.
Commands jumps()
{
    return Commands()
        .op(kOpen, kWholeRecording)
        .jump("2")
        .jump("1")
        .op(kProgress, 0)
        .read(3)
        .op(kProgress, 0)
        .jump("0")
        .read(2)
        .jump("99999")
        .jump("-3")
        .op(kSpeed, 2)
        .jump("1")
        .read(4)
        .op(kSpeed, 14)
        .jump("3")
        .read(8);
}

// Changes directly between fast forward (16, 15) and backward play (3, 7) with no pause between.
// Speed 17 is the first code above the highest valid one and 255 the largest an argument can hold;
// code 10 then returns to a valid speed before the last reads.
Commands trickPlay()
{
    return Commands()
        .op(kCallback, 1)
        .op(kOpen, kWholeRecording)
        .read(8)
        .op(kSpeed, 16)
        .read(8)
        .op(kSpeed, 15)
        .read(8)
        .op(kSpeed, 3)
        .read(8)
        .op(kSpeed, 7)
        .read(8)
        .op(kStep, 0x1E)
        .op(kStep, 0x1F)
        .op(kStep, 0x1F)
        .op(kSpeed, 2)
        .read(2)
        .op(kSpeed, 17)
        .op(kSpeed, 255)
        .op(kSpeed, 10)
        .read(8);
}

// A fault stands ahead of the call it is meant to hit, such as kFailClose before kRelease and
// kFailMalloc before an open, which is then repeated. Adding a multiple of kFaultKinds to a kind
// leaves the remainder as it was and carries a second number in the quotient, here 1 or 30; the
// sum must fit the one-byte argument.
Commands reopenAndFaults()
{
    return Commands()
        .op(kOpen, kMissingFile)
        .op(kOpen, kRecordingTail)
        .read(4)
        .op(kOpen, kWholeRecording)
        .op(kRelease, 0)
        .op(kOpen, kWholeRecording)
        .op(kFault, kFailRead)
        .read(2)
        .op(kFault, kFailSeek + kFaultKinds)
        .read(3)
        .op(kFault, kFailLock)
        .read(1)
        .op(kFault, kShortRead + 30 * kFaultKinds)
        .read(3)
        .op(kClock, 200)
        .read(2)
        .op(kClock, 100)
        .read(2)
        .op(kFault, kFailSeek)
        .jump("1")
        .read(3)
        .op(kBadRead, 0)
        .op(kBadRead, 1)
        .op(kBadRead, 2)
        .op(kFault, kFailClose)
        .op(kRelease, 0)
        .op(kFault, kFailMalloc)
        .op(kOpen, kWholeRecording)
        .op(kOpen, kWholeRecording)
        .read(2);
}

// ---- recordings ----

tsw::ProgrammeRecipe baseProgramme()
{
    // 120 packets with a frame every 10 make 12 frames, and 12 steps of 400 ms make the 4.8 s.
    // Offsets and times in the seeds below depend on these numbers.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 120;
    recipe.psiInterval = 20;
    recipe.pcrStepMs = 400;  // 4.8 s over the file
    recipe.frameInterval = 10;
    recipe.audioPid = 0x0101;
    return recipe;
}

tsw::Bytes programme(const tsw::ProgrammeRecipe& recipe)
{
    return tsw::buildProgramme(recipe).bytes;
}

// Inserts rather than overwrites, so everything from that offset on moves back by the noise's
// size, and a size that is no multiple of 188 shifts the packet grid. The offset must not exceed
// the length. The parameter is a copy, so the caller's stream stays intact.
tsw::Bytes withGarbageAt(tsw::Bytes bytes, size_t at, size_t size, uint32_t seed)
{
    const tsw::Bytes noise = tsw::garbage(size, seed);
    bytes.insert(bytes.begin() + std::ptrdiff_t(at), noise.begin(), noise.end());
    return bytes;
}

struct Seed
{
    std::string name;
    tsw::Bytes bytes;
};

void write(const std::string& dir, const Seed& seed)
{
    tsw::writeFile(dir + "/" + seed.name, seed.bytes);
}

void writeInspectSeeds(const std::string& dir, const tsw::Bytes& clean, const tsw::Bytes& recording)
{
    const InspectHeader learning{0, 0, 0, 0};
    // baseProgramme sets neither of these PIDs, so they must agree with the recipe's defaults for
    // the header to describe the stream.
    const InspectHeader known{1000, 1000, 0x0100, 0x1000};
    tsw::Bytes nearWrap = programme([] {
        tsw::ProgrammeRecipe recipe = baseProgramme();
        recipe.firstPcrBase = tsw::kPcrBaseModulus - 3 * kTicksPerSecond;  // wraps 3 s in
        return recipe;
    }());
    // The 33-bit PCR base at 90 kHz wraps after 2^33 / 90 = 95443717 whole milliseconds, so this
    // origin lies 3 s before the wrap, where nearWrap starts.
    const InspectHeader wrapOrigin{95443717 - 3000, 0, 0x0100, 0x1000};
    tsw::Bytes damaged = clean;
    // Clears the sync byte of packet 3 and leaves its neighbours whole.
    damaged[3 * tsw::kPacketSize] = 0x00;
    damaged[5 * tsw::kPacketSize + 4] = 0xFF;  // pointer_field or adaptation length at its largest

    write(dir, {"programme_start", inspectInput(learning, clean, 0, kBlock)});
    write(dir, {"programme_region", inspectInput(learning, clean, 0, kRegion)});
    write(dir, {"programme_middle", inspectInput(known, clean, 60 * tsw::kPacketSize, kBlock)});
    // Packet 100 is ten frames or 4 s in, about 1 s after the wrap, so the PCRs here are small
    // while the origin is close to the largest value. At most the last 20 packets remain.
    write(dir, {"programme_wrap", inspectInput(wrapOrigin, nearWrap, 100 * tsw::kPacketSize, kRegion)});
    write(dir, {"programme_damaged", inspectInput(learning, damaged, 0, kRegion)});
    // Starts inside packet 0, so the first whole packet begins 88 bytes into the block.
    write(dir, {"programme_misaligned", inspectInput(known, clean, 100, kBlock + 37)});
    if (!recording.empty()) {
        write(dir, {"ffmpeg_start", inspectInput(learning, recording, 0, kRegion)});
        // For a full 64 KiB recording the middle is byte 32768, which is 56 bytes into packet 174,
        // so this block is misaligned too.
        write(dir, {"ffmpeg_middle", inspectInput(learning, recording, recording.size() / 2, kBlock)});
    }
}

void writeChannelSeeds(const std::string& dir, const tsw::Bytes& clean, const tsw::Bytes& recording)
{
    const tsw::Bytes separatePcr = programme([] {
        tsw::ProgrammeRecipe recipe = baseProgramme();
        recipe.pcrPid = 0x0102;
        return recipe;
    }());
    const tsw::Bytes noPcr = programme([] {
        tsw::ProgrammeRecipe recipe = baseProgramme();
        recipe.withPcr = false;
        return recipe;
    }());
    // The inner call runs first, at packet 70 of the intact stream; the second then splits packet
    // 0 at byte 17 and pushes the first noise 300 bytes further. Neither 300 nor 1000 is a
    // multiple of 188, so the packet grid shifts twice.
    const tsw::Bytes damaged = withGarbageAt(withGarbageAt(clean, 70 * tsw::kPacketSize, 1000, 7), 17, 300, 3);
    // A stretch without any sync triple longer than a resynchronisation region.
    const tsw::Bytes longGarbage = withGarbageAt(clean, 60 * tsw::kPacketSize, 12000, 11);
    // The PCR steps back by about 400 s in the middle of the file, then runs on.
    tsw::Bytes discontinuity = programme([] {
        tsw::ProgrammeRecipe recipe = baseProgramme();
        recipe.firstPcrBase = 400 * kTicksPerSecond;
        return recipe;
    }());
    tsw::append(discontinuity, programme([] {
                    tsw::ProgrammeRecipe recipe = baseProgramme();
                    recipe.firstPcrBase = 0;
                    return recipe;
                }()));
    tsw::Bytes truncated = clean;
    // Leaves 88 bytes of the last packet, so the file ends in the middle of a packet.
    truncated.resize(truncated.size() - 100);

    write(dir, {"play_programme", channelInput(playToEnd(), clean)});
    write(dir, {"jump_programme", channelInput(jumps(), clean)});
    write(dir, {"trick_programme", channelInput(trickPlay(), clean)});
    write(dir, {"faults_programme", channelInput(reopenAndFaults(), clean)});
    write(dir, {"trick_separate_pcr", channelInput(trickPlay(), separatePcr)});
    write(dir, {"trick_damaged", channelInput(trickPlay(), damaged)});
    write(dir, {"jump_truncated", channelInput(jumps(), truncated)});
    write(dir, {"play_no_pcr", channelInput(playToEnd(), noPcr)});
    write(dir, {"play_long_garbage", channelInput(playToEnd(), longGarbage)});
    write(dir, {"trick_discontinuity", channelInput(trickPlay(), discontinuity)});
    write(dir, {"faults_discontinuity", channelInput(reopenAndFaults(), discontinuity)});
    if (!recording.empty()) {
        write(dir, {"trick_ffmpeg", channelInput(trickPlay(), recording)});
        write(dir, {"jump_ffmpeg", channelInput(jumps(), recording)});
    }
}

// A short recording of this video encoder and AAC, cut to kRecordingCut bytes;
// empty without ffmpeg.
tsw::Bytes ffmpegRecording(const std::string& videoCodec = "libx264")
{
    // A missing ffmpeg is no error: the empty result makes the callers leave out their recording
    // seeds. An ffmpeg that is present but fails throws instead, and main then ends with 1.
    if (!tsmedia::haveFfmpeg()) {
        std::fprintf(stderr, "fuzz_seed_writer: ffmpeg is not installed; no recording seeds\n");
        return {};
    }
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = 2.0;
    recipe.gop = 10;
    recipe.videoKbps = 200;
    recipe.videoCodec = videoCodec;
    std::string error;
    const std::string path = tsmedia::makeFfmpegRecording(recipe, error);
    if (path.empty())
        throw std::runtime_error("ffmpeg could not make the recording: " + error);
    std::ifstream file(path, std::ios::binary);
    tsw::Bytes bytes(kRecordingCut);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A file shorter than the buffer sets the end and fail bits but not the bad bit, so it is
    // accepted and trimmed below. A file that could not be opened shows up as a count of zero.
    if (file.bad() || file.gcount() == 0)
        throw std::runtime_error("cannot read " + path);
    bytes.resize(size_t(file.gcount()));
    return bytes;
}

// ---- picture seeds: the codec, the index of the packet to judge, then the block ----

// The first key picture's PES of a recording of each codec with the packets
// around it, and a synthetic programme's.
void writePictureSeeds(const std::string& dir, const tsw::Bytes& clean)
{
    // ffmpeg's MPEG-TS muxer gives its first stream this PID by default. With another PID the
    // search below would match nothing and write no seed, without a message.
    constexpr uint16_t kFfmpegVideoPid = 0x0100;
    constexpr size_t kPictureSeedPackets = 60;
    const struct
    {
        const char* name;
        const char* encoder;
        ts::VideoCodec codec;
    } recordings[] = {{"mpeg2", "mpeg2video", ts::VideoCodec::kMpeg2},
                      {"mpeg4", "mpeg4", ts::VideoCodec::kMpeg4Part2},
                      {"h264", "libx264", ts::VideoCodec::kH264},
                      {"hevc", "libx265", ts::VideoCodec::kHevc}};
    for (const auto& each : recordings) {
        const tsw::Bytes recording = ffmpegRecording(each.encoder);
        // The bound skips a partial packet at the end: 65536 bytes are 348 packets and 112 bytes
        // more.
        for (size_t off = 0; off + tsw::kPacketSize <= recording.size(); off += tsw::kPacketSize) {
            const uint8_t* pkt = recording.data() + off;
            if (!ts::payloadUnitStart(pkt) || ts::pid(pkt) != kFfmpegVideoPid)
                continue;
            // Keeps two packets before the picture where there are that many; the test also stops
            // the unsigned subtraction from wrapping. A picture at packet 3 gives a start at
            // packet 1 and index 2, one at packet 1 gives start 0 and index 1.
            const size_t from = off >= 2 * tsw::kPacketSize ? off - 2 * tsw::kPacketSize : 0;
            tsw::Bytes seed = {uint8_t(each.codec), uint8_t((off - from) / tsw::kPacketSize)};
            const size_t end = std::min(recording.size(), from + kPictureSeedPackets * tsw::kPacketSize);
            seed.insert(seed.end(), recording.begin() + std::ptrdiff_t(from), recording.begin() + std::ptrdiff_t(end));
            write(dir, {std::string("ffmpeg_") + each.name, seed});
            // One seed for each codec is enough, so only the first video packet that starts a PES
            // is used.
            break;
        }
    }
    tsw::Bytes synthetic = {uint8_t(ts::VideoCodec::kH264), 0};
    synthetic.insert(synthetic.end(), clean.begin(), clean.begin() + std::ptrdiff_t(std::min(clean.size(), kRegion)));
    write(dir, {"programme_region", synthetic});
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <inspect corpus dir> <channel corpus dir> <picture corpus dir>\n", argv[0]);
        return 2;
    }
    try {
        // The programme and the recording are made once and shared by the inspection and channel
        // seeds; writePictureSeeds makes its own recording for each codec.
        const tsw::Bytes clean = programme(baseProgramme());
        const tsw::Bytes recording = ffmpegRecording();
        // The three corpora have different input layouts, and nothing here notices directories
        // given in the wrong order.
        writeInspectSeeds(argv[1], clean, recording);
        writeChannelSeeds(argv[2], clean, recording);
        writePictureSeeds(argv[3], clean);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seed_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
