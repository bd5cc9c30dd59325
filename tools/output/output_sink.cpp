#include "output_sink.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "datagram_pacer.h"

namespace host {
namespace {

using ts::kPacketSize;
using ts::pcrDistance;

class FdSink : public OutputSink
{
public:
    FdSink(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~FdSink() override
    {
        if (m_owned)
            ::close(m_fd);
    }

private:
    bool writePackets(const uint8_t* data, uint32_t length) override
    {
        while (length > 0) {
            const ssize_t written = ::write(m_fd, data, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_closedByReader = errno == EPIPE;
                m_error = m_closedByReader ? "the reader closed the output" : std::strerror(errno);
                return false;
            }
            data += written;
            length -= static_cast<uint32_t>(written);
        }
        return true;
    }

    int m_fd;
    bool m_owned;
};

// Spread datagrams wait for their time on a thread of their own, so that
// the reading thread goes on reading when the plug-in delivers: the moment it
// does is what the line follows. Burst datagrams go out on the reading thread.
class UdpSink final : public OutputSink
{
public:
    UdpSink(int socketFd, UdpTiming timing) : m_socket(socketFd), m_timing(timing)
    {
        if (m_timing == UdpTiming::kSpread)
            m_sender = std::thread([this] {
                sendWhenDue();
            });
    }
    ~UdpSink() override
    {
        // What a stopped or failed channel still holds goes out rather than being lost.
        flush();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_changed.notify_one();
        // After the queued datagrams, which are due within one PCR interval,
        // or at once when hurried.
        if (m_sender.joinable())
            m_sender.join();
        ::close(m_socket);
    }

    bool flush() override
    {
        auto datagrams = m_pacer.flush(DatagramPacer::Clock::now());
        return m_timing == UdpTiming::kBurst ? sendNow(datagrams) : queue(std::move(datagrams));
    }

    void hurry() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hurried = true;
        }
        m_changed.notify_one();
    }

private:
    bool writePackets(const uint8_t* data, uint32_t length) override
    {
        const auto now = DatagramPacer::Clock::now();
        if (m_timing == UdpTiming::kBurst)
            return sendNow(m_pacer.pace(data, length, now, 0));
        return queue(m_pacer.pace(data, length, now, m_pacedSpeedMilli));
    }

    // False with the reason when the output is gone.
    bool send(const std::vector<uint8_t>& bytes, std::string& error) const
    {
        // A UDP sender goes on when nobody listens (ECONNREFUSED from an
        // earlier datagram's ICMP reply), as a playout does.
        if (::send(m_socket, bytes.data(), bytes.size(), 0) >= 0 || errno == ECONNREFUSED || errno == EINTR)
            return true;
        error = std::strerror(errno);
        return false;
    }

    bool sendNow(const std::vector<DatagramPacer::Datagram>& datagrams)
    {
        for (const auto& datagram : datagrams)
            if (!send(datagram.bytes, m_error))
                return false;
        return true;
    }

    bool queue(std::vector<DatagramPacer::Datagram> datagrams)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_failed)
                return false;
            for (auto& datagram : datagrams)
                m_queue.push_back(std::move(datagram));
        }
        m_changed.notify_one();
        return true;
    }

    void sendWhenDue()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // Woken by every queueing and by the closing; the timeout only bounds the wait.
            m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] {
                return !m_queue.empty() || m_closing;
            });
            if (m_queue.empty()) {
                if (m_closing)
                    return;
                continue;
            }
            // Only this thread takes from the queue, so the front stays while the lock is released.
            m_changed.wait_until(lock, m_queue.front().due, [this] {
                return m_hurried;
            });
            const DatagramPacer::Datagram datagram = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            std::string error;
            const bool sent = send(datagram.bytes, error);
            lock.lock();
            if (!sent && !m_failed) {
                m_failed = true;
                m_error = error;
                m_queue.clear();
            }
        }
    }

    const int m_socket;
    const UdpTiming m_timing;
    DatagramPacer m_pacer;  // the reading thread's

    std::mutex m_mutex;  // guards what follows, and m_error once the sender runs
    std::condition_variable m_changed;
    std::deque<DatagramPacer::Datagram> m_queue;
    bool m_failed = false;
    bool m_closing = false;
    bool m_hurried = false;
    std::thread m_sender;
};

class DiscardSink : public OutputSink
{
    bool writePackets(const uint8_t*, uint32_t) override { return true; }
};

}  // namespace

std::unique_ptr<OutputSink> makeStdoutSink()
{
    return std::make_unique<FdSink>(STDOUT_FILENO, false);
}

std::unique_ptr<OutputSink> makeFileSink(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<FdSink>(fd, true);
}

std::unique_ptr<OutputSink> makeUdpSink(const std::string& destination, UdpTiming timing, std::string& error)
{
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == destination.size()) {
        error = "--udp takes HOST:PORT, e.g. 127.0.0.1:1234";
        return nullptr;
    }
    std::string hostName = destination.substr(0, colon);
    if (hostName.size() > 2 && hostName.front() == '[' && hostName.back() == ']')
        hostName = hostName.substr(1, hostName.size() - 2);
    const std::string port = destination.substr(colon + 1);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(hostName.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = destination + ": " + ::gai_strerror(rc);
        return nullptr;
    }
    int socketFd = -1;
    for (addrinfo* a = found; a && socketFd < 0; a = a->ai_next) {
        socketFd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (socketFd < 0)
            error = destination + ": " + std::strerror(errno);
        else if (::connect(socketFd, a->ai_addr, a->ai_addrlen) != 0) {
            error = destination + ": " + std::strerror(errno);
            ::close(socketFd);
            socketFd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (socketFd < 0)
        return nullptr;
    return std::make_unique<UdpSink>(socketFd, timing);
}

std::unique_ptr<OutputSink> makeDiscardSink()
{
    return std::make_unique<DiscardSink>();
}

}  // namespace host
