/*
 * Starts ts_play and a pacing probe as child processes and turns what they leave behind (exit
 * status, files, event lines) into values that tests compare. Plain runs go through
 * tsmedia::runCommand. Runs that need their own stdout descriptor, or a signal while they play, go
 * through spawnTsPlay, and exitStatusOf decodes their wait status. BackgroundTsPlay owns its child
 * until waitForExit has stored an exit status.
 */
#include "host_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ts_constants.h"
#include "ts_packet.h"

namespace hosttest {

std::string tsPlayPath()
{
    return TS_PLAY_PATH;
}

tsmedia::CommandResult runTsPlay(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {tsPlayPath()};
    command.insert(command.end(), args.begin(), args.end());
    return tsmedia::runCommand(command);
}

tsmedia::CommandResult runTsPlayWithInput(const std::vector<std::string>& args, const std::string& inputPath)
{
    // sh takes the word after the script as $0, so inputPath is $1 and, after the shift, "$@" is
    // ts_play with its arguments. Passed this way, a path with spaces or quotes is never parsed as
    // shell text. Through exec, the exit status is ts_play's own.
    std::vector<std::string> command = {"sh", "-c",      "in=$1; shift; exec \"$@\" < \"$in\"",
                                        "sh", inputPath, tsPlayPath()};
    command.insert(command.end(), args.begin(), args.end());
    return tsmedia::runCommand(command);
}

namespace {

// ts_play started with standard input from /dev/null and standard output on
// the descriptor; its pid, or -1.
pid_t spawnTsPlay(const std::vector<std::string>& args, int stdoutFd)
{
    std::vector<std::string> argv = {tsPlayPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers lead into argv's strings, so argv must not change from here until execv.
    for (auto& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A failed execv shows up as exit status 127, not as pid -1, which means that fork failed.
        // _exit keeps the child from running the test program's exit handlers and flushing its
        // copied buffers.
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(stdoutFd, STDOUT_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

int exitStatusOf(int status)
{
    // Death by a signal gives -1, not the shell's 128 + n, so a 130 after SIGINT means that
    // ts_play caught it and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int exitStatusWithStdout(const std::vector<std::string>& args, int stdoutFd)
{
    const pid_t pid = spawnTsPlay(args, stdoutFd);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return exitStatusOf(status);
}

BackgroundTsPlay::BackgroundTsPlay(const std::vector<std::string>& args)
{
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_pid = spawnTsPlay(args, devNull);
    ::close(devNull);
}

BackgroundTsPlay::~BackgroundTsPlay()
{
    // With a status stored the child is already reaped, and its pid may belong to another process.
    if (m_pid > 0 && !m_exitStatus) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void BackgroundTsPlay::signal(int signo)
{
    if (m_pid > 0)
        ::kill(m_pid, signo);
}

std::optional<int> BackgroundTsPlay::waitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // waitpid comes before the deadline check, so a limit of 0 still asks once. Later calls return
    // the stored status, as a reaped child cannot be waited for again.
    while (m_pid > 0 && !m_exitStatus) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_exitStatus = exitStatusOf(status);
        else if (std::chrono::steady_clock::now() > deadline)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return m_exitStatus;
}

tsmedia::CommandResult runUdpPacingProbe(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {UDP_PACING_PROBE_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return tsmedia::runCommand(command);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string fromFirstPat(const std::string& recording)
{
    // Steps in whole packets from offset 0 without resynchronising, so the recording must start on
    // a packet boundary. A partial packet at the end is not examined but stays in the result.
    for (size_t off = 0; off + ts::kPacketSize <= recording.size(); off += ts::kPacketSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(recording.data() + off);
        if (ts::hasSyncByte(p) && ts::pid(p) == ts::kPatPid)
            return recording.substr(off);
    }
    return {};
}

tsmedia::RecordingRecipe shortRecording(double seconds)
{
    tsmedia::RecordingRecipe recipe;
    recipe.seconds = seconds;
    recipe.gop = 25;
    // As broadcast streams are: a PCR per frame, a PAT every half second.
    recipe.muxerArgs = {"-x264-params", "repeat-headers=1", "-pcr_period", "20", "-pat_period", "0.5"};
    return recipe;
}

std::vector<Event> readEvents(const std::string& path)
{
    // Group 2 is the whole value, group 3 the inside of a quoted one: "4x" in quotes gives 4x, a
    // bare 0.9 gives 0.9. Escapes stay as written.
    static const std::regex field(R"re("([a-z_]+)":("((?:[^"\\]|\\.)*)"|[-0-9.]+|true|false|null))re");
    std::vector<Event> events;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        Event event;
        for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
            const std::string value = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
            event.fields[(*it)[1]] = value;
        }
        // A line without an "event" field still yields an event, with an empty name.
        event.name = event.fields["event"];
        events.push_back(event);
    }
    return events;
}

std::vector<std::string> eventNames(const std::vector<Event>& events)
{
    std::vector<std::string> names;
    for (const auto& event : events)
        names.push_back(event.name);
    return names;
}

std::vector<std::string> codecNames(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& stream : tsmedia::ffprobeStreams(path))
        names.push_back(stream.codecName);
    return names;
}

}  // namespace hosttest
