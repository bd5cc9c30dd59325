// ts_play under a pseudo-terminal, as a user at a keyboard drives it: the
// status line, pause, step and quit keys.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "host_run.h"
#include "ts_writer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ts_play with standard input, output and error on a pseudo-terminal.
class TerminalSession
{
public:
    // The argument list is complete before the fork, so the child has nothing to allocate and goes
    // straight to execv.
    explicit TerminalSession(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {hosttest::tsPlayPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // These pointers lead into the strings of argv, so argv must not change after this loop.
        // execv also needs the null pointer that closes the list.
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);

        // 24 rows and 120 columns, so the program sees a terminal of known width.
        winsize size{24, 120, 0, 0};
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        // In the child, standard input, output and error are already the terminal. execv returns
        // only on failure; _exit then ends the child without running the test process's exit
        // handlers, and 127 becomes its exit status.
        if (m_pid == 0) {
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        // Started once m_master is set. The thread keeps draining the terminal, since a full
        // terminal buffer would block ts_play in its writes while the test waits for something
        // else.
        if (m_pid > 0)
            m_reader = std::thread([this] {
                collect();
            });
    }

    // The order matters: end the child, stop and join the reader, then close the descriptor.
    // Closing it earlier would leave the reader polling a number that another open may have taken.
    ~TerminalSession()
    {
        // A set m_exitStatus means that waitpid has already reaped the child. Its process number
        // may belong to another process by then, so no signal is sent.
        if (m_pid > 0 && !m_exitStatus) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_master >= 0)
            ::close(m_master);
    }

    // False when no pseudo-terminal could be had.
    bool started() const { return m_pid > 0; }

    // The assertion returns from press() only; the calling test goes on and fails at its next
    // wait.
    void press(const std::string& keys)
    {
        ASSERT_EQ(::write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Everything received since the start, control sequences and overwritten status lines
    // included, not what a viewer would see now. It is a copy because the reader may append at any
    // time.
    std::string screen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_screen;
    }

    // Whether the text appears on the terminal within the time.
    bool waitForText(const std::string& text, std::chrono::milliseconds limit)
    {
        // The search covers the whole history, so a text that was shown earlier satisfies the wait
        // at once.
        return waitUntil(
            [&] {
                return screen().find(text) != std::string::npos;
            },
            limit);
    }

    // The exit status, once ts_play has exited within the time.
    std::optional<int> waitForExit(std::chrono::milliseconds limit)
    {
        waitUntil(
            [&] {
                int status = 0;
                // WNOHANG keeps each try from blocking. The first success reaps the child and
                // fills m_exitStatus, and a later call returns that stored value. Death by a
                // signal is recorded as -1, which no normal exit gives.
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return m_exitStatus.has_value();
            },
            limit);
        return m_exitStatus;
    }

    template <typename Condition>
    static bool waitUntil(Condition condition, std::chrono::milliseconds limit)
    {
        // The condition is tested before the clock, so it runs at least once, even with a limit of
        // zero, and once more after the last sleep. A wait can overrun its limit by a sleep of 20
        // ms and the time the condition takes.
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    void collect()
    {
        char buffer[4096];
        while (!m_stop) {
            pollfd wait{m_master, POLLIN, 0};
            // A timeout or an interrupted poll leads back to the m_stop check, so the destructor
            // waits about 50 ms at most for an idle reader.
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            const ssize_t count = ::read(m_master, buffer, sizeof buffer);
            if (count <= 0)
                return;  // EIO once ts_play has exited
            // Locked for the append alone, so screen() does not have to wait for terminal input.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_screen.append(buffer, size_t(count));
        }
    }

    pid_t m_pid = -1;
    int m_master = -1;
    // Empty until waitForExit has reaped the child; the destructor decides by it whether to kill.
    std::optional<int> m_exitStatus;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_screen;
};

uintmax_t sizeOf(const std::string& path)
{
    // A file that does not exist yet counts as 0 bytes, so a wait can poll it before ts_play
    // creates it.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

std::optional<std::string> openedTotal(const std::string& events)
{
    for (const auto& event : hosttest::readEvents(events))
        if (event.name == "opened")
            return event.fields.at("total");
    return std::nullopt;
}

bool hasEvent(const std::string& events, const std::string& name)
{
    const auto names = hosttest::eventNames(hosttest::readEvents(events));
    return std::find(names.begin(), names.end(), name) != names.end();
}

class TerminalTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FFMPEG_RECORDING(m_recording, hosttest::shortRecording(8)); }

    std::string m_recording;
    tsw::TempDir m_dir;
};

TEST_F(TerminalTest, KeysPauseStepResumeAndQuit)
{
    const std::string out = m_dir.file("out.ts");
    const std::string events = m_dir.file("events.jsonl");
    TerminalSession session({m_recording, "-o", out, "--events", events});
    if (!session.started())
        GTEST_SKIP() << "no pseudo-terminal on this machine";

    // The status line shows the total time of the recording.
    ASSERT_TRUE(session.waitForText(" / 00:0", 5s)) << session.screen();
    const auto total = openedTotal(events);
    ASSERT_TRUE(total);
    // The event's total supplies the last digit of the seconds and the tenths: 7.9 gives " /
    // 00:07.9". This fits totals under ten seconds.
    EXPECT_TRUE(session.waitForText(" / 00:0" + *total, 1s)) << session.screen();
    // Bytes must have come before the pause; otherwise an unchanged size of 0 would prove nothing.
    ASSERT_TRUE(TerminalSession::waitUntil(
        [&] {
            return sizeOf(out) > 0;
        },
        2s));

    session.press(" ");
    ASSERT_TRUE(session.waitForText("paused", 2s)) << session.screen();
    const auto pausedSize = sizeOf(out);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(sizeOf(out), pausedSize) << "bytes kept coming while paused";

    session.press(".");
    EXPECT_TRUE(TerminalSession::waitUntil(
        [&] {
            return hasEvent(events, "step_done");
        },
        3s));
    // Read after step_done, so the growth since pausedSize belongs to the step, and this size is
    // the mark that resuming must pass.
    const auto steppedSize = sizeOf(out);
    EXPECT_GT(steppedSize, pausedSize) << "a step delivered nothing";

    session.press(" ");
    EXPECT_TRUE(TerminalSession::waitUntil(
        [&] {
            return sizeOf(out) > steppedSize;
        },
        2s))
        << "no resume";

    session.press("q");
    const auto status = session.waitForExit(3s);
    ASSERT_TRUE(status) << "q did not quit:\n" << session.screen();
    EXPECT_EQ(*status, 0);
    // The reader may still be draining the last output after the exit, hence a wait instead of a
    // single look.
    EXPECT_TRUE(session.waitForText(" bytes in ", 1s)) << "no summary:\n" << session.screen();
    EXPECT_FALSE(hasEvent(events, "end")) << "it played to the end instead of quitting";
}

TEST_F(TerminalTest, StreamIsNotWrittenToATerminal)
{
    TerminalSession session({m_recording});
    if (!session.started())
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    ASSERT_TRUE(session.waitForText("standard output is a terminal", 5s)) << session.screen();
    EXPECT_TRUE(session.waitForText("| ffplay -", 1s)) << session.screen();
    // Leaves time for stream bytes to show up on the terminal, if any were sent there, before the
    // size check.
    std::this_thread::sleep_for(500ms);
    session.press("q");
    const auto status = session.waitForExit(3s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_EQ(*status, 0);
    // Half a second of the recording is tens of kilobytes; the terminal got only text.
    EXPECT_LT(session.screen().size(), 8000u) << "the stream went to the terminal";
}

// A recording of 0.96 s shows its tenths, and the status line is drawn once
// more at the exit, where playing left it.
TEST_F(TerminalTest, StatusLineShowsTenthsUpToTheLastPcrAtTheExit)
{
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 250;  // PCRs 0.96 s apart from first to last
    const std::string path = m_dir.write("short.ts", tsw::buildProgramme(recipe).bytes);
    TerminalSession session({path, "--null"});
    if (!session.started())
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    const auto status = session.waitForExit(5s);
    ASSERT_TRUE(status) << session.screen();
    EXPECT_EQ(*status, 0);
    const std::string screen = session.screen();
    // 24 steps of 40 ms make 0.96 s, which is cut to 00.9, not rounded to 01.0. The 24 marks are
    // the full bar.
    const std::string full = "00:00.9 / 00:00.9  [" + std::string(24, '#') + "]";
    const size_t last = screen.rfind(full);
    ASSERT_NE(last, std::string::npos) << screen;
    EXPECT_EQ(screen.find(" / 00:00.9", last + full.size()), std::string::npos) << "not the last status line:\n"
                                                                                << screen;
    EXPECT_EQ(screen.find("00:00 / 00:00"), std::string::npos) << screen;
}

}  // namespace
