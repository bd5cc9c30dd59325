// The control thread's side of playing: what a key or a command asks for,
// applied to every channel, with the player's own notion of the mode (the code
// in force and the speed to resume with).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "playback_channel.h"
#include "speed_table.h"
#include "terminal.h"
#include "ts_scan.h"

namespace host {

class PlaybackController
{
public:
    // The scan of the recording explains refusals and gives the total time in
    // tenths. Following a recording being written, the total is asked for again
    // at every poll.
    PlaybackController(const std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
                       Console& console, const StreamScan& scan, bool follow);

    // Each returns false, after a message, when the request changed nothing.
    bool seek(int64_t seconds, bool relative);
    // The jump of --start, whose failure ends the run.
    bool startSeek(uint32_t seconds);
    bool startFailed() const { return m_startFailed; }
    // The plug-in refused a key-frame move or a step since the start; the channels are paused.
    bool refusedSinceStart() const { return m_refused; }
    bool setSpeed(uint32_t code);
    bool step(bool backward);
    void play() { setSpeed(m_playCode); }
    void pause() { setSpeed(ts::kSpeedPause); }
    void togglePause();
    void faster();
    void slower();
    void fastForward();
    void reverse();
    // To the newest key position the recorder has written, playing at 1x.
    void goLive();

    // Reacts to what the reading threads saw: backward play that reached the
    // beginning goes on at normal speed, as a recorder's rewind does; a failed
    // seek or a refused move is reported, and the channels stay paused.
    void poll();
    // A jump or a step is under way on a channel that still plays.
    bool awaiting() const;
    std::string statusText() const;
    // The total time in tenths: the open's, or more once a followed recording grew.
    int64_t totalTenths() const;

private:
    PlaybackChannel& lead() const { return *m_channels.front(); }
    void changePlaySpeed(uint32_t code);
    void reportSeekFailure(const PlaybackChannel::SeekFailure& failure);
    void reportRefusal(uint32_t code);
    void refreshTotal();
    // A jump to the newest whole second can find no PCR after it: one second
    // before it is the newest key position then.
    bool retryLiveSeek(const PlaybackChannel::SeekFailure& failure);

    const std::vector<std::unique_ptr<PlaybackChannel>>& m_channels;
    EventLog& m_events;
    Console& m_console;
    uint32_t m_mode;      // the code last applied
    uint32_t m_playCode;  // the playing code to resume with
    uint32_t m_lastSeekTarget = 0;
    const StreamScan& m_scan;
    int64_t m_totalTenths;
    const bool m_follow;
    bool m_startSeek = false;  // the seek under way is --start's
    bool m_liveSeek = false;   // the seek under way is to the newest key position
    bool m_startFailed = false;
    bool m_refused = false;
};

// Tenths of a second as a clock: 753 -> "01:15.3", 37250 -> "1:02:05.0".
std::string clockText(int64_t tenths);

}  // namespace host
