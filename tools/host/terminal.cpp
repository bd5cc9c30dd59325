/*
 * Handles the terminal side of the player: raw input mode, decoding of keys, reading of lines and
 * a status line on standard error. Input is polled with a timeout and then read once, and whatever
 * is incomplete stays buffered in KeyDecoder or LineReader until more bytes come. Console
 * serialises its output with a mutex and remembers whether a status line is showing.
 */
#include "terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

RawTerminal::RawTerminal(int fd) : m_fd(fd)
{
    if (::tcgetattr(fd, &m_saved) != 0)
        return;
    termios raw = m_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both at 0 a read returns at once, even when no key was pressed.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    m_changed = ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal()
{
    // Restores only what was really changed; a descriptor that is no terminal is left alone.
    if (m_changed)
        ::tcsetattr(m_fd, TCSANOW, &m_saved);
}

std::vector<Key> KeyDecoder::feed(const char* bytes, size_t count)
{
    m_pending.append(bytes, count);
    std::vector<Key> keys;
    size_t i = 0;
    while (i < m_pending.size()) {
        if (m_pending[i] != '\x1b') {
            keys.push_back({KeyKind::kChar, m_pending[i]});
            ++i;
            continue;
        }
        // A trailing ESC, ESC [ or ESC O may be half a key, so it stays pending: "ESC [" now and
        // "A" in the next call give kUp. Past this check, the bytes indexed below exist.
        if (i + 2 >= m_pending.size() &&
            (i + 1 >= m_pending.size() || m_pending[i + 1] == '[' || m_pending[i + 1] == 'O'))
            break;  // wait for the rest of the sequence
        if (m_pending[i + 1] != '[' && m_pending[i + 1] != 'O') {
            ++i;  // a lone ESC
            continue;
        }
        switch (m_pending[i + 2]) {
        case 'A':
            keys.push_back({KeyKind::kUp, 0});
            break;
        case 'B':
            keys.push_back({KeyKind::kDown, 0});
            break;
        case 'C':
            keys.push_back({KeyKind::kRight, 0});
            break;
        case 'D':
            keys.push_back({KeyKind::kLeft, 0});
            break;
        default:
            break;  // a key this player does not use
        }
        i += 3;
    }
    m_pending.erase(0, i);
    return keys;
}

std::string LineReader::readAvailable(int fd, int timeoutMs, bool& eof)
{
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, timeoutMs);
    // A timeout or a failed poll gives no text and leaves eof as it was.
    if (ready <= 0)
        return "";
    if (waitFor.revents & POLLNVAL) {
        eof = true;
        return "";
    }
    char chunk[4096];
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return "";
    if (count <= 0) {
        eof = true;
        return "";
    }
    return std::string(chunk, static_cast<size_t>(count));
}

std::optional<std::string> LineReader::next(int timeoutMs)
{
    // Reads only when no whole line is buffered, so lines that arrived together come out without
    // waiting. At the end of input, "a\nb" still gives "a", then "b".
    if (m_buffered.find('\n') == std::string::npos && !m_eof)
        m_buffered += readAvailable(m_fd, timeoutMs, m_eof);
    const size_t newline = m_buffered.find('\n');
    if (newline == std::string::npos && !(m_eof && !m_buffered.empty()))
        return std::nullopt;
    const size_t length = newline == std::string::npos ? m_buffered.size() : newline;
    std::string line = m_buffered.substr(0, length);
    m_buffered.erase(0, newline == std::string::npos ? length : length + 1);
    return line;
}

void Console::message(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Wipes the status line before the message; it shows again at the next status call.
    std::fprintf(stderr, "%s%s\n", m_statusShown ? "\r\x1b[K" : "", text.c_str());
    m_statusShown = false;
    std::fflush(stderr);
}

void Console::status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_statusLine)
        return;
    // Erasing after the text removes what a longer earlier status left behind.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    m_statusShown = true;
    std::fflush(stderr);
}

void Console::closeStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_statusShown)
        std::fputc('\n', stderr);
    m_statusShown = false;
}

}  // namespace host
