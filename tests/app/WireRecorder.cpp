/*
 * Relays loopback connections between a launcher and its version server. The constructor listens
 * on a port the system picks and starts an accepting thread. That thread gives each connection a
 * relay thread, which copies bytes both ways and appends the launcher's bytes to that connection's
 * record. One mutex guards the records, the closed count and the stopping flag. clear() only moves
 * the point from which sent() and waitForClosed() count.
 */
#include "tests/app/WireRecorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int ConnectLoopback(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

// Port 0 from the zeroed address lets the system pick a free port, and getsockname reads it back
// into m_port before the acceptor starts, so hostPort() is ready once the constructor returns.
WireRecorder::WireRecorder(unsigned short serverPort) : m_serverPort(serverPort)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the wire recorder cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// The flag is set before shutdown makes the blocked accept fail, so the loop sees it and returns.
// The acceptor is joined first so m_relays no longer grows, and each relay leaves within one poll
// timeout.
WireRecorder::~WireRecorder()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    for (std::thread& relay : m_relays) {
        relay.join();
    }
}

std::string WireRecorder::hostPort() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void WireRecorder::acceptLoop()
{
    for (;;) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The lock is held from the accept to the relay's creation. So the record exists before
        // its relay appends to it, and a connection accepted while stopping is closed unrecorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (client < 0 || m_stopping) {
            if (client >= 0) {
                ::close(client);
            }
            return;
        }
        m_sent.emplace_back();
        m_relays.emplace_back([this, client, index = m_sent.size() - 1] { relay(client, index); });
    }
}

// Both directions through one poll loop until the launcher closes; the server's bytes go back
// unrecorded.
void WireRecorder::relay(int client, std::size_t index)
{
    // Without a server connection the launcher's bytes are still recorded, and the relay polls
    // only the launcher's side until it closes.
    const int server = ConnectLoopback(m_serverPort);
    char buffer[65536];
    bool serverOpen = server >= 0;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(serverOpen ? POLLIN : 0), 0}};
        // The one-second timeout lets every round see m_stopping, even on a connection that stays
        // quiet.
        if (::poll(fds, serverOpen ? 2 : 1, 1000) < 0) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                break;
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sent[index].append(buffer, static_cast<std::size_t>(got));
            }
            if (serverOpen && ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                serverOpen = false;
            }
        }
        if (serverOpen && fds[1].revents != 0) {
            const ssize_t got = ::recv(server, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                // The server closed: so does the launcher's side, as the server's would.
                break;
            }
            if (::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                break;
            }
        }
    }
    ::close(client);
    if (server >= 0) {
        ::close(server);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closed;
    m_changed.notify_all();
}

bool WireRecorder::waitForClosed(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // After clear() with three connections, all closed, m_base is 3, so waitForClosed(1) waits for
    // a fourth close.
    return m_changed.wait_for(lock, limit, [&] { return m_closed >= m_base + count; });
}

std::vector<std::string> WireRecorder::sent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<std::string>(m_sent.begin() + static_cast<std::ptrdiff_t>(m_base), m_sent.end());
}

void WireRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_base = m_sent.size();
}
