/*
 * Carries a byte stream to a descriptor, a connected UDP socket or nowhere, behind one write call
 * that blocks until the data is handed over or fails. The factories open the target first and
 * return a sink only when that worked, otherwise a null pointer and a message. For UDP the bytes
 * pass through a packer that keeps an unfinished packet between calls, so a sink must be given its
 * stream in order.
 */
#include "output_sink.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ts_units.h"

namespace host {
namespace {

class FdSink : public OutputSink {
public:
    // With owned false the descriptor stays open after the sink is gone, as standard output must.
    FdSink(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~FdSink() override
    {
        if (m_owned)
            ::close(m_fd);
    }

    bool write(const uint8_t* data, uint32_t length) override
    {
        while (length > 0) {
            const ssize_t written = ::write(m_fd, data, length);
            // A signal came before anything was written, so the same bytes are tried again.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // EPIPE is seen here only if the process ignores SIGPIPE, which would otherwise
                // end it.
                m_closedByReader = errno == EPIPE;
                m_error = m_closedByReader ? "the reader closed the output" : std::strerror(errno);
                return false;
            }
            // A pipe may take only part of the data; the loop goes on with the rest.
            data += written;
            length -= static_cast<uint32_t>(written);
        }
        return true;
    }

private:
    int m_fd;
    bool m_owned;
};

class UdpSink : public OutputSink {
public:
    // Takes over a socket that is already connected, so send needs no address.
    explicit UdpSink(int socketFd) : m_socket(socketFd) {}
    ~UdpSink() override { ::close(m_socket); }

    bool write(const uint8_t* data, uint32_t length) override
    {
        for (const auto& datagram : m_packer.pack(data, length)) {
            // A UDP sender goes on when nobody listens (ECONNREFUSED from an
            // earlier datagram's ICMP reply), as a playout does.
            if (::send(m_socket, datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED &&
                errno != EINTR) {
                // The remaining datagrams of this call are dropped.
                m_error = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

private:
    int m_socket;
    DatagramPacker m_packer;
};

class DiscardSink : public OutputSink {
public:
    bool write(const uint8_t*, uint32_t) override { return true; }
};

}  // namespace

std::vector<std::vector<uint8_t>> DatagramPacker::pack(const uint8_t* data, uint32_t length)
{
    // Bytes left from the last call come first, which completes the packet they began.
    m_partial.insert(m_partial.end(), data, data + length);
    std::vector<std::vector<uint8_t>> datagrams;
    // Of 1500 bytes, 7 packets or 1316 bytes go out and 184 wait.
    const size_t whole = m_partial.size() / kPacketSize * kPacketSize;
    for (size_t off = 0; off < whole;) {
        // Twenty packets become datagrams of 7, 7 and 6.
        const size_t size = std::min<size_t>(whole - off, kMaxPacketsPerDatagram * kPacketSize);
        datagrams.emplace_back(m_partial.begin() + static_cast<std::ptrdiff_t>(off),
                               m_partial.begin() + static_cast<std::ptrdiff_t>(off + size));
        off += size;
    }
    m_partial.erase(m_partial.begin(), m_partial.begin() + static_cast<std::ptrdiff_t>(whole));
    return datagrams;
}

std::unique_ptr<OutputSink> makeStdoutSink() { return std::make_unique<FdSink>(STDOUT_FILENO, false); }

std::unique_ptr<OutputSink> makeFileSink(const std::string& path, std::string& error)
{
    // An existing file is emptied.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<FdSink>(fd, true);
}

std::unique_ptr<OutputSink> makeUdpSink(const std::string& destination, std::string& error)
{
    // The last colon separates the port, so ::1:1234 gives the host ::1.
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == destination.size()) {
        error = "--udp takes HOST:PORT, e.g. 127.0.0.1:1234";
        return nullptr;
    }
    const std::string hostName = destination.substr(0, colon);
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
    // Tries the addresses in turn until one connects. For UDP, connect only fixes the destination
    // and sends nothing.
    for (addrinfo* a = found; a && socketFd < 0; a = a->ai_next) {
        socketFd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (socketFd < 0)
            error = destination + ": " + std::strerror(errno);
        else if (::connect(socketFd, a->ai_addr, a->ai_addrlen) != 0) {
            error = destination + ": " + std::strerror(errno);
            ::close(socketFd);
            // Marks the address as failed, so the loop tries the next.
            socketFd = -1;
        }
    }
    ::freeaddrinfo(found);
    // An error text from an earlier address may remain even on success; the returned pointer
    // decides.
    if (socketFd < 0)
        return nullptr;
    return std::make_unique<UdpSink>(socketFd);
}

std::unique_ptr<OutputSink> makeDiscardSink() { return std::make_unique<DiscardSink>(); }

}  // namespace host
