// Keys from a terminal, lines from a command source, and the status line.
#pragma once

#include <termios.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Puts the terminal on a descriptor into non-canonical, no-echo mode for the
// lifetime of the object; signals (Ctrl-C) keep working.
class RawTerminal
{
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int m_fd;
    bool m_changed = false;
    termios m_saved{};
};

enum class KeyKind
{
    kChar,
    kLeft,
    kRight,
    kUp,
    kDown
};
struct Key
{
    KeyKind kind = KeyKind::kChar;
    char ch = 0;
};

// Turns terminal bytes into keys: characters and the arrow keys' escape
// sequences (ESC [ A..D, and ESC O A..D in application cursor mode). A sequence
// split across reads is completed by the next bytes.
class KeyDecoder
{
public:
    std::vector<Key> feed(const char* bytes, size_t count);

private:
    std::string m_pending;
};

// Lines from a descriptor without blocking longer than asked, so that the
// control loop keeps running while no command comes.
class LineReader
{
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    // The next complete line, waiting at most timeoutMs; the last line also
    // when it lacks its newline.
    std::optional<std::string> next(int timeoutMs);
    bool atEnd() const { return m_eof && m_buffered.empty(); }
    // Reads what is there without splitting it into lines (for keys).
    static std::string readAvailable(int fd, int timeoutMs, bool& eof);

private:
    int m_fd;
    bool m_eof = false;
    std::string m_buffered;
};

// Standard error with one refreshing status line at its bottom when it is a
// terminal. Messages go above the status line.
class Console
{
public:
    explicit Console(bool statusLine) : m_statusLine(statusLine) {}
    void message(const std::string& text);
    void status(const std::string& text);
    bool showsStatus() const { return m_statusLine; }
    // Ends the status line so that what follows starts on a line of its own.
    void closeStatus();

private:
    std::mutex m_mutex;
    bool m_statusLine;
    bool m_statusShown = false;
};

}  // namespace host
