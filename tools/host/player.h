// ts_play's control loop: keys on a terminal, or the lines of a command
// script, turned into the controller's calls, and the status line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "change_signal.h"
#include "event_log.h"
#include "play_options.h"
#include "playback_channel.h"
#include "playback_controller.h"
#include "terminal.h"
#include "ts_scan.h"

namespace host {

class Player
{
public:
    Player(const Options& options, std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
           Console& console, ChangeSignal& changes, const StreamScan& scan);

    PlaybackController& controller() { return m_controller; }
    const PlaybackController& controller() const { return m_controller; }
    // Whether keys, commands or --keep-open could resume a paused channel.
    bool resumable() const { return m_resumable; }

    // Runs the control loop until quit, a signal, or every channel has
    // finished; a run that nothing can resume (no keys, no commands, not
    // kept open) also ends when the plug-in refuses what it was asked.
    void run(bool interactive, int commandFd);
    // Once the channels have stopped: the status line as playing left it.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    bool allFinished() const;
    // Every channel has finished or sits paused by its filter.
    bool allHeld() const;
    // A script's next command waits for its wait, seek or step to be over.
    bool busy();
    void awaitCompletion();
    void releaseTheEnd();
    void onKey(const Key& key);
    void onCommandLine(const std::string& line);

    const Options& m_options;
    std::vector<std::unique_ptr<PlaybackChannel>>& m_channels;
    Console& m_console;
    ChangeSignal& m_changes;
    PlaybackController m_controller;
    bool m_quit = false;
    bool m_resumable = true;
    bool m_endReleased = false;
    int m_lineNumber = 0;
    Clock::time_point m_waitUntil{};
    Clock::time_point m_awaitUntil{};
};

}  // namespace host
