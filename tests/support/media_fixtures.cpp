/*
 * Runs ffmpeg and ffprobe as child processes and turns what they produce into cached recordings
 * and parsed reports for tests. Program starts go through runCommand, which captures both output
 * streams; ffprobeJson adds the exit status check and JSON parse shared by the duration and stream
 * queries. makeFfmpegRecording turns a recipe into arguments, hashes them into a file name, and
 * either returns the file already there or encodes to a temporary file and links it into place.
 * Failed runs are reported as values, such as status -1, nullopt or an empty path, so callers must
 * test the result.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tsmedia {

namespace {

// Raised whenever the way recordings are made changes, so stale cache entries are not reused.
constexpr const char* kRecipeVersion = "1";

// Reads both pipes until the child has closed them, without letting either fill up.
void drain(int outFd, int errFd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        // There is no timeout, so this waits for as long as some process holds a write end open.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event bit counts, not just POLLIN: a closed writer may show up as POLLHUP alone,
            // and the read below must then run to see the end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
            }
        }
    }
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    // Unsigned, because a negative char would be sign-extended to 64 bits before the xor and
    // change the hash.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string trim(const std::string& text)
{
    // For " ab\n" first is 1 and the last kept index is 2, so 2 - 1 + 1 = 2 characters remain.
    // Text of blanks alone has no first, hence the early return.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// ffprobe's report on standard output as JSON; nullopt when ffprobe fails or
// prints something else.
std::optional<nlohmann::json> ffprobeJson(const std::vector<std::string>& command)
{
    const CommandResult run = runCommand(command);
    if (run.exitStatus != 0)
        return std::nullopt;
    // With exceptions off, a syntax error gives a discarded value, which the next test turns into
    // nullopt.
    nlohmann::json report = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded() || !report.is_object())
        return std::nullopt;
    return report;
}

// Order matters: ffmpeg applies options to the next file named, so both inputs come before the
// encoder and muxer options. The output path is left out because the caller hashes this list to
// find that path.
std::vector<std::string> recordingArguments(const RecordingRecipe& recipe)
{
    std::ostringstream seconds;
    seconds << recipe.seconds;
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc2=size=" + recipe.size + ":rate=" + std::to_string(recipe.frameRate)};
    if (recipe.audio)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    args.insert(args.end(),
                {"-t", seconds.str(), "-c:v", recipe.videoCodec, "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g",
                 std::to_string(recipe.gop), "-b:v", std::to_string(recipe.videoKbps) + "k"});
    if (recipe.audio)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    args.insert(args.end(), recipe.muxerArgs.begin(), recipe.muxerArgs.end());
    args.insert(args.end(), {"-f", "mpegts"});
    return args;
}

}  // namespace

// argv needs at least one element, the program. exitStatus starts at -1 and is replaced only after
// a normal exit, so a failed pipe, spawn or wait and a death by signal all read as -1.
CommandResult runCommand(const std::vector<std::string>& argv)
{
    CommandResult result;
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these ends out of children that other threads spawn meanwhile, which would
    // hold the pipe open. The dup2 copies lose the flag, so the child's stdout and stderr survive
    // the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t child = -1;
    const int spawnError = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before drain: while one is open, the pipes never
    // reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    // The output is read before waitpid, since a child blocked on a full pipe would never exit.
    if (spawnError == 0)
        drain(outPipe[0], errPipe[0], result.out, result.err);
    close(outPipe[0]);
    close(errPipe[0]);
    if (spawnError != 0) {
        result.err = "cannot run " + argv[0] + ": " + std::strerror(spawnError);
        return result;
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.err += "\nkilled by signal " + std::to_string(WTERMSIG(status));
    return result;
}

bool haveFfmpeg()
{
    // Found out once per process; installing ffmpeg during a run goes unnoticed.
    static const bool available =
        runCommand({"ffmpeg", "-version"}).exitStatus == 0 && runCommand({"ffprobe", "-version"}).exitStatus == 0;
    return available;
}

std::string recordingCacheDir()
{
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("TS_FIXTURE_CACHE"); dir != nullptr && *dir != '\0')
        return dir;
    const auto perUser = "ts_file_source-recordings-" + std::to_string(getuid());
    return (std::filesystem::temp_directory_path() / perUser).string();
}

// error is written on failure and left untouched on success.
std::string makeFfmpegRecording(const RecordingRecipe& recipe, std::string& error)
{
    const std::vector<std::string> args = recordingArguments(recipe);
    // The newline before each argument keeps lists such as "ab", "c" and "a", "bc" apart. Every
    // option that shapes the recording is in the key, so a changed recipe gets a new file.
    std::string key = kRecipeVersion;
    for (const std::string& arg : args)
        key += '\n' + arg;
    std::ostringstream name;
    // The default recipe gives "rec-3s-g50-400k-" and the hash. std::hex comes after the decimal
    // fields; earlier, it would print a gop of 50 as 32.
    name << "rec-" << recipe.seconds << "s-g" << recipe.gop << "-" << recipe.videoKbps << "k-" << std::hex << fnv1a(key)
         << ".ts";

    std::error_code ec;
    const std::filesystem::path dir = recordingCacheDir();
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return {};
    }
    const std::string finalPath = (dir / name.str()).string();
    // A file under this name is taken as complete without being opened, which holds because the
    // name is created by link() after a successful encode.
    if (std::filesystem::exists(finalPath))
        return finalPath;

    // Written under a private name and published with link(), which never replaces:
    // a caller that already holds the published file keeps reading the same bytes.
    std::string tempPath = finalPath + ".XXXXXX";
    // mkstemp fills in the X's in place and creates the file. It sits in the cache directory
    // because link() cannot cross file systems.
    const int fd = mkstemp(tempPath.data());
    if (fd < 0) {
        error = "cannot create a file in " + dir.string() + ": " + std::strerror(errno);
        return {};
    }
    close(fd);

    // -y is needed because mkstemp has already created the output file.
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(tempPath);
    const CommandResult run = runCommand(command);
    const auto size = std::filesystem::file_size(tempPath, ec);
    // Size 0 catches a run that exits with 0 but leaves the empty mkstemp file as it was.
    if (run.exitStatus != 0 || ec || size == 0) {
        std::filesystem::remove(tempPath, ec);
        error = "ffmpeg exited with " + std::to_string(run.exitStatus) + ": " + trim(run.err);
        return {};
    }
    // EEXIST means another caller published the same recipe first; its file is returned and this
    // one dropped.
    const bool published = link(tempPath.c_str(), finalPath.c_str()) == 0 || errno == EEXIST;
    // Saved now because the remove below may change errno.
    const int linkError = errno;
    std::filesystem::remove(tempPath, ec);
    if (!published) {
        error = "cannot publish " + finalPath + ": " + std::strerror(linkError);
        return {};
    }
    return finalPath;
}

std::optional<double> ffprobeDuration(const std::string& path)
{
    const std::optional<nlohmann::json> report =
        ffprobeJson({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path});
    if (!report)
        return std::nullopt;
    // ffprobe leaves the duration out, or writes "N/A", when it cannot tell.
    const nlohmann::json duration = report->value("/format/duration"_json_pointer, nlohmann::json());
    if (!duration.is_string())
        return std::nullopt;
    const std::string text = duration.get<std::string>();
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "3.04" passes, while "N/A" and "3.04s" stop early and give
    // nullopt.
    if (text.empty() || end != text.c_str() + text.size())
        return std::nullopt;
    return seconds;
}

std::vector<StreamInfo> ffprobeStreams(const std::string& path)
{
    const std::optional<nlohmann::json> report =
        ffprobeJson({"ffprobe", "-v", "error", "-show_streams", "-of", "json", path});
    std::vector<StreamInfo> streams;
    if (!report || !report->contains("streams") || !(*report)["streams"].is_array())
        return streams;
    for (const nlohmann::json& entry : (*report)["streams"]) {
        StreamInfo& stream = streams.emplace_back();
        for (const auto& [key, value] : entry.items()) {
            // Strings are copied as they are because dump() would put quotes around them; a number
            // such as 25 becomes "25".
            if (value.is_string())
                stream.fields[key] = value.get<std::string>();
            else if (value.is_primitive())
                stream.fields[key] = value.dump();  // the tags and the disposition are objects
        }
        stream.index = entry.value("index", -1);
        // "id" is the PID in hexadecimal text, "0x100".
        const std::string id = entry.value("id", std::string());
        // "0x100" gives 256; without such an id the PID stays -1.
        if (id.rfind("0x", 0) == 0)
            stream.pid = int(std::strtol(id.c_str(), nullptr, 16));
        stream.codecType = entry.value("codec_type", std::string());
        stream.codecName = entry.value("codec_name", std::string());
    }
    return streams;
}

std::string samplesDir()
{
    // A folder named by the environment wins even when it does not exist: the result is then
    // empty, with no fallback to the build's default.
    std::string dir;
    if (const char* fromEnv = std::getenv("TS_SAMPLES_DIR"); fromEnv != nullptr && *fromEnv != '\0')
        dir = fromEnv;
#ifdef TS_SAMPLES_DIR
    else
        dir = TS_SAMPLES_DIR;
#endif
    std::error_code ec;
    return !dir.empty() && std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::string samplePath(const std::string& name)
{
    const std::string dir = samplesDir();
    std::error_code ec;
    return !dir.empty() && std::filesystem::exists(dir + "/" + name, ec) ? dir + "/" + name : std::string();
}

}  // namespace tsmedia
