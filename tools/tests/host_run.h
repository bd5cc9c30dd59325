// Running ts_play as a user does, and reading what it left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media_fixtures.h"

namespace hosttest {

// ts_play with these arguments, standard input from /dev/null.
tsmedia::CommandResult runTsPlay(const std::vector<std::string>& args);

std::string tsPlayPath();

// ts_play with standard input from a file.
tsmedia::CommandResult runTsPlayWithInput(const std::vector<std::string>& args, const std::string& inputPath);

// ts_play's exit status with standard output on the descriptor and nothing
// on standard input; -1 when it could not run or was killed.
int exitStatusWithStdout(const std::vector<std::string>& args, int stdoutFd);

// ts_play running on its own, standard input from /dev/null and standard
// output to /dev/null, killed if it is still running at the end.
class BackgroundTsPlay
{
public:
    explicit BackgroundTsPlay(const std::vector<std::string>& args);
    ~BackgroundTsPlay();
    BackgroundTsPlay(const BackgroundTsPlay&) = delete;
    BackgroundTsPlay& operator=(const BackgroundTsPlay&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int signo);
    // The exit status once ts_play has exited within the time (-1 when a
    // signal killed it); nothing while it runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);

private:
    pid_t m_pid = -1;
    std::optional<int> m_exitStatus;
};

// udp_pacing_probe with these arguments, standard input from /dev/null.
tsmedia::CommandResult runUdpPacingProbe(const std::vector<std::string>& args);

std::string readFile(const std::string& path);

// The bytes from the file's first PAT packet on: what the plug-in delivers.
std::string fromFirstPat(const std::string& recording);

// A short H.264 + AAC recording laid out like a broadcast one, whose every key
// frame repeats the parameter sets, so that a stream cut at any key frame decodes.
tsmedia::RecordingRecipe shortRecording(double seconds);

struct Event
{
    std::string name;
    std::map<std::string, std::string> fields;  // values as written, strings unquoted
};

// The events of an --events file, in order.
std::vector<Event> readEvents(const std::string& path);

std::vector<std::string> eventNames(const std::vector<Event>& events);

// The codec names ffprobe finds, in stream order.
std::vector<std::string> codecNames(const std::string& path);

}  // namespace hosttest
