/*
 * Runs the control loop that drives the controller from a terminal or a script. Each pass polls
 * the controller, checks whether the run is over, then serves one source of input or sleeps until
 * a change or a deadline, and redraws the status line when it is due. Commands do not block: they
 * set m_waitUntil or m_awaitUntil, and busy() holds back the next script line on later passes.
 * Once the script is used up, releaseTheEnd() lets the run end by itself.
 */
#include "player.h"

#include <unistd.h>

#include <optional>
#include <variant>

#include "command_parser.h"
#include "stop_signals.h"

namespace host {
namespace {

// The time a pass may spend on the terminal, and so roughly the longest delay before the
// controller is polled again.
constexpr int kKeyPollMs = 50;
// Used both for reading a script line and for the pause between two looks at a busy script.
constexpr int kCommandPollMs = 20;
constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
// Without a status line an idle control loop still looks for a signal this often.
constexpr auto kIdlePeriod = std::chrono::milliseconds(250);
// How long a command script waits for a seek or a step to be carried out.
constexpr auto kAwaitLimit = std::chrono::seconds(10);
constexpr int kSeekShortSeconds = 10;
constexpr int kSeekLongSeconds = 60;

const char* const kKeyHelp =
    "keys: space pause, left/right -/+10 s, down/up -/+60 s, [ ] speed, f fast forward, r backward, "
    ". , step, l live, q quit";

}  // namespace

// The controller reads the first channel while it is being constructed, so the vector must be
// filled before this.
Player::Player(const Options& options, std::vector<std::unique_ptr<PlaybackChannel>>& channels, EventLog& events,
               Console& console, ChangeSignal& changes, const StreamScan& scan)
    : m_options(options), m_channels(channels), m_console(console), m_changes(changes),
      m_controller(channels, events, console, scan, options.follow)
{}

void Player::run(bool interactive, int commandFd)
{
    m_resumable = interactive || commandFd >= 0 || m_options.keepOpen;
    std::optional<LineReader> commands;
    // A negative descriptor means there is no script; the empty optional then keeps the loop out
    // of its script branches.
    if (commandFd >= 0)
        commands.emplace(commandFd);
    KeyDecoder keys;
    if (interactive && !m_options.quiet)
        m_console.message(kKeyHelp);
    // A script starts once the start's jump or step has been carried out.
    if (m_controller.awaiting())
        awaitCompletion();
    // Makes the first status line due at once.
    auto nextStatus = Clock::now();
    while (!m_quit && StopSignals::taken() == 0 && !allFinished()) {
        // Polled before the checks below, so that they see a failed start or a refusal in the same
        // pass.
        m_controller.poll();
        if (m_controller.startFailed())
            break;
        // The refusal left the channel paused. With no keys, script or keep-open to start it
        // again, the loop would otherwise go on without end.
        if (!m_resumable && m_controller.refusedSinceStart()) {
            m_console.message("nothing can resume the channel: ending");
            break;
        }
        if (m_endReleased && allHeld()) {
            m_console.message("the commands are over and the channel is paused: ending");
            break;
        }
        // Keys come first: while the terminal is open, no script line is read.
        if (interactive) {
            bool eof = false;
            const std::string bytes = LineReader::readAvailable(STDIN_FILENO, kKeyPollMs, eof);
            for (const Key& key : keys.feed(bytes.data(), bytes.size()))
                onKey(key);
            // At the end of the terminal's input the loop goes on, and later passes take the
            // branches below.
            interactive = !eof;
        } else if (commands && !commands->atEnd() && !busy()) {
            // One line at most per pass, so that poll() and busy() run between two commands.
            if (const auto line = commands->next(kCommandPollMs))
                onCommandLine(*line);
        } else if (commands && (!commands->atEnd() || busy())) {
            // The script's wait, seek or step is not over yet.
            m_changes.waitUntil(Clock::now() + std::chrono::milliseconds(kCommandPollMs));
        } else {
            // Reached only when the script has no more lines and its last wait, seek or step no
            // longer holds it.
            if (commands)
                releaseTheEnd();
            // With a status line the sleep ends when the next one is due, otherwise after the idle
            // period; a change on a channel can end it sooner.
            m_changes.waitUntil(m_console.showsStatus() ? nextStatus : Clock::now() + kIdlePeriod);
        }
        // Once all channels have finished, the last status line is left to finish().
        if (Clock::now() >= nextStatus && !allFinished()) {
            m_console.status(m_controller.statusText());
            nextStatus = Clock::now() + kStatusPeriod;
        }
    }
    // A channel may have finished right after a report of its own (a
    // refusal, a failed seek) that no poll has printed yet.
    if (allFinished())
        m_controller.poll();
}

// The script is over: the end of the file ends the run again, and a paused
// channel, which nothing can resume now, ends it at once; unless --keep-open.
void Player::releaseTheEnd()
{
    if (m_endReleased || m_options.keepOpen)
        return;
    // Set first and never cleared, so the channels are told only once. It also turns on the loop's
    // check for a paused channel.
    m_endReleased = true;
    for (const auto& channel : m_channels)
        channel->keepOpen(false);
}

void Player::finish()
{
    m_console.status(m_controller.statusText());
    m_console.closeStatus();
}

bool Player::allFinished() const
{
    for (const auto& channel : m_channels)
        if (!channel->finished())
            return false;
    return true;
}

// A finished channel does not stand in the way: one finished and one paused by its filter give
// true.
bool Player::allHeld() const
{
    for (const auto& channel : m_channels)
        if (!channel->finished() && !channel->heldByFilter())
            return false;
    return true;
}

bool Player::busy()
{
    const auto now = Clock::now();
    // A wait runs its full time whatever the channels do. Before the first wait the deadline is
    // the clock's epoch, which has already passed.
    if (now < m_waitUntil)
        return true;
    if (!m_controller.awaiting())
        return false;
    // The limit matters only while something is awaited; a seek that lands early frees the script
    // at once.
    if (now < m_awaitUntil)
        return true;
    m_console.message("commands line " + std::to_string(m_lineNumber) +
                      ": not carried out within 10 s; going on with the next command");
    m_awaitUntil = Clock::time_point::max();
    return false;
}

// Only sets the deadline and returns; the waiting itself is done by busy() over later passes.
void Player::awaitCompletion()
{
    m_awaitUntil = Clock::now() + kAwaitLimit;
}

void Player::onKey(const Key& key)
{
    // The arrows are finished within this switch; only a character key goes on to the next one.
    switch (key.kind) {
    case KeyKind::kLeft:
        m_controller.seek(-kSeekShortSeconds, true);
        return;
    case KeyKind::kRight:
        m_controller.seek(kSeekShortSeconds, true);
        return;
    case KeyKind::kDown:
        m_controller.seek(-kSeekLongSeconds, true);
        return;
    case KeyKind::kUp:
        m_controller.seek(kSeekLongSeconds, true);
        return;
    case KeyKind::kChar:
        break;
    }
    switch (key.ch) {
    case ' ':
        m_controller.togglePause();
        break;
    case '[':
        m_controller.slower();
        break;
    case ']':
        m_controller.faster();
        break;
    case 'f':
        m_controller.fastForward();
        break;
    case 'r':
        m_controller.reverse();
        break;
    case '.':
        m_controller.step(false);
        break;
    case ',':
        m_controller.step(true);
        break;
    case 'l':
        m_controller.goLive();
        break;
    case 'q':
    case 'Q':
        // Only raises the flag: keys that came in the same read are still carried out before the
        // loop ends.
        m_quit = true;
        break;
    default:
        break;
    }
}

void Player::onCommandLine(const std::string& line)
{
    // Counted before parsing, so lines with errors count too. The number also names the awaited
    // command if busy() reports that it took too long.
    ++m_lineNumber;
    const Command command = parseCommand(line);
    if (const auto* error = std::get_if<CommandError>(&command)) {
        // A faulty line is reported and skipped; the script goes on with the next one.
        m_console.message("commands line " + std::to_string(m_lineNumber) + ": " + error->message);
    } else if (const auto* seek = std::get_if<SeekCommand>(&command)) {
        // A seek that was refused outright has nothing to wait for and sets no deadline.
        if (m_controller.seek(seek->seconds, seek->relative))
            awaitCompletion();
    } else if (const auto* speed = std::get_if<SpeedCommand>(&command)) {
        // A speed command can carry a step code, and then it has to be awaited like a step; other
        // speeds need no waiting.
        const bool step = speed->code == ts::kSpeedStepForward || speed->code == ts::kSpeedStepBackward;
        if (m_controller.setSpeed(speed->code) && step)
            awaitCompletion();
    } else if (std::holds_alternative<PauseCommand>(command)) {
        m_controller.pause();
    } else if (std::holds_alternative<PlayCommand>(command)) {
        m_controller.play();
    } else if (const auto* step = std::get_if<StepCommand>(&command)) {
        if (m_controller.step(step->backward))
            awaitCompletion();
    } else if (const auto* wait = std::get_if<WaitCommand>(&command)) {
        // Counted from the moment the line is carried out. The seconds may have a fraction, so 1.5
        // is cast explicitly to the clock's own ticks.
        m_waitUntil =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait->seconds));
    } else if (std::holds_alternative<LiveCommand>(command)) {
        m_controller.goLive();
        // goLive() does not tell whether it jumped, so the deadline is set in any case; with no
        // jump under way, busy() lets the next line through at once.
        awaitCompletion();
    } else if (std::holds_alternative<QuitCommand>(command)) {
        m_quit = true;
    }
}

}  // namespace host
