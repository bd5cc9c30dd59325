#include "trick_judge.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ts_key_picture.h"
#include "ts_packet.h"

namespace tsmedia {

namespace {

constexpr size_t kPacket = tsw::kPacketSize;
constexpr uint32_t kSdtPid = 0x0011;

// Checks no bounds: callers make sure that a whole packet lies at the offset.
const uint8_t* packetAt(const tsw::Bytes& file, size_t off)
{
    return file.data() + off;
}

// The section of a PSI packet that starts one, with the room left in the packet.
std::optional<std::pair<const uint8_t*, uint32_t>> sectionStart(const uint8_t* pkt)
{
    if (!ts::hasSyncByte(pkt) || !ts::payloadUnitStart(pkt))
        return std::nullopt;
    const std::optional<uint32_t> off = ts::sectionOffset(pkt);
    if (!off)
        return std::nullopt;
    // The room counts from the section's first byte to the packet's end: in a 188-byte packet,
    // offset 5 leaves 183. A section that runs on into later packets is not put together here.
    return std::make_pair(pkt + *off, uint32_t(tsw::kPacketSize) - *off);
}

std::optional<uint32_t> firstPmtPid(const tsw::Bytes& file)
{
    for (size_t off = 0; off + kPacket <= file.size(); off += kPacket) {
        const uint8_t* pkt = packetAt(file, off);
        // A PAT packet that starts no section, or whose section yields no PMT PID, is passed over
        // and the next one tried.
        if (ts::pid(pkt) != tsw::kPatPid)
            continue;
        if (const auto section = sectionStart(pkt))
            if (const auto pmtPid = ts::followedPmtPid(section->first, section->second))
                return pmtPid;
    }
    return std::nullopt;
}

bool psiOfProgramme(const uint8_t* pkt, uint32_t pmtPid)
{
    return ts::pid(pkt) == tsw::kPatPid || ts::pid(pkt) == pmtPid;
}

// ffprobe's I pictures and frame count of the first video stream.
void probeFrames(const std::string& path, Decoded& decoded)
{
    const CommandResult run = runCommand({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                          "frame=pts,pict_type", "-of", "json", path});
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw, so the empty output of a run that failed leaves the counts at zero.
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    if (report.is_discarded() || !report.contains("frames"))
        return;
    decoded.frames = report["frames"].size();
    for (const nlohmann::json& frame : report["frames"])
        if (frame.value("pict_type", "") == "I" && frame.contains("pts"))
            decoded.iPicturePts.push_back(frame["pts"].get<int64_t>());
}

size_t lineCount(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// How many of the decoded I pictures are the source's, and how many of them
// came more than once.
void countShown(const std::vector<int64_t>& decodedPts, const std::set<int64_t>& sourcePts, size_t& shown,
                size_t& repeats)
{
    // Decoded 10, 20, 10, 99 against a source of 10 and 20 gives shown 2 and repeats 1: the 99 is
    // no source picture and counts in neither figure.
    std::map<int64_t, size_t> seen;
    for (int64_t pts : decodedPts)
        if (sourcePts.count(pts) != 0)
            ++seen[pts];
    shown = seen.size();
    repeats = 0;
    for (const auto& [pts, times] : seen)
        repeats += times - 1;
}

// The packet's bytes as a key; the continuity counter and the clock make
// most packets of a recording unique.
std::string packetKey(const uint8_t* pkt)
{
    // The length is passed explicitly, so zero bytes inside the packet do not cut the key short.
    return std::string(reinterpret_cast<const char*>(pkt), kPacket);
}

// How many packets from these two offsets agree, up to a few.
size_t agreeingPackets(const tsw::Bytes& source, size_t from, const tsw::Bytes& output, size_t at)
{
    // The cap bounds the work for each candidate; places that agree for eight packets or more
    // count as equal.
    constexpr size_t kLookAhead = 8;
    size_t n = 0;
    // Both ends are tested before the bytes are compared, so a place at the very end of either
    // file just gives a smaller count, down to 0.
    while (n < kLookAhead && from + (n + 1) * kPacket <= source.size() && at + (n + 1) * kPacket <= output.size() &&
           std::equal(output.begin() + long(at + n * kPacket), output.begin() + long(at + (n + 1) * kPacket),
                      source.begin() + long(from + n * kPacket)))
        ++n;
    return n;
}

// True for an empty stretch as well. An SDT packet is not counted as a table here, so a stretch
// that holds one is not tables alone.
bool tablesOnly(const tsw::Bytes& bytes, uint32_t pmtPid)
{
    for (size_t off = 0; off + kPacket <= bytes.size(); off += kPacket)
        if (!psiOfProgramme(packetAt(bytes, off), pmtPid))
            return false;
    return true;
}

}  // namespace

std::optional<RecordingVideo> recordingVideo(const tsw::Bytes& file)
{
    const std::optional<uint32_t> pmtPid = firstPmtPid(file);
    if (!pmtPid)
        return std::nullopt;
    for (size_t off = 0; off + kPacket <= file.size(); off += kPacket) {
        const uint8_t* pkt = packetAt(file, off);
        const auto section = ts::pid(pkt) == *pmtPid ? sectionStart(pkt) : std::nullopt;
        if (!section)
            continue;
        // The first PMT section found decides: when it names no video stream the answer is
        // nothing, and later sections are not tried. A stream of unknown codec is still returned,
        // so callers that need the codec test it themselves.
        const ts::PmtView view = ts::viewPmt(section->first, section->second);
        const std::optional<ts::PmtStream> stream =
            view.bProgramInfoFits ? ts::pmtVideoStream(section->first, view) : std::nullopt;
        if (!stream)
            return std::nullopt;
        return RecordingVideo{*pmtPid, stream->ulPid, ts::videoCodecOf(stream->ulStreamType)};
    }
    return std::nullopt;
}

std::vector<size_t> randomAccessPictures(const tsw::Bytes& file, const RecordingVideo& video)
{
    // The offsets come out in ascending order, which modelTrickOutput needs to learn its tables in
    // a single pass.
    std::vector<size_t> starts;
    for (size_t off = 0; off + kPacket <= file.size(); off += kPacket) {
        const uint8_t* pkt = packetAt(file, off);
        if (ts::pid(pkt) == video.videoPid && ts::payloadUnitStart(pkt) &&
            ts::pictureStart(file.data(), int64_t(file.size()), uint32_t(off), video.codec) ==
                ts::PictureStart::kRandomAccess)
            starts.push_back(off);
    }
    return starts;
}

int64_t randomAccessPictureBytes(const tsw::Bytes& file, const RecordingVideo& video)
{
    int64_t bytes = 0;
    for (size_t start : randomAccessPictures(file, video)) {
        // The first packet is counted before the loop, because its own unit start would end the
        // loop at once. Video start, audio, video, video start counts two packets, 376 bytes. A
        // picture with no later unit start is counted to the end of the file.
        bytes += int64_t(kPacket);
        for (size_t off = start + kPacket; off + kPacket <= file.size(); off += kPacket) {
            const uint8_t* pkt = packetAt(file, off);
            if (ts::pid(pkt) != video.videoPid)
                continue;
            if (ts::payloadUnitStart(pkt))
                break;
            bytes += int64_t(kPacket);
        }
    }
    return bytes;
}

RecordingRecipe broadcastRecipe(const std::string& encoder, double seconds)
{
    RecordingRecipe recipe;
    recipe.seconds = seconds;
    recipe.videoCodec = encoder;
    // As many frames per key picture as per second gives one key picture a second, whatever the
    // frame rate.
    recipe.gop = recipe.frameRate;
    recipe.muxerArgs = {"-pat_period", "0.1", "-pcr_period", "40"};
    if (encoder == "libx265")
        recipe.muxerArgs.insert(recipe.muxerArgs.begin(), {"-x265-params", "log-level=error"});
    return recipe;
}

std::optional<tsw::Bytes> broadcastLayout(const tsw::Bytes& recording)
{
    const std::optional<RecordingVideo> video = recordingVideo(recording);
    if (!video || video->codec == ts::VideoCodec::kUnknown)
        return std::nullopt;
    // Changes go into a copy while the walk reads the untouched recording. A null packet replaces
    // a packet of the same size, so offsets found in one hold in the other.
    tsw::Bytes out = recording;
    const tsw::Packet null = tsw::nullPacket();
    for (size_t picture : randomAccessPictures(recording, *video)) {
        // The muxer writes its tables (SDT, PAT, PMT) right before the picture.
        for (size_t off = picture; off >= kPacket;) {
            off -= kPacket;
            const uint8_t* pkt = packetAt(recording, off);
            // An SDT packet is stepped over but kept; any other packet ends the walk. For audio,
            // SDT, PAT, PMT, picture, the PMT and PAT become null packets and the walk stops at
            // the audio.
            if (!psiOfProgramme(pkt, video->pmtPid) && ts::pid(pkt) != kSdtPid)
                break;
            if (psiOfProgramme(pkt, video->pmtPid))
                std::copy(null.begin(), null.end(), out.begin() + long(off));
        }
    }
    return out;
}

Decoded decode(const std::string& path)
{
    Decoded decoded;
    probeFrames(path, decoded);
    // The video decoder's lines only: the audio of a move cut after its
    // picture ends mid-frame, which tells nothing of the pictures.
    const CommandResult run =
        runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "null", "-"});
    // At this log level ffmpeg writes only errors to stderr, so each line there counts as one.
    decoded.errorLines = lineCount(run.err);
    return decoded;
}

std::vector<Move> locateMoves(const tsw::Bytes& source, const tsw::Bytes& output, size_t& unlocated)
{
    // Each packet's bytes lead to all the offsets that hold them, in ascending order; identical
    // packets, such as null packets, have several.
    std::unordered_map<std::string, std::vector<size_t>> where;
    for (size_t off = 0; off + kPacket <= source.size(); off += kPacket)
        where[packetKey(packetAt(source, off))].push_back(off);
    std::vector<Move> moves;
    unlocated = 0;
    for (size_t at = 0; at + kPacket <= output.size(); at += kPacket) {
        // Going on with the current move comes before the lookup; otherwise a null packet inside a
        // stretch could be placed elsewhere and cut the move in two.
        if (!moves.empty() && agreeingPackets(source, size_t(moves.back().end), output, at) > 0) {
            moves.back().end += int64_t(kPacket);
            continue;
        }
        const auto found = where.find(packetKey(output.data() + at));
        if (found == where.end()) {
            // The last move stays open: if the packet after the unknown one follows on in the
            // source, that move simply grows.
            ++unlocated;
            continue;
        }
        // Of the places that hold this packet, the one the following packets agree with longest.
        const std::vector<size_t>& places = found->second;
        // On a tie max_element returns the first, so the lowest offset wins.
        const size_t best = *std::max_element(places.begin(), places.end(), [&](size_t a, size_t b) {
            return agreeingPackets(source, a, output, at) < agreeingPackets(source, b, output, at);
        });
        moves.push_back({int64_t(best), int64_t(best + kPacket)});
    }
    return moves;
}

TrickFigures judgeTrickOutput(const std::string& sourcePath, const std::string& outputPath, const std::string& dir)
{
    TrickFigures figures;
    const tsw::Bytes source = tsw::readWholeFile(sourcePath);
    const tsw::Bytes output = tsw::readWholeFile(outputPath);
    const Decoded sourceDecoded = decode(sourcePath);
    // A set, so that a timestamp decoded twice from the source counts as one picture.
    const std::set<int64_t> sourcePts(sourceDecoded.iPicturePts.begin(), sourceDecoded.iPicturePts.end());
    figures.sourceIPictures = sourcePts.size();
    figures.bytesSent = int64_t(output.size());

    const Decoded whole = decode(outputPath);
    countShown(whole.iPicturePts, sourcePts, figures.shownWhole, figures.repeatsWhole);
    figures.errorsWhole = whole.errorLines;

    size_t unlocated = 0;
    const std::vector<Move> moves = locateMoves(source, output, unlocated);
    const std::optional<RecordingVideo> video = recordingVideo(source);
    std::vector<int64_t> byMovePts;
    tsw::Bytes tables;  // a stretch of tables alone goes with the move after it
    for (const Move& move : moves) {
        // The bytes come from the source, but equal the output's, since moves are made of matching
        // packets. Tables held back from earlier rounds stay in front.
        tables.insert(tables.end(), source.begin() + move.start, source.begin() + move.end);
        // Without the PAT and PMT a picture's stretch could not be decoded on its own. Tables with
        // no move after them are neither decoded nor counted as a move.
        if (video && tablesOnly(tables, video->pmtPid))
            continue;
        const std::string path = dir + "/move" + std::to_string(figures.moves++) + ".ts";
        tsw::writeFile(path, tables);
        tables.clear();
        const Decoded one = decode(path);
        byMovePts.insert(byMovePts.end(), one.iPicturePts.begin(), one.iPicturePts.end());
        figures.errorsByMove += one.errorLines;
    }
    // Counted over all moves together, so a picture that comes in two moves is a repeat.
    countShown(byMovePts, sourcePts, figures.shownByMove, figures.repeatsByMove);
    return figures;
}

tsw::Bytes modelTrickOutput(const tsw::Bytes& source, bool forward)
{
    const std::optional<RecordingVideo> video = recordingVideo(source);
    if (!video)
        return {};
    std::vector<tsw::Bytes> moves;
    ts::ProgrammeTables tables;
    // Room for the largest PMT kept, plus one packet for the PAT.
    std::vector<uint8_t> copy((ts::ProgrammeTables::kMaxPmtPackets + 1) * kPacket);
    size_t learned = 0;
    for (size_t picture : randomAccessPictures(source, *video)) {
        // The position carries over from picture to picture, so each packet is learned once and
        // the tables are the latest ones before this picture.
        for (; learned < picture; learned += kPacket)
            tables.learn(packetAt(source, learned), video->pmtPid);
        tsw::Bytes move(copy.begin(), copy.begin() + tables.copyTo(copy.data(), uint32_t(copy.size())));
        ts::KeyPictureEnd end;
        end.start();
        size_t off = picture;
        for (; off + kPacket <= source.size(); off += kPacket) {
            end.observe(packetAt(source, off), uint32_t(kPacket), video->videoPid);
            // The packet that completes the picture belongs to what follows, so the loop stops
            // before stepping past it and the copy below leaves it out. The last picture may run
            // to the last whole packet.
            if (end.complete())
                break;
        }
        move.insert(move.end(), source.begin() + long(picture), source.begin() + long(off));
        moves.push_back(move);
    }
    // Only the order of the moves turns round: A, B, C becomes C, B, A, while the packets inside
    // each keep file order, as a decoder needs.
    if (!forward)
        std::reverse(moves.begin(), moves.end());
    tsw::Bytes out;
    for (const tsw::Bytes& move : moves)
        out.insert(out.end(), move.begin(), move.end());
    return out;
}

}  // namespace tsmedia
